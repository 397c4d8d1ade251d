"""Error reports end to end: failures the agent copes with itself still reach the backend's error
endpoint, at most one a minute for the process, with the agent's identity; an answer other than
200/201/204 is logged with its status."""
import re
import socket

import pytest
from devbackend.client import DevBackend

from e2e_common import error_reports
from e2e_support import channel_env


@pytest.mark.parametrize("answer", [None, 202], ids=["stored", "answered-202"])
def test_failed_rotation_is_reported_once_a_minute(agent_env, tmp_path, channel_agents, answer):
    with DevBackend(tmp_path / "backend", plain=True) as backend:
        agent = channel_agents(backend, channel_env(agent_env, backend, ZARVO_DEBUG="1"))
        backend.wait_for_ws(timeout=30)
        (enrolled,) = backend.agents()
        if answer is not None:
            backend.add_fault("error", status=answer)
        # Two failures in a row: the second falls within the minute of the first and is dropped.
        for _ in range(2):
            backend.ws_send({"type": "api_key_rotation", "data": {"api_key": "", "version": 2}})
        # The read loop handles messages in order: once it logs the third, both reports are done.
        backend.ws_send({"type": "heartbeat"})
        log = agent.wait_for_log("WebSocket: unknown message type: heartbeat")
        assert log.count("WebSocket: API key rotation failed: new API key is empty") == 2
        sent = backend.requests(route="error")
        assert len(sent) == 1
        headers = sent[0]["headers"]
        assert headers["Content-Type"] == "application/json"
        assert (headers["X-Agent-ID"], headers["X-API-Key"]) == (enrolled["id"], enrolled["api_key"])
        if answer is None:
            (stored,) = error_reports(backend)
            report = stored["report"]
            assert list(report) == sorted(report)
            assert report == {"agent_id": enrolled["id"], "agent_version": "1.0.0",
                              "error_message": "new API key is empty", "error_type": "api_key_rotation_failed",
                              "hostname": socket.gethostname(), "timestamp": report["timestamp"]}
            assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", report["timestamp"])
            assert "Error report sent: api_key_rotation_failed - new API key is empty" in log
        else:
            assert error_reports(backend) == []  # the faulted request stored nothing
            assert "error report failed with status: 202" in log
        assert agent.stop() == 0
        assert enrolled["api_key"] not in agent.log()


def test_refused_handshake_is_logged_and_reported(agent_env, tmp_path, channel_agents):
    with DevBackend(tmp_path / "backend", plain=True, api_keys=["zk-known"]) as backend:
        env = {**agent_env, **backend.agent_env, "ZARVO_API_KEY": "zk-unknown-key"}
        (tmp_path / "data" / "agent.id").write_text("agent-x")
        agent = channel_agents(backend, env)
        agent.wait_for_log("WebSocket: authentication failed - check AGENT_TOKEN", timeout=30)
        reports = backend.wait_for(lambda: error_reports(backend, "websocket_auth_failed"), timeout=30,
                                   what="the auth failure report")
        assert reports[0]["report"]["error_message"] == "Authentication failed with status 401"
        assert reports[0]["report"]["agent_id"] == "agent-x"
        assert reports[0]["api_key_valid"] is False
        agent.stop()
        assert "(status 401, retry in 5s)" in agent.log()
        assert backend.ws_handshakes()[0]["status"] == 401
