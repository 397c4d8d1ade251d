#!/usr/bin/env python3
"""Outage cost: a queued backlog of events while the ingest endpoint answers 503, then a healthy
endpoint. Reports what the outage cost the host and whether every event arrived exactly once:

- bytes the agent wrote to disk (/proc/PID/io write_bytes) per byte of events delivered
  (target at most 1.1: nothing in proportion to the backlog for each failed pass);
- peak disk use of the data folder as a multiple of the backlog (target at most 1.2);
- the agent's peak resident memory (target at most 20 MiB);
- distinct and duplicate events as the endpoint counted them by their "seq" number.

Usage: outage_bench.py AGENT_BINARY INGEST_SERVER
Environment: OUTAGE_EVENTS (default 2000000) and OUTAGE_SECONDS (default 300) for a quick run;
BATCH_SIZE (default 100).
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

TARGET_WRITE_RATIO = 1.1
TARGET_DISK_RATIO = 1.2
TARGET_RSS_MIB = 20.0


def make_backlog(path, n):
    """n event lines of 300 to 400 bytes, each with its own "seq" number."""
    words = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima".split()
    with open(path, "w", encoding="utf-8") as f:
        for i in range(n):
            msg = " ".join(words[(i + k) % len(words)] for k in range(8 + i % 9))
            rec = {
                "@timestamp": "2026-12-15T06:%02d:%02d.%06dZ" % (i // 60 % 60, i % 60, i % 1000000),
                "dataset": "windows.eventlog",
                "event.category": "process",
                "event.kind": "event",
                "event.type": "start",
                "host.hostname": "bench-host-01",
                "message": msg,
                "process.pid": 100 + i % 60000,
                "seq": i,
                "user.name": "svc-backup",
                "winlog.channel": "Security",
                "winlog.event_id": 4688,
                "winlog.record_id": i,
            }
            line = json.dumps(rec, separators=(",", ":"))
            while len(line) < 300:
                rec["message"] += " " + words[len(line) % len(words)]
                line = json.dumps(rec, separators=(",", ":"))
            f.write(line)
            f.write("\n")


def counts(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/count", timeout=5) as r:
        return json.loads(r.read())


def write_bytes(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def disk_use(folder):
    total = 0
    for root, _, files in os.walk(folder):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_blocks * 512
            except FileNotFoundError:
                pass  # a work or side file replaced while we looked
    return total


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    agent, server = sys.argv[1], sys.argv[2]
    events = int(os.environ.get("OUTAGE_EVENTS", "2000000"))
    outage = int(os.environ.get("OUTAGE_SECONDS", "300"))
    batch = os.environ.get("BATCH_SIZE", "100")
    with tempfile.TemporaryDirectory(prefix="zarvo-outage-") as workdir:
        data = os.path.join(workdir, "data")
        os.mkdir(data)
        queue = os.path.join(data, "queue.jsonl")
        make_backlog(queue, events)
        backlog = os.path.getsize(queue)
        idfile = os.path.join(workdir, "agent.id")
        with open(idfile, "w") as f:
            f.write("bench-agent\n")

        srv = subprocess.Popen([server, "--outage-seconds", str(outage)], stdout=subprocess.PIPE, text=True)
        port = int(srv.stdout.readline())
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": workdir,
               "API_URL": f"http://127.0.0.1:{port}/api/v1", "ZARVO_API_KEY": "zk-bench",
               "ZARVO_AGENT_ID_FILE": idfile, "ZARVO_QUEUE": queue,
               "ZARVO_DOCKER_QUEUE": os.path.join(data, "docker.jsonl"),
               "ZARVO_DATA_DIR": data, "BATCH_SIZE": batch, "POLL_INTERVAL": "200ms",
               "ZARVO_FORWARD_INTERNAL_LOGS": "0", "ZARVO_LOG_PRETTY": "1"}
        agent_proc = subprocess.Popen([agent], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        peak_disk = disk_use(data)
        t0 = time.time()
        # The outage, the longest back-off after it (60 s), the breaker's open time and the
        # shipping itself all fit well inside this.
        deadline = t0 + outage + 600
        got = {"events": 0}
        try:
            while time.time() < deadline and agent_proc.poll() is None:
                time.sleep(0.25)
                peak_disk = max(peak_disk, disk_use(data))
                got = counts(port)
                if got["events"] >= events:
                    time.sleep(1)  # anything sent twice would arrive now
                    got = counts(port)
                    break
            written = write_bytes(agent_proc.pid)
            rss_kib = peak_rss_kib(agent_proc.pid)
        finally:
            agent_proc.kill()
            srv.kill()
            agent_proc.wait()
            srv.wait()
        elapsed = time.time() - t0

    result = {
        "events": events, "outage_seconds": outage, "batch_size": int(batch),
        "backlog_bytes": backlog, "seconds": round(elapsed, 1),
        "events_received": got.get("events", 0), "distinct": got.get("distinct", 0),
        "duplicates": got.get("duplicates", 0),
        "agent_write_bytes": written,
        "write_bytes_per_byte_delivered": round(written / backlog, 4),
        "peak_disk_bytes": peak_disk, "peak_disk_per_backlog": round(peak_disk / backlog, 4),
        "peak_rss_mib": round(rss_kib / 1024, 2),
    }
    result["targets_met"] = (result["write_bytes_per_byte_delivered"] <= TARGET_WRITE_RATIO
                             and result["peak_disk_per_backlog"] <= TARGET_DISK_RATIO
                             and result["peak_rss_mib"] <= TARGET_RSS_MIB)
    print(json.dumps(result))
    if result["distinct"] != events or result["duplicates"] != 0:
        print(f"outage bench: {events} events queued, {result['distinct']} distinct arrived, "
              f"{result['duplicates']} twice", file=sys.stderr)
        sys.exit(1)
    if not result["targets_met"]:
        print("outage bench: a target was missed", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
