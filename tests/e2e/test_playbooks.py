"""A playbook end to end: the backend pushes "run_playbook", the engine runs its steps with real
processes and files, a failing step triggers the rollback steps in their order, the result comes
back on the channel and the audit trail reaches the ingest endpoint in the engine's order."""
from devbackend.client import DevBackend

from e2e_common import REMOTE_MISSIONS, check_rolled_back, playbook_result, rollback_playbook
from e2e_support import channel_env, open_remote_gate


def test_playbook_with_failing_step_rolls_back_in_order(agent_env, tmp_path, channel_agents):
    marker = tmp_path / "rolled-back.txt"
    playbook = rollback_playbook({"command": "echo", "args": "{{.greeting}} {{.who}}"}, {"command": "false"},
                                 str(marker))
    with DevBackend(tmp_path / "backend", config=REMOTE_MISSIONS) as backend:
        agent = channel_agents(backend, channel_env(agent_env, backend))
        open_remote_gate(backend, agent)
        backend.ws_send({"type": "run_playbook", "data": {"playbook": playbook, "variables": {"who": "world"}}})
        run = playbook_result(backend)
        commands = check_rolled_back(backend, run, "hello world", "exit code 1")
        # The shell steps' commands have audit records of their own.
        assert [r["automation.args"] for r in commands] == ["echo hello world", "false"]
        assert marker.read_text() == "undone"
        assert not (tmp_path / "rolled-back.txt.never").exists()
        assert agent.stop() == 0
