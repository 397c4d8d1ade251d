"""The host's own policy end to end: the owner's policy file narrows what the backend may run over
the real control channel (allowlist, blocklist, switches, limits), a file that cannot be used
closes remote work and keeps the agent running, and only so many commands and playbooks run at
once; what still runs when the agent stops ends with it."""
import json
import os
import pathlib

import pytest
from devbackend.client import DevBackend

from e2e_common import REMOTE_MISSIONS, audit_of, response_to
from e2e_support import channel_env, open_remote_gate, run_agent


def write_policy(path, doc) -> str:
    text = doc if isinstance(doc, str) else json.dumps(doc)
    pathlib.Path(path).write_text(text)
    os.chmod(path, 0o644)
    return str(path)


def playbook_results(backend, count, timeout=60) -> list:
    return [m["message"]["data"] for m in backend.wait_for_ws_message("playbook_result", count=count, timeout=timeout)]


def test_owners_policy_file_narrows_what_the_backend_may_run(agent_env, tmp_path, channel_agents):
    policy = write_policy(agent_env["ZARVO_POLICY_FILE"], """{
        // Only echo, never its "forbidden" form, and no playbooks at all.
        "allowlist": ["echo *"], "blocklist": ["echo forbidden*"],
        "playbooks": false, "max_output_bytes": 5
    }""")
    with DevBackend(tmp_path / "backend", config=REMOTE_MISSIONS) as backend:
        agent = channel_agents(backend, channel_env(agent_env, backend))
        open_remote_gate(backend, agent)
        assert f"INFO: host policy {policy} in force: remote commands on, playbooks off" in agent.log()
        commands = {
            "r-echo": ("echo", ["hello", "world"]),
            "r-block": ("echo", ["forbidden", "words"]),
            "r-other": ("whoami", []),
            # An interpreter the allowlist does not name never runs, whatever its script.
            "r-shell": ("sh", ["-c", "echo hi"]),
        }
        for rid, (command, args) in commands.items():
            backend.ws_send({"type": "remote_command", "data": {"request_id": rid, "command": command, "args": args}})
        echo = response_to(backend, "r-echo")
        assert (echo["exit_code"], echo["stdout"], echo["truncated"]) == (0, "hello", True)
        assert response_to(backend, "r-block")["error"] == "blocked by policy: echo forbidden*"
        for rid in ("r-other", "r-shell"):
            refused = response_to(backend, rid)
            assert (refused["exit_code"], refused["error"]) == (-1, "not in allowlist")
            audit = audit_of(backend, rid)
            assert (audit["automation.allowed"], audit["automation.policy_reason"]) == (False, "not in allowlist")

        backend.ws_send({"type": "run_playbook", "data": {"playbook": {
            "name": "touch", "steps": [{"name": "w", "action": "file_write",
                                        "params": {"path": str(tmp_path / "never.txt")}}]}}})
        (run,) = playbook_results(backend, 1)
        assert (run["status"], run["steps"]) == ("failed", None)
        assert run["error"] == f"playbooks are turned off by the host policy {policy}"
        assert not (tmp_path / "never.txt").exists()
        assert agent.stop() == 0

    # The operator tools show the policy in force.
    report = json.loads(run_agent(["status"], agent_env).stdout)["host_policy"]
    assert (report["path"], report["status"], report["remote_commands"], report["playbooks"]) == (
        policy, "loaded", True, False)
    assert (report["allowlist"], report["blocklist"], report["max_output_bytes"]) == (
        ["echo *"], ["echo forbidden*"], 5)
    shown = run_agent(["--config-test"], agent_env).stdout
    assert "  allowlist: echo *\n" in shown and "  remote commands: on, playbooks: off\n" in shown


