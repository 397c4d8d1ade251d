"""Missions switch collectors on and off: a mission that enables "shell_commands" starts the shell
history collector and its lines reach the backend as records; a changed mission stops it, and
enabling it again starts a fresh one, which goes on where the last one stopped."""
from devbackend.client import DevBackend

from e2e_common import history_lines, missions, shell_records, wait_until_tailed
from e2e_support import channel_env

STARTED = "\u2713 Shell activity collector started (enabled by mission config)"
STOPPED = "\u2717 Shell activity collector stopped (disabled by mission config)"


def shell_missions(history, enabled):
    return missions("Host", eventlog={"enabled": True}, shell_commands={"enabled": enabled, "paths": [str(history)]})


def test_shell_history_follows_missions(agent_env, tmp_path, channel_agents):
    history = tmp_path / "history"
    history.write_text("old command never reported\n")
    with DevBackend(tmp_path / "backend", config=shell_missions(history, True)) as backend:
        agent = channel_agents(backend, channel_env(agent_env, backend, ZARVO_CONFIG_SYNC_INTERVAL="1s"))
        # The first configuration sync comes 10 s after start.
        agent.wait_for_log(STARTED, timeout=60)
        wait_until_tailed(backend, history)
        with open(history, "a") as f:
            f.write("ls -la /tmp\n  \nsudo   systemctl restart nginx  \n")
        backend.wait_for(lambda: len(history_lines(backend)) >= 2, timeout=30, what="the history records")

        backend.set_config(shell_missions(history, False))
        agent.wait_for_log(STOPPED, timeout=30)
        with open(history, "a") as f:
            f.write("written while stopped\n")

        # On again: the new collector resumes from the kept position, so the line written while
        # it was off is reported too.
        backend.set_config(shell_missions(history, True))
        agent.wait_for_log(STARTED, count=2, timeout=30)
        wait_until_tailed(backend, history)
        with open(history, "a") as f:
            f.write("after the restart\n")
        backend.wait_for(lambda: "after the restart" in history_lines(backend), timeout=30,
                         what="the line after the restart")
        assert agent.stop() == 0, agent.log()
        lines, records = history_lines(backend), shell_records(backend)

    text = agent.log()
    assert "shellCollector: tailing 1 history file(s): " + str(history) in text
    assert lines == ["ls -la /tmp", "sudo   systemctl restart nginx", "written while stopped", "after the restart"]
    records = [r for r in records if r["process.command_line"] == "ls -la /tmp"]
    assert records[0]["message"] == "ls -la /tmp"
    assert records[0]["log.file.path"] == str(history)
    assert records[0]["host.os.family"] == "linux"
    assert records[0]["event.kind"] == "event" and records[0]["event.type"] == "start"
    assert text.count(STARTED) == 2 and text.count(STOPPED) == 1
