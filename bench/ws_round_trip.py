#!/usr/bin/env python3
"""Control channel round trip: a local WebSocket peer pushes 100 "remote_command" messages one
after another to the real agent (no mission enables remote commands, so each is answered at once
on the same connection) and reports the median, 90th percentile and worst round trip.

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
from e2e_support import clean_env  # noqa: E402

async def main():
    result = asyncio.get_running_loop().create_future()
    async def handler(request):
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        await ws.receive()  # status
        times = []
        for i in range(100):
            t0 = time.perf_counter()
            await ws.send_str(json.dumps({"type": "remote_command", "data": {"request_id": str(i), "command": "echo"}}))
            msg = await ws.receive()
            times.append(time.perf_counter() - t0)
            assert "remote_command_response" in msg.data
        if not result.done():
            result.set_result(times)
        await ws.close()
        return ws
    app = web.Application(); app.router.add_get("/ws/agents/{id}", handler)
    runner = web.AppRunner(app); await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0); await site.start()
    port = runner.addresses[0][1]
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="ws-rtt-"))
    with DevBackend(tmp / "backend", plain=True) as b:
        env = {**clean_env(tmp), **b.agent_env}
        env["ZARVO_API_KEY"] = env["ZARVO_ENROLLMENT_TOKEN"]
        env["ZARVO_WS_BASE_URL"] = f"ws://127.0.0.1:{port}"
        p = subprocess.Popen([sys.argv[1]], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            times = await asyncio.wait_for(result, 60)
        finally:
            p.send_signal(signal.SIGTERM); p.wait(30)
    ms = sorted(t * 1000 for t in times)
    print(f"control channel round trip, n=100: median {statistics.median(ms):.3f} ms, p90 {ms[89]:.3f} ms, max {ms[-1]:.3f} ms")
asyncio.run(main())
