"""The road of an event: an enrolled agent fetches its missions and ships its queue, each record
once and enriched with the fields it lacks; a batch the backend fails goes back to the queue and
arrives later; the sample records asked for at start travel the same road."""
from devbackend.client import DevBackend

from e2e_common import SHIPPING_MISSIONS, queued_events, write_queue
from e2e_support import channel_env


def test_queued_events_reach_the_backend_enriched_once_each(agent_env, tmp_path, channel_agents):
    with DevBackend(tmp_path / "backend", config=SHIPPING_MISSIONS) as backend:
        queue = tmp_path / "data" / "queue.jsonl"
        records = [{"e2e.seq": i, "message": f"event <{i}> & more"} for i in range(5)]
        records[0]["@timestamp"] = "2026-01-02T03:04:05Z"
        records[0]["host.hostname"] = "kept-as-is"
        write_queue(queue, records)

        agent = channel_agents(backend, channel_env(agent_env, backend))
        # The first configuration sync comes 10 s after start.
        backend.wait_for(lambda: len(queued_events(backend)) >= 5, timeout=60, what="the queued events")
        write_queue(queue, [{"e2e.seq": 5, "message": "appended while running"}], mode="a")
        backend.wait_for(lambda: len(queued_events(backend)) >= 6, timeout=30, what="the appended event")
        assert agent.stop() == 0, agent.log()
        assert "zarvo-brevanter stopping" in agent.log()

        ours = queued_events(backend)
        assert [e["e2e.seq"] for e in ours] == [0, 1, 2, 3, 4, 5]  # each once
        assert ours[0]["@timestamp"] == "2026-01-02T03:04:05Z"
        assert ours[0]["host.hostname"] == "kept-as-is"
        assert all("@timestamp" in e and "host.hostname" in e for e in ours)
        assert ours[1]["message"] == "event <1> & more"

        # The agent's own start-up entries were forwarded too.
        assert any(e.get("message") == "structured internal log forwarding enabled" for e in backend.events())
        requests = backend.requests(route="logs")
        assert requests and all(r["headers"].get("X-Agent-ID") for r in requests)


def test_failed_batch_is_requeued_and_arrives_once(agent_env, tmp_path, channel_agents):
    with DevBackend(tmp_path / "backend", config=SHIPPING_MISSIONS) as backend:
        # Every try of the first upload fails (the upload retries a few times itself).
        backend.add_fault("logs", count=5, status=500)
        write_queue(tmp_path / "data" / "queue.jsonl", [{"e2e.seq": i, "message": f"m{i}"} for i in range(4)])
        agent = channel_agents(backend, channel_env(agent_env, backend, BATCH_SIZE=2))
        agent.wait_for_log("uploadLogs error", timeout=60)
        backend.wait_for(lambda: len(queued_events(backend)) >= 4, timeout=90, what="the re-queued events")
        assert agent.stop() == 0, agent.log()
        # Nothing lost and nothing twice; the failed batch went to the end of the queue.
        assert sorted(e["e2e.seq"] for e in queued_events(backend)) == [0, 1, 2, 3]
        faulted = [r for r in backend.requests(route="logs") if r.get("fault")]
        assert faulted and all(r["status"] == 500 for r in faulted)


def test_sample_records_reach_the_backend(agent_env, tmp_path, channel_agents):
    with DevBackend(tmp_path / "backend", config=SHIPPING_MISSIONS) as backend:
        agent = channel_agents(backend, channel_env(agent_env, backend, ZARVO_EMIT_SAMPLES="1"))

        def samples():
            by_dataset = {e.get("dataset"): e for e in backend.events()}
            wanted = ("agent.test", "system.metric.sample", "detection.sample")
            return by_dataset if all(d in by_dataset for d in wanted) else None
        by_dataset = backend.wait_for(samples, timeout=60, what="the three sample records")
        assert agent.stop() == 0, agent.log()
    assert by_dataset["agent.test"]["message"] == "sample.log.event" and by_dataset["agent.test"]["sample"] is True
    metric = by_dataset["system.metric.sample"]
    assert (metric["event.kind"], metric["memory.alloc_bytes"], metric["system.load.1"]) == ("metric", 123456, 0.42)
    alert = by_dataset["detection.sample"]
    assert (alert["event.kind"], alert["rule.name"], alert["event.severity"]) == ("alert", "Sample Detection", 5)
    # Enriched on the way like any record.
    assert all("host.hostname" in e and "@timestamp" in e for e in by_dataset.values())
