"""Error reports from the Windows agent: a failed key rotation reaches the backend's error endpoint
once for two failures within the minute, with the agent's identity; a refused handshake is
reported with its status."""
import re

from devbackend.client import DevBackend

from e2e_common import error_reports
from wine_support import backend_env, clean_env


def test_failed_rotation_is_reported_once_a_minute(agents, tmp_path):
    with DevBackend(tmp_path / "backend", plain=True) as backend:
        run = agents.start(backend_env(clean_env(tmp_path / "data"), backend))
        backend.wait_for_ws(timeout=60)
        (enrolled,) = backend.agents()
        for _ in range(2):
            backend.ws_send({"type": "api_key_rotation", "data": {"api_key": "", "version": 2}})
        # The read loop handles messages in order: once it logs the third, both reports are done.
        backend.ws_send({"type": "heartbeat"})
        log = run.wait_for_log("WebSocket: unknown message type: heartbeat", timeout=60)
        assert log.count("WebSocket: API key rotation failed: new API key is empty") == 2
        (stored,) = error_reports(backend)
        report = stored["report"]
        assert (report["agent_id"], report["agent_version"], report["error_type"], report["error_message"]) == (
            enrolled["id"], "1.0.0", "api_key_rotation_failed", "new API key is empty")
        assert report["hostname"] and re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", report["timestamp"])
        (sent,) = backend.requests(route="error")
        assert sent["headers"]["X-Agent-ID"] == enrolled["id"]
        assert run.stop() == 0, run.log()


def test_refused_handshake_is_reported(agents, tmp_path):
    with DevBackend(tmp_path / "backend", plain=True, api_keys=["zk-known"]) as backend:
        env = backend_env(clean_env(tmp_path / "data"), backend)
        env["ZARVO_API_KEY"] = "zk-unknown-key"
        (tmp_path / "data" / "agent.id").write_text("agent-w")
        run = agents.start(env)
        run.wait_for_log("WebSocket: authentication failed - check AGENT_TOKEN", timeout=60)
        reports = run.wait_until(lambda: error_reports(backend, "websocket_auth_failed"), timeout=60,
                                 what="the auth failure report")
        assert reports[0]["report"]["error_message"] == "Authentication failed with status 401"
        assert reports[0]["report"]["agent_id"] == "agent-w"
        assert run.stop() == 0, run.log()
