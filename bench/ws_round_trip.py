#!/usr/bin/env python3
"""Control channel round trip: a local WebSocket peer pushes "remote_command" messages one after
another to the real agent and times each until its "remote_command_response" comes back.

Two series of 100: first with the remote-command gate closed (answered at once on the channel),
then, after a pushed "config_updated" has the agent fetch a mission that opens the gate, a real
`echo hello` run by the executor (child process, pipes, audit record). Reports the median, 90th
percentile and worst of each.

Usage: ws_round_trip.py AGENT_BINARY
"""
import asyncio
import json
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "dev-backend"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from aiohttp import web  # noqa: E402
from devbackend.client import DevBackend  # noqa: E402
from e2e_support import REMOTE_MISSIONS, clean_env  # noqa: E402

N = 100


async def response(ws):
    """The next "remote_command_response"; heartbeats and metrics in between are skipped."""
    while True:
        msg = await ws.receive()
        doc = json.loads(msg.data)
        if doc.get("type") == "remote_command_response":
            return doc["data"]


async def series(ws, command, check):
    times = []
    for i in range(N):
        t0 = time.perf_counter()
        await ws.send_str(json.dumps({"type": "remote_command", "data": {
            "request_id": str(i), "command": command, "args": ["hello"]}}))
        data = await response(ws)
        times.append(time.perf_counter() - t0)
        check(data)
    return times


async def main():
    result = asyncio.get_running_loop().create_future()

    async def handler(request):
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        await ws.receive()  # status

        def refused(d):
            assert d == {"error": "remote commands not enabled by mission config"}, d

        def echoed(d):
            assert (d["exit_code"], d["stdout"]) == (0, "hello\n"), d

        try:
            closed = await series(ws, "echo", refused)
            await ws.send_str(json.dumps({"type": "config_updated"}))
            for _ in range(100):  # until the mission is in: the first real answer
                await ws.send_str(json.dumps({"type": "remote_command", "data": {
                    "request_id": "warm", "command": "echo", "args": ["hello"]}}))
                if "stdout" in await response(ws):
                    break
                await asyncio.sleep(0.1)
            echo = await series(ws, "echo", echoed)
            if not result.done():
                result.set_result((closed, echo))
        except Exception as exc:  # noqa: BLE001 - reported by the waiting side
            if not result.done():
                result.set_exception(exc)
        await ws.close()
        return ws

    app = web.Application()
    app.router.add_get("/ws/agents/{id}", handler)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = runner.addresses[0][1]
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="ws-rtt-"))
    with DevBackend(tmp / "backend", plain=True, config=REMOTE_MISSIONS) as b:
        env = {**clean_env(tmp), **b.agent_env}
        env["ZARVO_API_KEY"] = env["ZARVO_ENROLLMENT_TOKEN"]
        env["ZARVO_WS_BASE_URL"] = f"ws://127.0.0.1:{port}"
        p = subprocess.Popen([sys.argv[1]], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            closed, echo = await asyncio.wait_for(result, 120)
        finally:
            p.send_signal(signal.SIGTERM)
            p.wait(30)
    for name, times in (("refused by the gate", closed), ("echo hello run", echo)):
        ms = sorted(t * 1000 for t in times)
        print(f"control channel round trip, {name}, n={N}: median {statistics.median(ms):.3f} ms, "
              f"p90 {ms[89]:.3f} ms, max {ms[-1]:.3f} ms")


asyncio.run(main())
