#!/usr/bin/env python3
"""Idle CPU of the real agent: connected to the development backend with the control channel,
heartbeat and metrics at their default intervals and nothing to ship. Reads the process's user and
system time from /proc/<pid>/stat after a warm-up and again after the measured span, and
extrapolates to an hour.

Usage: idle_cpu.py AGENT_BINARY [SECONDS]   (default 180 s, after a 15 s warm-up)
"""
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "dev-backend"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from devbackend.client import DevBackend  # noqa: E402
from e2e_support import clean_env  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    # Fields after the command name, which is in parentheses and may hold spaces.
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def main():
    span = float(sys.argv[2]) if len(sys.argv) > 2 else 180.0
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="idle-cpu-"))
    missions = {"missions": [{"name": "Idle", "config": {"log_sources": {"eventlog": {"enabled": True}}}}]}
    with DevBackend(tmp / "backend", config=missions) as backend:
        env = {**clean_env(tmp), **backend.agent_env}
        env["ZARVO_API_KEY"] = env["ZARVO_ENROLLMENT_TOKEN"]
        p = subprocess.Popen([sys.argv[1]], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            backend.wait_for_ws(timeout=30)
            time.sleep(15)  # enrollment, first sync and first heartbeat are not idle time
            c0, t0 = cpu_seconds(p.pid), time.monotonic()
            beats0, metrics0 = len(backend.ws_messages("heartbeat")), len(backend.ws_messages("metrics"))
            time.sleep(span)
            c1, t1 = cpu_seconds(p.pid), time.monotonic()
            beats = len(backend.ws_messages("heartbeat")) - beats0
            metrics = len(backend.ws_messages("metrics")) - metrics0
            rss = next(line for line in pathlib.Path(f"/proc/{p.pid}/status").read_text().splitlines()
                       if line.startswith("VmRSS"))
        finally:
            p.send_signal(signal.SIGTERM)
            p.wait(30)
    used, wall = c1 - c0, t1 - t0
    print(f"idle agent over {wall:.0f} s: {used:.2f} s CPU ({100 * used / wall:.3f} % of one core), "
          f"{used * 3600 / wall:.1f} s CPU per hour; {beats} heartbeats, {metrics} metrics messages; {rss.split(':')[1].strip()}")


main()
