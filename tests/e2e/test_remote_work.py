"""Remote work end to end: the backend pushes a command or a playbook over the control channel,
the agent's policy and executor run it with real processes, the answer comes back on the same
connection and the audit records reach the ingest endpoint."""
import pytest
from devbackend.client import DevBackend

from e2e_support import REMOTE_MISSIONS, audit_records, channel_env, open_remote_gate


def remote_response(backend, request_id, timeout=20):
    def find():
        for m in backend.ws_messages("remote_command_response"):
            if m["message"].get("data", {}).get("request_id") == request_id:
                return m["message"]["data"]
        return None
    return backend.wait_for(find, timeout=timeout, what=f"the response to {request_id}")


def audit_of(backend, request_id):
    return backend.wait_for(lambda: [r for r in audit_records(backend, "remote_command")
                                     if r.get("automation.request_id") == request_id],
                            timeout=20, what=f"the audit record of {request_id}")[0]


def test_allowed_and_blocked_commands_answer_and_are_audited(agent_env, tmp_path, channel_agents):
    with DevBackend(tmp_path / "backend", config=REMOTE_MISSIONS) as backend:
        agent = channel_agents(backend, channel_env(agent_env, backend))
        open_remote_gate(backend, agent)

        # Each argument reaches the program as it is: no shell splits or expands them.
        backend.ws_send({"type": "remote_command", "data": {
            "request_id": "r-echo", "command": "echo", "args": ["hello", "two words", "$HOME;ls", "tok-123"],
            "environment": {"DEPLOY_TOKEN": "tok-123"}}})
        # The built-in blocklist refuses a power-off whatever the policy's own lists say.
        backend.ws_send({"type": "remote_command", "data": {
            "request_id": "r-blocked", "command": "shutdown", "args": ["-h", "now"]}})

        echo = remote_response(backend, "r-echo")
        assert (echo["exit_code"], echo["stdout"], echo["stderr"], echo["truncated"]) == (
            0, "hello two words $HOME;ls tok-123\n", "", False)
        assert "error" not in echo
        blocked = remote_response(backend, "r-blocked")
        assert (blocked["exit_code"], blocked["error"], blocked["stdout"]) == (-1, "blocked by policy: shutdown*", "")

        allowed = audit_of(backend, "r-echo")
        assert (allowed["automation.allowed"], allowed["automation.exit_code"], allowed["log.level"]) == (True, 0, "info")
        assert allowed["automation.command"] == "echo"
        # The value of a secret-looking variable never reaches the audit trail.
        assert allowed["automation.args"] == "echo hello two words $HOME;ls ****"
        assert "tok-123" not in str(allowed)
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
        (answer,) = backend.wait_for_ws_message("remote_command_response")
        assert answer["message"] == {"type": "remote_command_response",
                                     "data": {"error": "remote commands not enabled by mission config"}}
        agent.wait_for_log("WebSocket: remote commands not enabled, ignoring")
        assert agent.stop() == 0


def test_playbook_with_failing_step_rolls_back_in_order(agent_env, tmp_path, channel_agents):
    marker = tmp_path / "rolled-back.txt"
    playbook = {
        "name": "deploy",
        "variables": {"greeting": "hello"},
        "steps": [
            {"name": "greet", "action": "shell", "params": {"command": "echo", "args": "{{.greeting}} {{.who}}"}},
            {"name": "break", "action": "shell", "params": {"command": "false"}},
            {"name": "never", "action": "shell", "params": {"command": "echo", "args": "unreachable"}},
        ],
        "on_failure": [
            {"name": "undo-write", "action": "file_write", "params": {"path": str(marker), "content": "undone"}},
            # Passes only when the rollback runs in the given order.
            {"name": "undo-check", "action": "assert", "params": {"file_exists": str(marker)}},
        ],
    }
    with DevBackend(tmp_path / "backend", config=REMOTE_MISSIONS) as backend:
        agent = channel_agents(backend, channel_env(agent_env, backend))
        open_remote_gate(backend, agent)
        backend.ws_send({"type": "run_playbook", "data": {"playbook": playbook, "variables": {"who": "world"}}})
        (result,) = backend.wait_for_ws_message("playbook_result", timeout=30)
        run = result["message"]["data"]
        assert run["playbook_name"] == "deploy"
        assert run["status"] == "rolled_back"
        assert [(s["name"], s["status"]) for s in run["steps"]] == [
            ("greet", "success"), ("break", "failed"), ("undo-write", "success"), ("undo-check", "success")]
        assert run["steps"][0]["output"] == "hello world"
        assert run["steps"][1]["error"] == "exit code 1"
        assert run["variables"] == {"greeting": "hello", "who": "world"}
        assert marker.read_text() == "undone"

        # The audits reach the ingest endpoint in the order the engine wrote them.
        def playbook_audits():
            records = [r for r in backend.events() if r.get("automation.playbook.execution_id") == run["id"]]
            return records if records and records[-1]["event.action"] == "playbook_completed" else None
        records = backend.wait_for(playbook_audits, timeout=20, what="the playbook's audit records")
        assert [(r["event.action"], r.get("automation.playbook.step")) for r in records] == [
            ("playbook_started", None), ("playbook_step", "greet"), ("playbook_step", "break"),
            ("rollback_started", None), ("playbook_step", "undo-write"), ("playbook_step", "undo-check"),
            ("playbook_completed", None)]
        assert records[-1]["message"] == "Playbook deploy: playbook_completed (status: rolled_back)"
        # The shell steps' commands have audit records of their own.
        assert [r["automation.args"] for r in audit_records(backend, "remote_command")] == ["echo hello world", "false"]
        assert agent.stop() == 0
