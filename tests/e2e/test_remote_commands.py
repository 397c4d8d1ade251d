"""Remote commands end to end: the backend pushes a command over the control channel, the agent's
policy allows or refuses it, the executor runs it as a real process without a shell, the answer
comes back on the same connection and the audit records reach the ingest endpoint."""
from devbackend.client import DevBackend

from e2e_common import REMOTE_MISSIONS, audit_of, response_to
from e2e_support import channel_env, open_remote_gate


def test_allowed_and_blocked_commands_answer_and_are_audited(agent_env, tmp_path, channel_agents):
    with DevBackend(tmp_path / "backend", config=REMOTE_MISSIONS) as backend:
        agent = channel_agents(backend, channel_env(agent_env, backend))
        open_remote_gate(backend, agent)

        # Each argument reaches the program as it is: no shell splits or expands them.
        backend.ws_send({"type": "remote_command", "data": {
            "request_id": "r-echo", "command": "echo", "args": ["hello", "two words", "$HOME;ls", "tok-12345"],
            "environment": {"DEPLOY_TOKEN": "tok-12345"}}})
        # The built-in blocklist refuses a power-off whatever the policy's own lists say.
        backend.ws_send({"type": "remote_command", "data": {
            "request_id": "r-blocked", "command": "shutdown", "args": ["-h", "now"]}})

        echo = response_to(backend, "r-echo")
        assert (echo["exit_code"], echo["stdout"], echo["stderr"], echo["truncated"]) == (
            0, "hello two words $HOME;ls tok-12345\n", "", False)
        assert "error" not in echo
        blocked = response_to(backend, "r-blocked")
        assert (blocked["exit_code"], blocked["error"], blocked["stdout"]) == (-1, "blocked by policy: shutdown*", "")

        allowed = audit_of(backend, "r-echo")
        assert (allowed["automation.allowed"], allowed["automation.exit_code"], allowed["log.level"]) == (True, 0, "info")
        assert allowed["automation.command"] == "echo"
        # The value of a secret-looking variable never reaches the audit trail.
        assert allowed["automation.args"] == "echo hello two words $HOME;ls ****"
        assert "tok-12345" not in str(allowed)
        refused = audit_of(backend, "r-blocked")
        assert (refused["automation.allowed"], refused["error.message"], refused["log.level"]) == (
            False, "blocked by policy: shutdown*", "error")
        assert agent.stop() == 0


def test_closed_gate_refuses_on_the_same_connection(agent_env, tmp_path, channel_agents):
    # The backend serves no mission that enables remote commands.
    with DevBackend(tmp_path / "backend") as backend:
        agent = channel_agents(backend, channel_env(agent_env, backend))
        backend.wait_for_ws(timeout=30)
        backend.ws_send({"type": "remote_command", "data": {"request_id": "r-gate", "command": "echo", "args": ["x"]}})
        (answer,) = backend.wait_for_ws_message("remote_command_response", timeout=30)
        assert answer["message"] == {"type": "remote_command_response",
                                     "data": {"error": "remote commands not enabled by mission config"}}
        agent.wait_for_log("WebSocket: remote commands not enabled, ignoring")
        assert agent.stop() == 0
