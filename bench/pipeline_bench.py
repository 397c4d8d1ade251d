#!/usr/bin/env python3
"""Pipeline throughput: ships a queue of realistic event lines through the real agent to a local
ingest endpoint that only counts, and reports events per second, CPU per event, the agent's idle
and peak resident memory, connections and TLS handshakes, and the cold start (process start to
"All agent tasks started" and to the first upload).

Each case (transport and batch size) runs several times; a summary line per case gives the
median and the spread (min-max) of its runs. CPU per event is the figure to judge: it is steady
on a loaded machine, while events per second follow whatever else runs there.

With --wine-agent, the Windows build runs the plain case at the first batch size under Wine too,
and the summary gives its ratio to the Linux build measured in the same run.

Usage: pipeline_bench.py AGENT_BINARY INGEST_SERVER [--events N] [--runs R] [--batch-size B ...]
                         [--transport plain|https ...] [--wine-agent EXE]
"""
import argparse
import http.client
import json
import os
import pathlib
import random
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
WINE64 = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
READY_LINE = b"All agent tasks started"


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


def proc_cpu_split(pid):
    """User and system CPU seconds of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / CLK_TCK, int(fields[12]) / CLK_TCK


def proc_cpu_seconds(pid):
    return sum(proc_cpu_split(pid))


def proc_mem_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def make_certificates(workdir):
    """A private CA and a server certificate for 127.0.0.1 signed by it (P-256, made per run)."""
    d = pathlib.Path(workdir) / "tls"
    d.mkdir(exist_ok=True)

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=bench CA", "-keyout", "ca.key", "-out", "ca.pem")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", "server.key", "-out", "server.csr")
    (d / "san.ext").write_text("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "san.ext", "-out", "server.pem")
    return {"ca": str(d / "ca.pem"), "cert": str(d / "server.pem"), "key": str(d / "server.key")}


class Counter:
    """The ingest server's totals, read over one kept connection (left out of its counts)."""

    def __init__(self, port, ca_file):
        if ca_file:
            ctx = ssl.create_default_context(cafile=ca_file)
            self.conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=5, context=ctx)
        else:
            self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)

    def get(self):
        self.conn.request("GET", "/count")
        return json.loads(self.conn.getresponse().read())

    def close(self):
        self.conn.close()


