"""The road of an event on the Windows agent: once a mission enables a source it ships its queue,
each record once and enriched with the fields it lacks, lines appended while it runs too, and the
sample records asked for at start travel the same road."""
from devbackend.client import DevBackend

from e2e_common import SHIPPING_MISSIONS
from wine_support import backend_env, clean_env, queued_events, write_queue

SAMPLES = ("agent.test", "system.metric.sample", "detection.sample")


def test_ships_its_queue_once_each_enriched(agents, tmp_path):
    data = tmp_path / "data"
    with DevBackend(tmp_path / "backend", config=SHIPPING_MISSIONS) as backend:
        env = backend_env(clean_env(data), backend)
        env["ZARVO_EMIT_SAMPLES"] = "1"
        records = [{"e2e.seq": i, "message": f"event <{i}> & more"} for i in range(5)]
        records[0]["host.hostname"] = "kept-as-is"
        write_queue(data / "queue.jsonl", records)

        run = agents.start(env)
        # The first configuration sync comes 10 s after start, and the queue moves only once a
        # mission enables a source.
        run.wait_until(lambda: len(queued_events(backend)) >= 5, timeout=90, what="the queued events")
        write_queue(data / "queue.jsonl", [{"e2e.seq": 5, "message": "appended while running"}], mode="a")
        run.wait_until(lambda: len(queued_events(backend)) >= 6, timeout=60, what="the appended event")
        datasets = run.wait_until(lambda: (lambda d: d if set(SAMPLES) <= d.keys() else None)(
            {e.get("dataset"): e for e in backend.events()}), timeout=60, what="the sample records")
        assert run.stop() == 0, run.log()
        assert "zarvo-brevanter stopping" in run.log()
        assert "mission: E2E" in run.log() and backend.requests(route="config")

        events = queued_events(backend)
        assert [e["e2e.seq"] for e in events] == [0, 1, 2, 3, 4, 5]  # each once
        assert events[0]["host.hostname"] == "kept-as-is"
        assert events[1]["message"] == "event <1> & more"
        assert all(e.get("host.hostname") and "@timestamp" in e for e in events)
        assert datasets["detection.sample"]["rule.name"] == "Sample Detection"
        assert datasets["system.metric.sample"]["memory.alloc_bytes"] == 123456
