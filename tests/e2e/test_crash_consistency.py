"""Crash consistency: a producer appends numbered events at a steady rate while the agent ships
them; the agent is killed with SIGKILL at random moments and started again each time. At the end
every event is at the backend, none lost; the copies sent twice are counted and reported, and
they are bounded by one batch per kill: the work file's resume offset moves on after every
accepted batch, so a kill resends at most the batch that was in flight.

KILLS (default 20) and CRASH_SEED choose the run; `make soak` runs 1,000 kills."""
import json
import os
import random
import signal
import subprocess
import time

from devbackend.client import DevBackend

from e2e_support import agent_binary, channel_env
from reliability_support import SEQ, Producer, delivery

MISSIONS = {"missions": [{"name": "Crash", "config": {"log_sources": {"eventlog": {"enabled": True}}}}]}
BATCH_SIZE = 20
RATE = 25  # events per second


def start(env, log_path):
    with open(log_path, "ab") as log:
        return subprocess.Popen([agent_binary()], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=log)


def wait_for_sync(proc, log_path, offset, timeout=40):
    """Waits until this run's part of the log shows the fetched missions (uploads begin then)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(log_path, "rb") as f:
            f.seek(offset)
            if b"mission: Crash" in f.read():
                return
        assert proc.poll() is None, f"the agent exited with {proc.returncode}"
        time.sleep(0.05)
    raise AssertionError(f"no configuration sync within {timeout} s; see {log_path}")


def test_sigkill_at_random_moments_loses_no_event(agent_env, tmp_path):
    kills = int(os.environ.get("KILLS", "20"))
    seed = int(os.environ.get("CRASH_SEED") or random.SystemRandom().randrange(2 ** 32))
    print(f"crash consistency: seed {seed}, {kills} kills (CRASH_SEED={seed} KILLS={kills} repeats it)")
    rng = random.Random(seed)
    queue = tmp_path / "data" / "queue.jsonl"
    log_path = tmp_path / "agent.log"
    began = time.monotonic()
    with DevBackend(tmp_path / "backend", config=MISSIONS) as backend:
        env = channel_env(agent_env, backend, BATCH_SIZE=BATCH_SIZE)
        producer = Producer(queue, RATE).start()
        moments = []
        try:
            for _ in range(kills):
                offset = log_path.stat().st_size if log_path.exists() else 0
                proc = start(env, log_path)
                try:
                    wait_for_sync(proc, log_path, offset)
                    # Uploads start within one poll interval of the sync: the kill lands while
                    # the backlog of the 10 s wait is being rotated, read and sent.
                    moment = rng.uniform(0.0, 2.0)
                    moments.append(round(moment, 3))
                    time.sleep(moment)
                finally:
                    proc.send_signal(signal.SIGKILL)
                    proc.wait(10)
        finally:
            produced = producer.stop()

        # One last, undisturbed run ships what is left.
        offset = log_path.stat().st_size
        proc = start(env, log_path)
        try:
            wait_for_sync(proc, log_path, offset)
            try:
                # Every poll fetches every event: polled gently, so that on a loaded machine the
                # backend spends its time taking the agent's uploads.
                backend.wait_for(lambda: not delivery(backend.events(), produced)["lost"], timeout=300,
                                 interval=0.5, what="every produced event")
            except TimeoutError:
                pass  # the summary below names what never arrived
            time.sleep(1)  # anything still in flight lands before the count
        finally:
            proc.send_signal(signal.SIGTERM)
            rc = proc.wait(30)
        assert rc == 0
        result = delivery(backend.events(), produced)

    dead = queue.parent / "queue.bad.jsonl"
    torn = [line for line in (dead.read_text().splitlines() if dead.exists() else []) if SEQ in line]
    summary = {"seed": seed, "kills": kills, "batch_size": BATCH_SIZE, "rate_per_s": RATE,
               "produced": produced, "received": result["received"], "lost": len(result["lost"]),
               "duplicates": result["duplicates"], "duplicated_events": result["duplicated"][:200],
               "dead_lettered_events": len(torn), "kill_moments_s": moments[:200],
               "wall_s": round(time.monotonic() - began, 1)}
    (tmp_path / "crash-summary.json").write_text(json.dumps(summary, indent=1))
    print("crash consistency:", json.dumps({k: v for k, v in summary.items()
                                            if k not in ("duplicated_events", "kill_moments_s")}))
    print(f"crash consistency: summary in {tmp_path / 'crash-summary.json'}")
    if result["lost"]:
        tail = log_path.read_text(errors="replace").splitlines()[-40:]
        raise AssertionError(f"lost events: {result['lost'][:50]}; the agent's log ends:\n" + "\n".join(tail))
    assert result["unexpected"] == []
    assert torn == [], "lines of the producer were torn and dead-lettered"
    assert result["duplicates"] <= kills * BATCH_SIZE