class WineServer:
    """A persistent wineserver on a bench prefix of its own, detached from every pipe (see
    scripts/wine-e2e): Wine's system processes must not inherit the harness's pipes."""

    def __init__(self, prefix):
        self.env = {**os.environ, "WINEDEBUG": "-all", "WINEPREFIX": str(prefix), "LC_ALL": "C.UTF-8"}
        fresh = not (pathlib.Path(prefix) / "system.reg").exists()
        pathlib.Path(prefix).mkdir(parents=True, exist_ok=True)
        subprocess.run([WINESERVER, "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if fresh:
            self._start()
            subprocess.run(["wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300)
            # Making a prefix leaves a second services.exe under a persistent server.
            subprocess.run([WINESERVER, "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run([WINESERVER, "-w"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._start()
        subprocess.run([WINE64, "cmd", "/c", "exit", "0"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    def _start(self):
        # -f keeps it in the foreground, so its pid is ours to read CPU time from.
        self.proc = subprocess.Popen([WINESERVER, "-f", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        time.sleep(0.3)

    def cpu_seconds(self):
        return proc_cpu_seconds(self.proc.pid)

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def win_path(path):
    return "Z:" + str(path).replace("/", "\\")


def run(case, template, events, workdir, certs, wine):
    """One run of one case: returns its figures."""
    transport, batch, platform = case["transport"], case["batch"], case["platform"]
    name = f"{platform}-{transport}-{batch}"
    rundir = pathlib.Path(tempfile.mkdtemp(prefix=name + "-", dir=workdir))
    queue = rundir / "queue.jsonl"
    shutil.copyfile(template, queue)
    server_args = [case["server"]] + (["--tls", certs["cert"], certs["key"]] if transport == "https" else [])
    srv = subprocess.Popen(server_args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    port = int(srv.stdout.readline())
    idfile = rundir / "agent.id"
    # An agent enrolled in an earlier run: its id is on disk, and the backend holds its mission.
    idfile.write_text("bench-agent\n")
    scheme = "https" if transport == "https" else "http"
    path = win_path if platform == "wine" else str
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(rundir),
           "API_URL": f"{scheme}://127.0.0.1:{port}/api/v1", "ZARVO_API_KEY": "zk-bench",
           "ZARVO_AGENT_ID_FILE": path(idfile), "ZARVO_QUEUE": path(queue),
           "ZARVO_DOCKER_QUEUE": path(rundir / "docker.jsonl"),
           "ZARVO_DATA_DIR": path(rundir), "BATCH_SIZE": str(batch), "POLL_INTERVAL": "200ms",
           "ZARVO_FORWARD_INTERNAL_LOGS": "0", "ZARVO_LOG_PRETTY": "1"}
    if transport == "https":
        env["ZARVO_CA_FILE"] = path(certs["ca"])
    argv = [case["agent"]]
    if platform == "wine":
        env.update({k: wine.env[k] for k in ("WINEDEBUG", "WINEPREFIX", "LC_ALL")})
        env["HOME"] = os.environ.get("HOME", str(rundir))
        argv = [WINE64, case["agent"]]
    log = rundir / "agent.log"
    counter = Counter(port, certs["ca"] if transport == "https" else None)
    wine_cpu0 = wine.cpu_seconds() if platform == "wine" else 0.0
    # Wine's processes must not hold a pipe of ours: standard output and error go to files.
    with open(log, "wb") as err:
        t_start = time.monotonic()
        agent_proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    try:
        # The first configuration sync comes 10 s after start: nothing is uploaded before it.
        t_ready = t_first = None
        idle_kib = 0
        deadline = t_start + 600
        totals = counter.get()
        while totals["events"] == 0:
            now = time.monotonic()
            if now > deadline or agent_proc.poll() is not None:
                raise SystemExit(f"bench: no events arrived ({name}); log:\n" + log.read_text(errors="replace"))
            if t_ready is None and READY_LINE in log.read_bytes():
                t_ready = now
            if not idle_kib and now - t_start > 8:
                idle_kib = proc_mem_kib(agent_proc.pid, "VmRSS")
            time.sleep(0.005)
            totals = counter.get()
        t0, split0 = time.monotonic(), proc_cpu_split(agent_proc.pid)
        cpu0 = sum(split0)
        t_first = t0
        got0 = totals["events"]
        while totals["events"] < events and time.monotonic() < deadline:
            time.sleep(0.02)
            totals = counter.get()
        t1, split1 = time.monotonic(), proc_cpu_split(agent_proc.pid)
        cpu1 = sum(split1)
        wine_cpu1 = wine.cpu_seconds() if platform == "wine" else 0.0
        peak_kib = proc_mem_kib(agent_proc.pid, "VmHWM")
        time.sleep(1)
        totals = counter.get()
        if t_ready is None and READY_LINE in log.read_bytes():
            t_ready = t_first
    finally:
        counter.close()
        agent_proc.kill()
        srv.kill()
        agent_proc.wait()
        srv.wait()
    shipped = totals["events"] - got0  # the events shipped inside the measured span
    secs = t1 - t0
    r = {"case": name, "events_received": totals["events"], "seconds": round(secs, 3),
         "events_per_second": round(shipped / secs) if secs > 0 else None,
         "cpu_us_per_event": round((cpu1 - cpu0) / shipped * 1e6, 3) if shipped else None,
         "sys_us_per_event": round((split1[1] - split0[1]) / shipped * 1e6, 3) if shipped else None,
         "idle_rss_mib": round(idle_kib / 1024, 2), "peak_rss_mib": round(peak_kib / 1024, 2),
         "batches": totals["batches"], "connections": totals["connections"],
         "tls_handshakes": totals["tls_handshakes"], "tls_resumed": totals["tls_resumed"],
         "other_connections": totals["other_connections"],
         "start_to_tasks_started_s": round(t_ready - t_start, 3) if t_ready else None,
         "start_to_first_upload_s": round(t_first - t_start, 3)}
    if platform == "wine":
        r["wineserver_cpu_us_per_event"] = round((wine_cpu1 - wine_cpu0) / shipped * 1e6, 3) if shipped else None
    shutil.rmtree(rundir, ignore_errors=True)
    return r


SUMMARY_KEYS = ["events_per_second", "cpu_us_per_event", "sys_us_per_event", "peak_rss_mib", "idle_rss_mib", "connections",
                "tls_handshakes", "batches", "start_to_tasks_started_s", "start_to_first_upload_s",
                "wineserver_cpu_us_per_event"]


def summarise(name, runs):
    s = {"case": name, "runs": len(runs)}
    for k in SUMMARY_KEYS:
        vals = [r[k] for r in runs if r.get(k) is not None]
        if not vals:
            continue
        s[k] = {"median": statistics.median(vals), "min": min(vals), "max": max(vals)}
    return s


def text(s, k):
    v = s.get(k)
    if not v:
        return "-"
    return f"{v['median']:g} ({v['min']:g}-{v['max']:g})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("agent")
    ap.add_argument("server")
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--batch-size", type=int, action="append")
    ap.add_argument("--transport", choices=["plain", "https"], action="append")
    ap.add_argument("--wine-agent", help="the Windows build's zarvo-agent.exe: also run it under Wine")
    ap.add_argument("--wine-prefix", help="Wine prefix of the bench (default: beside the .exe)")
    args = ap.parse_args()
    batches = args.batch_size or [100, 1000]
    transports = args.transport or ["plain", "https"]
    cases = [{"platform": "linux", "transport": t, "batch": b, "agent": args.agent, "server": args.server}
             for b in batches for t in transports]
    if args.wine_agent:
        cases.append({"platform": "wine", "transport": "plain", "batch": batches[0],
                      "agent": os.path.abspath(args.wine_agent), "server": args.server})
    ok = True
    summaries = {}
    wine = None
    with tempfile.TemporaryDirectory(prefix="zarvo-bench-") as workdir:
        template = os.path.join(workdir, "template.jsonl")
        make_lines(template, args.events)
        certs = make_certificates(workdir)
        try:
            if args.wine_agent:
                wine = WineServer(args.wine_prefix or os.path.join(os.path.dirname(cases[-1]["agent"]),
                                                                   "wineprefix-bench"))
            # Runs of different cases alternate, so a burst of load elsewhere on the machine is
            # spread over the cases instead of landing on one.
            runs = {}
            for _ in range(args.runs):
                for case in cases:
                    r = run(case, template, args.events, workdir, certs, wine)
                    print(json.dumps(r), flush=True)
                    runs.setdefault(r["case"], []).append(r)
                    if r["events_received"] != args.events:
                        print(f"bench: expected {args.events} events, received {r['events_received']}",
                              file=sys.stderr)
                        ok = False
        finally:
            if wine:
                wine.close()
    print("median (min-max) of %d runs, %d events each:" % (args.runs, args.events))
    print(f"{'case':<22}{'events/s':<26}{'CPU us/event':<22}{'of it system':<22}{'peak RSS MiB':<20}{'batch conns':<14}"
          f"{'TLS handshakes':<16}{'batches':<14}{'start->tasks s':<22}{'start->1st upload s'}")
    for name, rs in runs.items():
        s = summaries[name] = summarise(name, rs)
        print(f"{name:<22}{text(s, 'events_per_second'):<26}{text(s, 'cpu_us_per_event'):<22}"
              f"{text(s, 'sys_us_per_event'):<22}{text(s, 'peak_rss_mib'):<20}{text(s, 'connections'):<14}{text(s, 'tls_handshakes'):<16}"
              f"{text(s, 'batches'):<14}{text(s, 'start_to_tasks_started_s'):<22}"
              f"{text(s, 'start_to_first_upload_s')}")
    b0 = batches[0]
    plain, https = summaries.get(f"linux-plain-{b0}"), summaries.get(f"linux-https-{b0}")
    if plain and https:
        print(f"https/plain at BATCH_SIZE {b0}: events/s "
              f"{https['events_per_second']['median'] / plain['events_per_second']['median']:.2f}, CPU per event "
              f"{https['cpu_us_per_event']['median'] / plain['cpu_us_per_event']['median']:.2f}")
    w = summaries.get(f"wine-plain-{b0}")
    if plain and w:
        print(f"wine/linux plain at BATCH_SIZE {b0}: CPU per event "
              f"{w['cpu_us_per_event']['median'] / plain['cpu_us_per_event']['median']:.2f} (agent process; "
              f"wineserver adds {text(w, 'wineserver_cpu_us_per_event')} us/event), events/s "
              f"{w['events_per_second']['median'] / plain['events_per_second']['median']:.2f}")
    print(json.dumps({"summary": list(summaries.values())}))
    if not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()
