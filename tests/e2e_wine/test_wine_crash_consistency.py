"""Crash consistency of the Windows agent under Wine: a producer appends numbered events at a
steady rate while the agent ships them; the Wine process of the agent is killed with SIGKILL at
random moments (the Windows side sees a process end without any clean-up, as after
TerminateProcess) and started again each time. At the end every event is at the backend, and
the copies sent twice are at most one batch per kill.

WINE_KILLS (default 10) and CRASH_SEED choose the run."""
import json
import os
import random
import sys
import time

from devbackend.client import DevBackend

from wine_support import backend_env, clean_env

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from reliability_support import SEQ, Producer, delivery  # noqa: E402

MISSIONS = {"missions": [{"name": "Crash", "config": {"log_sources": {"eventlog": {"enabled": True}}}}]}
BATCH_SIZE = 20
RATE = 25  # events per second


def test_killed_wine_agent_loses_no_event(agents, tmp_path):
    kills = int(os.environ.get("WINE_KILLS", "10"))
    seed = int(os.environ.get("CRASH_SEED") or random.SystemRandom().randrange(2 ** 32))
    print(f"wine crash consistency: seed {seed}, {kills} kills (CRASH_SEED={seed} WINE_KILLS={kills} repeats it)")
    rng = random.Random(seed)
    data = tmp_path / "data"
    began = time.monotonic()
    with DevBackend(tmp_path / "backend", config=MISSIONS) as backend:
        env = backend_env(clean_env(data), backend)
        env["BATCH_SIZE"] = str(BATCH_SIZE)
        producer = Producer(data / "queue.jsonl", RATE).start()
        moments = []
        try:
            for i in range(kills):
                run = agents.start(env, f"run-{i}")
                try:
                    # Uploads begin with the first configuration sync, 10 s after the start.
                    run.wait_for_log("mission: Crash", timeout=60)
                    moment = rng.uniform(0.0, 2.0)
                    moments.append(round(moment, 3))
                    time.sleep(moment)
                finally:
                    run.kill()
        finally:
            produced = producer.stop()

        last = agents.start(env, "last")
        last.wait_for_log("mission: Crash", timeout=60)
        last.wait_until(lambda: not delivery(backend.events(), produced)["lost"], timeout=120,
                        what="every produced event")
        time.sleep(1)
        assert last.stop() == 0, last.log()
        result = delivery(backend.events(), produced)

    dead = data / "queue.bad.jsonl"
    torn = [line for line in (dead.read_text().splitlines() if dead.exists() else []) if SEQ in line]
    summary = {"seed": seed, "kills": kills, "batch_size": BATCH_SIZE, "rate_per_s": RATE, "produced": produced,
               "received": result["received"], "lost": len(result["lost"]), "duplicates": result["duplicates"],
               "duplicated_events": result["duplicated"][:200], "dead_lettered_events": len(torn),
               "kill_moments_s": moments, "wall_s": round(time.monotonic() - began, 1)}
    (tmp_path / "crash-summary.json").write_text(json.dumps(summary, indent=1))
    print("wine crash consistency:", json.dumps({k: v for k, v in summary.items()
                                                 if k not in ("duplicated_events", "kill_moments_s")}))
    assert result["lost"] == [], f"lost events: {result['lost'][:50]}"
    assert result["unexpected"] == []
    assert torn == [], "lines of the producer were torn and dead-lettered"
    assert result["duplicates"] <= kills * BATCH_SIZE
