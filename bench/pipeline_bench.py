#!/usr/bin/env python3
"""Pipeline throughput: ships a queue of realistic event lines through the real agent to a local
ingest endpoint that only counts, and reports events per second, CPU seconds per million
events, and the agent's idle and peak resident memory.

Usage: pipeline_bench.py AGENT_BINARY INGEST_SERVER [--events N] [--batch-size B ...]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time
import urllib.request

CLK_TCK = os.sysconf("SC_CLK_TCK")


def make_lines(path, n, seed=7):
    rnd = random.Random(seed)
    words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "Grüße", "naïve", "<script>", "a&b", "日本語"]
    with open(path, "w", encoding="utf-8") as f:
        for i in range(n):
            rec = {
                "event.kind": "event",
                "event.category": rnd.choice(["process", "host", "network", "authentication"]),
                "event.type": rnd.choice(["info", "start", "end", "change"]),
                "event.action": rnd.choice(["logon", "process-created", "service-installed"]),
                "dataset": "windows.eventlog",
                "winlog.event_id": rnd.randint(1, 9999),
                "winlog.channel": rnd.choice(["Security", "System", "Application"]),
                "winlog.record_id": i,
                "process.pid": rnd.randint(100, 65000),
                "user.name": rnd.choice(["svc-backup", "administrator", "jdoe"]),
                "message": " ".join(rnd.choice(words) for _ in range(rnd.randint(8, 16))),
                "severity": rnd.random(),
            }
            if i % 3:
                rec["@timestamp"] = "2026-12-15T06:%02d:%02d.%06dZ" % (i // 60 % 60, i % 60, i % 1000000)
                rec["host.hostname"] = "bench-host-01"
            line = json.dumps(rec, ensure_ascii=False, separators=(",", ":"))
            while len(line.encode()) < 300:
                rec["message"] += " " + rnd.choice(words)
                line = json.dumps(rec, ensure_ascii=False, separators=(",", ":"))
            while len(line.encode()) > 450:
                rec["message"] = rec["message"].rsplit(" ", 1)[0]
                line = json.dumps(rec, ensure_ascii=False, separators=(",", ":"))
            f.write(line)
            f.write("\n")


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def proc_mem_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def count(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/count", timeout=5) as r:
        return json.loads(r.read())["events"]


def run(agent, server, events, batch, workdir):
    queue = os.path.join(workdir, f"queue-{batch}.jsonl")
    make_lines(queue, events)
    srv = subprocess.Popen([server], stdout=subprocess.PIPE, text=True)
    port = int(srv.stdout.readline())
    idfile = os.path.join(workdir, f"agent-{batch}.id")
    with open(idfile, "w") as f:
        f.write("bench-agent\n")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": workdir,
           "API_URL": f"http://127.0.0.1:{port}/api/v1", "ZARVO_API_KEY": "zk-bench",
           "ZARVO_AGENT_ID_FILE": idfile, "ZARVO_QUEUE": queue,
           "ZARVO_DOCKER_QUEUE": os.path.join(workdir, f"docker-{batch}.jsonl"),
           "ZARVO_DATA_DIR": workdir, "BATCH_SIZE": str(batch), "POLL_INTERVAL": "200ms",
           "ZARVO_FORWARD_INTERNAL_LOGS": "0", "ZARVO_LOG_PRETTY": "1"}
    agent_proc = subprocess.Popen([agent], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # The first configuration sync comes 10 s after start; the agent idles until then.
        time.sleep(8)
        idle_kib = proc_mem_kib(agent_proc.pid, "VmRSS")
        deadline = time.time() + 600
        while count(port) == 0:
            if time.time() > deadline or agent_proc.poll() is not None:
                raise SystemExit("bench: no events arrived")
            time.sleep(0.01)
        t0, cpu0 = time.time(), proc_cpu_seconds(agent_proc.pid)
        got = 0
        while got < events and time.time() < deadline:
            time.sleep(0.02)
            got = count(port)
        t1, cpu1 = time.time(), proc_cpu_seconds(agent_proc.pid)
        peak_kib = proc_mem_kib(agent_proc.pid, "VmHWM")
        time.sleep(1)
        final = count(port)
    finally:
        agent_proc.kill()
        srv.kill()
        agent_proc.wait()
        srv.wait()
    secs = t1 - t0
    return {"batch_size": batch, "events_received": final, "seconds": round(secs, 3),
            "events_per_second": round(final / secs) if secs > 0 else None,
            "cpu_seconds_per_million": round((cpu1 - cpu0) / final * 1e6, 3) if final else None,
            "cpu_us_per_event": round((cpu1 - cpu0) / final * 1e6, 3) if final else None,
            "idle_rss_mib": round(idle_kib / 1024, 2), "peak_rss_mib": round(peak_kib / 1024, 2)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("agent")
    ap.add_argument("server")
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--batch-size", type=int, action="append")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="zarvo-bench-") as workdir:
        for b in args.batch_size or [100, 1000]:
            r = run(args.agent, args.server, args.events, b, workdir)
            print(json.dumps(r))
            if r["events_received"] != args.events:
                print(f"bench: expected {args.events} events, received {r['events_received']}", file=sys.stderr)
                sys.exit(1)


if __name__ == "__main__":
    main()