@pytest.mark.parametrize("case", [
    dict(name="unknown member", doc='{"allowlist": ["echo *"], "remote_comands": false}', mode=0o644,
         why='unknown member "remote_comands"'),
    dict(name="not JSON", doc='{"allowlist": ["echo *"]', mode=0o644, why="not valid JSON: "),
    dict(name="writable by every user", doc='{"allowlist": ["echo *"]}', mode=0o666,
         why="can be written by every user"),
], ids=lambda c: c["name"])
def test_a_policy_file_that_cannot_be_used_closes_remote_work_only(agent_env, tmp_path, channel_agents, case):
    policy = write_policy(agent_env["ZARVO_POLICY_FILE"], case["doc"])
    os.chmod(policy, case["mode"])
    with DevBackend(tmp_path / "backend", config=REMOTE_MISSIONS) as backend:
        agent = channel_agents(backend, channel_env(agent_env, backend))
        open_remote_gate(backend, agent)
        backend.ws_send({"type": "remote_command", "data": {"request_id": "r-1", "command": "echo", "args": ["x"]}})
        backend.ws_send({"type": "run_playbook", "data": {"playbook": {"name": "p", "steps": [
            {"name": "a", "action": "assert", "params": {"expr": "1"}}]}}})
        refused = response_to(backend, "r-1")
        assert refused["exit_code"] == -1 and refused["stdout"] == ""
        assert refused["error"].startswith(f"refused: the host policy {policy} cannot be used (")
        assert case["why"] in refused["error"]
        (run,) = playbook_results(backend, 1)
        assert (run["status"], run["steps"], run["error"]) == ("failed", None, refused["error"])
        # Audited like a refusal, and everything else goes on: the audit reached the backend.
        audit = audit_of(backend, "r-1")
        assert (audit["automation.allowed"], audit["error.message"]) == (False, refused["error"])
        log = agent.log()
        assert log.count(f"ERROR: host policy {policy} cannot be used (") == 1, log
        assert agent.stop() == 0
    report = json.loads(run_agent(["status"], agent_env).stdout)["host_policy"]
    assert (report["status"], report["remote_commands"], report["playbooks"]) == ("refused", False, False)
    shown = run_agent(["--config-test"], agent_env)
    assert shown.returncode == 1 and "remote commands and playbooks: all refused" in shown.stdout


def test_at_most_eight_commands_and_four_playbooks_run_at_once(agent_env, tmp_path, channel_agents):
    pids = tmp_path / "pids"
    # Each long command says its process id, then sleeps well past the test.
    sleeper = ["-c", f"echo $$ >> {pids}; exec sleep 120"]
    with DevBackend(tmp_path / "backend", config=REMOTE_MISSIONS) as backend:
        agent = channel_agents(backend, channel_env(agent_env, backend))
        open_remote_gate(backend, agent)
        for i in range(8):
            backend.ws_send({"type": "remote_command", "data": {"request_id": f"long-{i}", "command": "sh",
                                                                 "args": sleeper, "timeout_seconds": 120}})
        backend.wait_for(lambda: pids.exists() and len(pids.read_text().split()) == 8, timeout=60,
                         what="eight running commands")
        backend.ws_send({"type": "remote_command", "data": {"request_id": "ninth", "command": "echo", "args": ["x"]}})
        ninth = response_to(backend, "ninth")
        assert (ninth["exit_code"], ninth["error"]) == (-1, "too many remote commands running: at most 8 at once")
        assert audit_of(backend, "ninth")["automation.allowed"] is False

        long_step = {"name": "wait", "action": "shell", "params": {"command": "sleep", "args": "120"}, "timeout": 120}
        for i in range(4):
            backend.ws_send({"type": "run_playbook", "data": {"playbook": {"name": f"long-{i}", "steps": [long_step]}}})
        backend.wait_for(lambda: len([e for e in backend.events()
                                      if e.get("event.action") == "playbook_started"]) == 4,
                         timeout=60, what="four running playbooks")
        backend.ws_send({"type": "run_playbook", "data": {"playbook": {"name": "fifth", "steps": [long_step]}}})
        (fifth,) = playbook_results(backend, 1)
        assert (fifth["playbook_name"], fifth["status"], fifth["steps"]) == ("fifth", "failed", None)
        assert fifth["error"] == "too many playbooks running: at most 4 at once"

        # The commands still running end with the agent.
        assert agent.stop() == 0
        for pid in pids.read_text().split():
            backend.wait_for(lambda: gone(pid), timeout=10, what=f"the end of command {pid}")


def gone(pid) -> bool:
    """The process has ended (a zombie waiting for its reaper counts as ended)."""
    try:
        return "zombie" in pathlib.Path(f"/proc/{pid}/status").read_text().lower()
    except FileNotFoundError:
        return True
