"""Missions switch the Windows agent's shell history collector on and off: enabled, appended lines
reach the backend as records of the Windows build; disabled, it stops; enabled again, a fresh one
goes on where the last one stopped."""
from devbackend.client import DevBackend

from e2e_common import history_lines, missions, shell_records, wait_until_tailed
from wine_support import backend_env, clean_env, win_path

STARTED = "\u2713 Shell activity collector started (enabled by mission config)"
STOPPED = "\u2717 Shell activity collector stopped (disabled by mission config)"


def shell_missions(history, enabled):
    return missions("Host", shell_commands={"enabled": enabled, "paths": [win_path(history)]})


def test_history_collector_follows_missions(agents, tmp_path):
    history = tmp_path / "history.txt"
    history.write_text("old command never reported\n")
    with DevBackend(tmp_path / "backend", config=shell_missions(history, True)) as backend:
        env = backend_env(clean_env(tmp_path / "data"), backend)
        env["ZARVO_CONFIG_SYNC_INTERVAL"] = "1s"
        run = agents.start(env)
        # The first configuration sync comes 10 s after start.
        run.wait_for_log(STARTED, timeout=60)
        wait_until_tailed(backend, history)
        with open(history, "a", newline="") as f:
            f.write("dir C:\\Windows\r\n   \r\nipconfig /all\r\n")
        run.wait_until(lambda: len(history_lines(backend)) >= 2, timeout=60, what="the history records")

        backend.set_config(shell_missions(history, False))
        run.wait_for_log(STOPPED, timeout=60)
        with open(history, "a", newline="") as f:
            f.write("written while stopped\r\n")
        backend.set_config(shell_missions(history, True))
        run.wait_for_log(STARTED, count=2, timeout=60)
        wait_until_tailed(backend, history)
        with open(history, "a", newline="") as f:
            f.write("after the restart\r\n")
        run.wait_until(lambda: "after the restart" in history_lines(backend), timeout=60,
                       what="the line after the restart")
        assert run.stop() == 0, run.log()
        assert history_lines(backend) == ["dir C:\\Windows", "ipconfig /all", "written while stopped",
                                          "after the restart"]
        assert all(r["host.os.family"] == "windows" and r["log.file.path"] == win_path(history)
                   for r in shell_records(backend))
        assert run.log().count(STOPPED) == 1
