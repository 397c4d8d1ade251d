#!/usr/bin/python3
"""Measures the SQLite store at console scale.

Fills a fresh state database with events in batches, the way the ingest route
stores them (one add_events call per accepted batch), plus heartbeats and
metrics on the control channel, then times every console query. Prints one
line per figure: wall time and the process's CPU time (user+sys), since the
machine is shared and wall time alone is noisy.

    /usr/bin/python3 tools/dev-backend/bench_store.py                 # 1,000,000 events
    /usr/bin/python3 tools/dev-backend/bench_store.py --events 100000 --keep /tmp/bench
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from devbackend.store import STATE_FILE_NAME, Store  # noqa: E402

AGENTS = 5
DATASETS = ("shell.history", "docker.container", "system.metric.sample", "detection.sample", "automation")
RARE_DATASET = "playbook_execution"  # one event in a thousand
START = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)


class SteppingClock:
    """Moves on by a fixed step at each batch, so the events spread over hours."""

    def __init__(self, start: datetime.datetime) -> None:
        self.now = start

    def __call__(self) -> datetime.datetime:
        return self.now


def record(n: int, agent: int) -> dict:
    dataset = RARE_DATASET if n % 1000 == 999 else DATASETS[n % len(DATASETS)]
    return {
        "@timestamp": "2026-01-01T00:00:00.000Z",
        "dataset": dataset,
        "host.name": f"host-{agent}",
        "agent.version": "1.4.0",
        "process.command_line": f"ls -la /var/log/app-{n % 97}",
        "user.name": "operator",
        "message": f"event number {n} from agent {agent}",
        "event.kind": "event",
        "event.sequence": n,
    }


def timed(fn, repeat: int) -> tuple[float, float]:
    """Median wall and CPU milliseconds of repeat calls."""
    walls, cpus = [], []
    for _ in range(repeat):
        w0, c0 = time.perf_counter(), time.process_time()
        fn()
        cpus.append((time.process_time() - c0) * 1000)
        walls.append((time.perf_counter() - w0) * 1000)
    return statistics.median(walls), statistics.median(cpus)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--events", type=int, default=1_000_000)
    p.add_argument("--batch", type=int, default=1000)
    p.add_argument("--repeat", type=int, default=20, help="runs per query (the median is shown)")
    p.add_argument("--keep", type=Path, help="build the database in this folder and keep it")
    p.add_argument("--http", type=int, default=100, metavar="BATCHES",
                   help="afterwards, upload this many batches through a running backend (0: skip)")
    args = p.parse_args()

    folder = args.keep or Path(tempfile.mkdtemp(prefix="bench-store-"))
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / STATE_FILE_NAME
    for suffix in ("", "-wal", "-shm"):
        Path(str(path) + suffix).unlink(missing_ok=True)
    clock = SteppingClock(START)
    store = Store(path=path, clock=clock, initial_tokens=tuple(f"enroll_bench{i}" for i in range(AGENTS)))
    agents = [store.enroll(f"enroll_bench{i}", {"hostname": f"host-{i}", "os_name": "linux"}).agent_id
              for i in range(AGENTS)]

    batches = (args.events + args.batch - 1) // args.batch
    # Spread over 2 hours so the per-minute chart has full and empty minutes.
    step = datetime.timedelta(seconds=7200 / max(batches, 1))
    batch_walls, batch_cpus = [], []
    n = 0
    for b in range(batches):
        agent = b % AGENTS
        size = min(args.batch, args.events - n)
        records = [record(n + i, agent) for i in range(size)]
        n += size
        w0, c0 = time.perf_counter(), time.process_time()
        store.add_events(agents[agent], records)
        batch_cpus.append((time.process_time() - c0) * 1000)
        batch_walls.append((time.perf_counter() - w0) * 1000)
        if b % 10 == 0:
            for kind in ("heartbeat", "metrics"):
                store.add_channel_message(agents[agent], {"type": kind, "seq": b})
        clock.now += step

    def pct(values, q):
        return sorted(values)[min(len(values) - 1, int(len(values) * q))]

    print(f"stored {n} events in {batches} batches of {args.batch}")
    print(f"add_events per batch: median {statistics.median(batch_walls):.1f} ms wall "
          f"({statistics.median(batch_cpus):.1f} ms CPU), p99 {pct(batch_walls, 0.99):.1f} ms wall, "
          f"max {max(batch_walls):.1f} ms wall")
    sizes = sum(os.path.getsize(str(path) + s) for s in ("", "-wal") if os.path.exists(str(path) + s))
    print(f"database file: {sizes / 1e6:.0f} MB ({sizes / max(n, 1):.0f} bytes per event)")

    top = store.query_events(limit=1)[0]["seq"]
    a, ds = agents[1], DATASETS[2]
    queries = [
        ("query_events()", lambda: store.query_events()),
        ("query_events(agent)", lambda: store.query_events(agent_id=a)),
        ("query_events(dataset)", lambda: store.query_events(dataset=ds)),
        ("query_events(rare dataset)", lambda: store.query_events(dataset=RARE_DATASET)),
        ("query_events(agent, dataset)", lambda: store.query_events(agent_id=a, dataset=ds)),
        ("query_events(unknown dataset)", lambda: store.query_events(dataset="none.such")),
        ("query_events(since_seq=top-50)", lambda: store.query_events(since_seq=top - 50)),
        ("query_events(dataset, since_seq=top)", lambda: store.query_events(dataset=ds, since_seq=top)),
        ("count_events()", lambda: store.count_events()),
        ("count_events(agent, dataset)", lambda: store.count_events(agent_id=a, dataset=ds)),
        ("dataset_counts()", lambda: store.dataset_counts()),
        ("dataset_counts(agent)", lambda: store.dataset_counts(agent_id=a)),
        ("events_per_minute(30)", lambda: store.events_per_minute(30)),
        ("events_per_minute(180, agent)", lambda: store.events_per_minute(180, agent_id=a)),
        ("agents_overview()", lambda: store.agents_overview()),
        ("channel_messages()", lambda: store.channel_messages()),
        ("channel_messages(agent, heartbeat)", lambda: store.channel_messages(agent_id=a, type="heartbeat")),
    ]
    for name, fn in queries:
        wall, cpu = timed(fn, args.repeat)
        print(f"{name:40s} {wall:8.2f} ms wall {cpu:8.2f} ms CPU")
    store.close()
    if args.keep is None:
        shutil.rmtree(folder, ignore_errors=True)
    if args.http:
        measure_http(args.http, args.batch)
    return 0


def measure_http(batches: int, size: int) -> None:
    """Round trips of whole uploads through the ingest route of a real backend
    (parsing, checks and storing: what holds its event loop)."""
    from devbackend.client import DevBackend

    key = "zk-bench"
    with DevBackend(plain=True, api_keys=[key], extra_args=["--quiet"]) as backend:
        walls = []
        headers = {"X-API-Key": key, "X-Agent-ID": "bench-agent"}
        for b in range(batches):
            raw = json.dumps([record(b * size + i, 0) for i in range(size)]).encode()
            w0 = time.perf_counter()
            resp = backend.call_api("POST", "/ingest/bench-agent/logs", raw=raw, headers=headers)
            walls.append((time.perf_counter() - w0) * 1000)
            assert resp.status == 200, resp
        walls.sort()
        print(f"upload of {size} events over HTTP: median {statistics.median(walls):.1f} ms, "
              f"p90 {walls[int(len(walls) * 0.9)]:.1f} ms, max {walls[-1]:.1f} ms (round trip)")


if __name__ == "__main__":
    sys.exit(main())
