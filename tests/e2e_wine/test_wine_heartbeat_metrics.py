"""Heartbeats and metrics from the Windows agent reach the backend over the control channel at the
intervals asked for."""
from devbackend.client import DevBackend

from wine_support import backend_env, clean_env


def test_heartbeats_and_metrics_arrive(agents, tmp_path):
    with DevBackend(tmp_path / "backend", plain=True) as backend:
        env = backend_env(clean_env(tmp_path / "data"), backend)
        env.update(ZARVO_HEARTBEAT_INTERVAL="1s", METRICS_INTERVAL="1s")
        agent = agents.start(env, "telemetry")
        beats = backend.wait_for_ws_message("heartbeat", count=3, timeout=60)
        metrics = backend.wait_for_ws_message("metrics", count=3, timeout=60)
        (enrolled,) = backend.agents()
        assert agent.stop() == 0
    beat = beats[-1]["message"]
    assert (beat["agent_id"], beat["status"]) == (enrolled["id"], "active")
    assert beat["hostname"] and beat["metrics"]["memory_mb"] > 0
    assert {"cpu_percent", "memory_mb", "disk_free_gb", "queue_size", "logs_sent_1h", "errors_1h"} <= set(beat["metrics"])
    assert metrics[-1]["message"]["agent_id"] == enrolled["id"]
    assert metrics[-1]["message"]["memory_mb"] > 0
