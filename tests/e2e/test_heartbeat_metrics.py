"""Heartbeats and metrics reach the backend over the control channel at the intervals asked for."""
import json
import socket

from devbackend.client import DevBackend

from e2e_support import channel_env

# Missions that collect nothing: the queue is kept, not shipped, so the metrics can count it.
IDLE_MISSIONS = {"missions": [{"name": "Idle", "config": {"log_sources": {"eventlog": {"enabled": False}}}}]}


def test_heartbeats_and_metrics_arrive_over_the_channel(agent_env, tmp_path, channel_agents):
    queue = tmp_path / "data" / "queue.jsonl"
    queue.write_text("".join(json.dumps({"message": f"kept {i}"}) + "\n" for i in range(3)))
    initial_bytes = queue.stat().st_size
    with DevBackend(tmp_path / "backend", config=IDLE_MISSIONS) as backend:
        env = channel_env(agent_env, backend, ZARVO_HEARTBEAT_INTERVAL="500ms", METRICS_INTERVAL="500ms")
        agent = channel_agents(backend, env)
        beats = backend.wait_for_ws_message("heartbeat", count=3, timeout=30)
        metrics = backend.wait_for_ws_message("metrics", count=3, timeout=30)
        (enrolled,) = backend.agents()
        assert agent.stop() == 0

    beat = beats[-1]["message"]
    assert (beat["agent_id"], beat["status"], beat["hostname"]) == (enrolled["id"], "active", socket.gethostname())
    assert beat["agent_version"] and beat["uptime"] >= 0
    assert {"cpu_percent", "memory_mb", "disk_free_gb", "queue_size", "logs_sent_1h", "errors_1h"} <= set(beat["metrics"])
    assert all(b["raw"].endswith("\n") for b in beats)

    m = metrics[-1]["message"]
    assert m["agent_id"] == enrolled["id"]
    # The agent may add records of its own to the queue beside the three kept ones.
    assert m["queue_size"] >= 3 and m["queue_bytes"] >= initial_bytes and m["upload_errors"] == 0
    assert m["queue_size"] == len(queue.read_text().splitlines()) or m["queue_bytes"] < queue.stat().st_size
    assert m["memory_mb"] > 0
