"""Remote commands on the Windows agent: a command runs through its policy and executor and is
answered over the control channel, a refused one is answered with its reason, both are audited;
with no mission enabling remote commands the agent refuses at once on the same connection."""
from devbackend.client import DevBackend

from e2e_common import REMOTE_MISSIONS, audit_of, response_to
from wine_support import backend_env, child_program, clean_env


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

        allowed, blocked = audit_of(backend, "w-1"), audit_of(backend, "w-2")
        assert (allowed["automation.allowed"], allowed["automation.exit_code"]) == (True, 0)
        assert (blocked["automation.allowed"], blocked["log.level"]) == (False, "error")
        backend.ws_server_pings(0)
        assert agent.stop() == 0


def test_closed_gate_refuses_on_the_same_connection(agents, tmp_path):
    with DevBackend(tmp_path / "backend", plain=True) as backend:
        agent = agents.start(backend_env(clean_env(tmp_path / "data"), backend))
        backend.wait_for_ws(timeout=60)
        backend.ws_send({"type": "remote_command", "data": {"request_id": "w-gate", "command": child_program()}})
        (answer,) = backend.wait_for_ws_message("remote_command_response", timeout=60)
        assert answer["message"] == {"type": "remote_command_response",
                                     "data": {"error": "remote commands not enabled by mission config"}}
        agent.wait_for_log("WebSocket: remote commands not enabled, ignoring")
        assert agent.stop() == 0
