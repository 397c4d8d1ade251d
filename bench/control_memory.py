#!/usr/bin/env python3
"""Peak resident memory of the agent while it takes two large bodies over the control channel's
work: a 200 MB update download (HTTPS from the development backend) and a playbook "api_call"
step against a local server that offers a 400 MB body.

The peak (VmHWM of /proc/<pid>/status) is reset before each phase (writing 5 to
/proc/<pid>/clear_refs, which needs root or the agent's own user) and read once the phase is over.
The update's digest is left wrong on purpose: the whole file is fetched and checked, and nothing
is installed. Prints one line per phase and a last line with the figures as JSON.

Usage: control_memory.py AGENT_BINARY [--update-mb 200] [--api-mb 400]
"""
import argparse
import hashlib
import http.server
import json
import os
import pathlib
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "dev-backend"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from devbackend.client import DevBackend  # noqa: E402
from e2e_support import channel_env, clean_env  # noqa: E402

MIB = 1024 * 1024


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class BigBody(http.server.BaseHTTPRequestHandler):
    """GET answers Content-Length: size and that many bytes, 1 MiB at a time, until the client goes."""
    size = 0
    sent = []

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(self.size))
        self.end_headers()
        chunk = b"z" * MIB
        written = 0
        try:
            while written < self.size:
                n = min(len(chunk), self.size - written)
                self.wfile.write(chunk[:n])
                written += n
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.sent.append(written)

    def log_message(self, *args):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("agent")
    ap.add_argument("--update-mb", type=int, default=200)
    ap.add_argument("--api-mb", type=int, default=400)
    args = ap.parse_args()
    figures = {}
    with tempfile.TemporaryDirectory(prefix="control-memory-") as tmp:
        tmp = pathlib.Path(tmp)
        with DevBackend(tmp / "backend") as backend:
            env = channel_env(clean_env(tmp), backend, ZARVO_UPDATE_MAX_BYTES=str(512 * MIB), PATH="/nonexistent")
            log = open(tmp / "agent.log", "wb")
            agent = subprocess.Popen([args.agent], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=log)
            try:
                backend.wait_for_ws_message("status", timeout=30)
                time.sleep(1)
                figures["idle_hwm_mib"] = status_kib(agent.pid, "VmHWM") / 1024

                # 200 MB update: written straight into the backend's download folder.
                name = "zarvo-brevanter-9.9.9"
                path = pathlib.Path(backend.info["files_dir"]) / name
                block = os.urandom(MIB)
                with open(path, "wb") as f:
                    for _ in range(args.update_mb):
                        f.write(block)
                reset_peak(agent.pid)
                t0 = time.monotonic()
                backend.ws_send({"type": "auto_update", "data": {
                    "version": "9.9.9", "download_url": backend.api_url + "/files/" + name,
                    "sha256": hashlib.sha256(b"not this file").hexdigest()}})
                (_, failed) = backend.wait_for_ws_message("auto_update_status", count=2, timeout=60)
                seconds = time.monotonic() - t0
                message = failed["message"]["message"]
                figures["update_hwm_mib"] = status_kib(agent.pid, "VmHWM") / 1024
                print(f"update download of {args.update_mb} MiB in {seconds:.1f} s: {message[:70]}...; "
                      f"peak resident {figures['update_hwm_mib']:.1f} MiB")

                # 400 MB api_call body.
                BigBody.size = args.api_mb * MIB
                server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), BigBody)
                server.daemon_threads = True
                threading.Thread(target=server.serve_forever, daemon=True).start()
                url = f"http://127.0.0.1:{server.server_address[1]}/big"
                reset_peak(agent.pid)
                t0 = time.monotonic()
                backend.ws_send({"type": "run_playbook", "data": {"playbook": {
                    "id": "mem", "name": "memory", "steps": [
                        {"name": "fetch", "action": "api_call", "params": {"url": url}, "timeout": 60}]}}})
                (result,) = backend.wait_for_ws_message("playbook_result", timeout=90)
                seconds = time.monotonic() - t0
                step = result["message"]["data"]["steps"][0]
                figures["api_call_hwm_mib"] = status_kib(agent.pid, "VmHWM") / 1024
                server.shutdown()
                print(f"api_call against a {args.api_mb} MiB body in {seconds:.1f} s: {step['status']}, "
                      f"{len(step.get('output', ''))} bytes kept, {max(BigBody.sent or [0]) / MIB:.0f} MiB sent "
                      f"before the agent closed; peak resident {figures['api_call_hwm_mib']:.1f} MiB")
            finally:
                agent.terminate()
                agent.wait(30)
                log.close()
    print(json.dumps(figures, sort_keys=True))


if __name__ == "__main__":
    main()
