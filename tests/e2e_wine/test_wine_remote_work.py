"""The Windows agent under Wine: a remote command runs through its policy and executor and is
answered over the control channel, and heartbeats and metrics arrive at the intervals asked for.

Windows has no "echo" program; the command is the test child program built beside the agent
(the policy allows it: no built-in pattern matches it)."""
import os
import pathlib

import pytest
from devbackend.client import DevBackend

from wine_support import agent_exe, backend_env, clean_env, win_path

REMOTE_MISSIONS = {"missions": [{"name": "Remote", "config": {"log_sources": {"Remote Commands": {"enabled": True}}}}]}


def child_program() -> str:
    path = pathlib.Path(agent_exe()).parent / "zarvo_test_child.exe"
    if not path.exists():
        pytest.fail(f"{path} is missing: build the Windows tests first")
    return win_path(path)


def response_to(backend, request_id):
    def find():
        for m in backend.ws_messages("remote_command_response"):
            if m["message"].get("data", {}).get("request_id") == request_id:
                return m["message"]["data"]
        return None
    return backend.wait_for(find, timeout=60, what=f"the response to {request_id}")


def test_remote_command_runs_and_is_audited(agents, tmp_path):
    with DevBackend(tmp_path / "backend", config=REMOTE_MISSIONS) as backend:
        agent = agents.start(backend_env(clean_env(tmp_path / "data"), backend), "remote")
        backend.wait_for_ws(timeout=60)
        backend.ws_server_pings(0.5)  # without a payload, as Wine needs
        backend.ws_send({"type": "config_updated"})
        agent.wait_for_log("WebSocket: config synced successfully")

        # Arguments with spaces and quotes reach the child exactly: the command line is quoted for it.
        backend.ws_send({"type": "remote_command", "data": {
            "request_id": "w-1", "command": child_program(), "args": ["out:hello", "args", "two words", 'a "q"']}})
        backend.ws_send({"type": "remote_command", "data": {
            "request_id": "w-2", "command": "shutdown", "args": ["/s", "/t", "0"]}})
        ok = response_to(backend, "w-1")
        assert (ok["exit_code"], ok["stdout"], ok["truncated"]) == (0, "hello" + "two words\0" + 'a "q"\0', False)
        assert "error" not in ok
        refused = response_to(backend, "w-2")
        assert (refused["exit_code"], refused["error"]) == (-1, "blocked by policy: shutdown*")

        audits = backend.wait_for(lambda: (lambda r: r if len(r) >= 2 else None)(
            [e for e in backend.events() if e.get("event.action") == "remote_command"]), timeout=60,
            what="two audit records")
        by_id = {a["automation.request_id"]: a for a in audits}
        assert (by_id["w-1"]["automation.allowed"], by_id["w-1"]["automation.exit_code"]) == (True, 0)
        assert (by_id["w-2"]["automation.allowed"], by_id["w-2"]["log.level"]) == (False, "error")
        backend.ws_server_pings(0)
        assert agent.stop() == 0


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
    assert metrics[-1]["message"]["agent_id"] == enrolled["id"]
    assert metrics[-1]["message"]["memory_mb"] > 0
