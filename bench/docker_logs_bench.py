#!/usr/bin/python3
"""Container log coverage against a real Docker engine: how many of the lines that containers
wrote reach the backend, and how many arrive more than once, in each follow mode.

Three containers are started while the agent runs, after its Docker collectors are up:
  ticker  a numbered line every 0.1 s for --ticker-seconds (default 120 s, past several rescans),
          every tenth on standard error;
  seq     100,000 numbered lines as fast as seq writes them;
  short   50 numbered lines (every other one on standard error), gone within a second.
For each container the table gives the lines it wrote (from `docker logs`), the distinct lines
the backend received as its "container.log" records, and the records that repeat a line.

Usage: docker_logs_bench.py AGENT_BINARY [--modes burst,stream] [--ticker-seconds N]
Needs root, Debian's docker.io and busybox-static (scripts/install-deps), like the suite in
tests/e2e/test_docker_engine.py; it starts a daemon of its own and removes it at the end.
"""
import argparse
import collections
import os
import pathlib
import re
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "e2e_common"))
os.environ.setdefault("ZARVO_AGENT_BINARY", "")

from docker_engine import DockerEngine, EngineUnavailable  # noqa: E402
from e2e_common import missions  # noqa: E402  (puts the development backend on the path)
from devbackend.client import DevBackend  # noqa: E402
from e2e_support import ChannelAgent, channel_env, clean_env  # noqa: E402

NUMBER = re.compile(r"(\d+)\s*$")


def scripts(ticker_seconds):
    n = ticker_seconds * 10
    return {
        "ticker": ("trap 'exit 0' TERM; i=0; while [ $i -lt %d ]; do i=$((i+1)); "
                   "if [ $((i %% 10)) -eq 0 ]; then echo \"tick $i\" >&2; else echo \"tick $i\"; fi; "
                   "sleep 0.1; done" % n),
        "seq": "seq 1 100000",
        "short": ("i=0; while [ $i -lt 50 ]; do i=$((i+1)); "
                  "if [ $((i % 2)) -eq 0 ]; then echo \"short $i\" >&2; else echo \"short $i\"; fi; done"),
    }


def settle(backend, quiet=8.0, limit=180.0):
    """Waits until the backend has received nothing new for `quiet` seconds (at most `limit`)."""
    last, since, end = -1, time.monotonic(), time.monotonic() + limit
    while time.monotonic() < end:
        n = backend.event_count()
        if n != last:
            last, since = n, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
        time.sleep(0.5)


def run_mode(agent_binary, engine, mode, ticker_seconds, work):
    os.environ["ZARVO_AGENT_BINARY"] = agent_binary
    tmp = pathlib.Path(tempfile.mkdtemp(prefix=f"docker-bench-{mode}-", dir=work))
    env = clean_env(tmp)
    rows = {}
    with DevBackend(tmp / "backend", config=missions("Containers", **{"Docker Logs": {"enabled": True}})) as backend:
        env = channel_env(env, backend, ZARVO_ENABLE_DOCKER_LOGS="1", ZARVO_DOCKER_FOLLOW_MODE=mode,
                          PATH=engine.client_dir + os.pathsep + env.get("PATH", ""), BATCH_SIZE="1000", **engine.env)
        agent = ChannelAgent(backend, env, tmp, name=f"agent-{mode}")
        try:
            agent.wait_for_log("Docker collectors started", timeout=60)
            time.sleep(2)  # the events stream and the first scan are under way
            names = {}
            for kind, script in scripts(ticker_seconds).items():
                names[kind] = f"bench-{mode}-{kind}"
                engine.run(names[kind], script)
            for name in names.values():
                engine.wait(name, timeout=ticker_seconds + 120)
            settle(backend)
            events = backend.events()
            for kind, name in names.items():
                numbers = [int(m.group(1)) for e in events
                           if e.get("dataset") == "container.log" and e.get("container.name") == name
                           for m in [NUMBER.search(e.get("message", ""))] if m]
                counted = collections.Counter(numbers)
                rows[kind] = (len(engine.logs(name)), len(counted), len(numbers) - len(counted))
            restarts = sum(1 for e in events if e.get("message") == "docker.logs stream ended; will retry")
            gone = sum(1 for e in events if "No such container" in str(e.get("message", "")) + str(e.get("stderr", "")))
        finally:
            agent.stop()
            engine.remove_all()
    return rows, restarts, gone


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("agent")
    ap.add_argument("--modes", default="burst,stream")
    ap.add_argument("--ticker-seconds", type=int, default=120)
    args = ap.parse_args()
    engine = DockerEngine()
    try:
        engine.start()
    except EngineUnavailable as e:
        print(f"docker_logs_bench: skipped: {e}")
        return 0
    work = tempfile.mkdtemp(prefix="docker-bench-")
    try:
        print(f"agent {args.agent}; ticker {args.ticker_seconds} s")
        print(f"{'mode':<8}{'container':<10}{'emitted':>9}{'collected':>11}{'duplicated':>12}")
        for mode in args.modes.split(","):
            rows, restarts, gone = run_mode(os.path.abspath(args.agent), engine, mode, args.ticker_seconds, work)
            for kind, (emitted, collected, duplicated) in rows.items():
                print(f"{mode:<8}{kind:<10}{emitted:>9}{collected:>11}{duplicated:>12}")
            print(f"{mode:<8}'stream ended; will retry' records: {restarts}; 'No such container' records: {gone}")
    finally:
        engine.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
