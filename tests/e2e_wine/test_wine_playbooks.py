"""A playbook on the Windows agent: the engine runs its shell steps as real processes (the test
child program), a failing step triggers the rollback in its order, and the result and the audit
trail come back as on Linux."""
from devbackend.client import DevBackend

from e2e_common import REMOTE_MISSIONS, check_rolled_back, playbook_result, rollback_playbook
from wine_support import backend_env, child_program, clean_env, win_path


def test_playbook_with_failing_step_rolls_back_in_order(agents, tmp_path):
    marker = tmp_path / "rolled-back.txt"
    child = child_program()
    playbook = rollback_playbook({"command": child, "args": "out:{{.greeting}}-{{.who}}"},
                                 {"command": child, "args": "exit:3"}, win_path(marker))
    with DevBackend(tmp_path / "backend", plain=True, config=REMOTE_MISSIONS) as backend:
        agent = agents.start(backend_env(clean_env(tmp_path / "data"), backend))
        backend.wait_for_ws(timeout=60)
        backend.ws_send({"type": "config_updated"})
        agent.wait_for_log("WebSocket: config synced successfully")
        backend.ws_send({"type": "run_playbook", "data": {"playbook": playbook, "variables": {"who": "world"}}})
        run = playbook_result(backend)
        commands = check_rolled_back(backend, run, "hello-world", "exit code 3")
        assert [r["automation.args"] for r in commands] == [child + " out:hello-world", child + " exit:3"]
        assert marker.read_text() == "undone"
        assert not (tmp_path / "rolled-back.txt.never").exists()
        assert agent.stop() == 0, agent.log()
