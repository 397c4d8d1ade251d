"""The Windows agent's shell history collector: a mission that enables "shell_commands" starts
it, and lines appended to the history file reach the backend as records of the Windows build."""
import time

from devbackend.client import DevBackend

from wine_support import backend_env, clean_env, win_path

STARTED = "\u2713 Shell activity collector started (enabled by mission config)"


def test_history_lines_reach_the_backend(agents, tmp_path):
    history = tmp_path / "history.txt"
    history.write_text("old command never reported\n")
    config = {"missions": [{"name": "Host", "config": {"log_sources": {
        "shell_commands": {"enabled": True, "paths": [win_path(history)]}}}}]}
    with DevBackend(tmp_path / "backend", config=config) as backend:
        env = backend_env(clean_env(tmp_path / "data"), backend)
        run = agents.start(env)
        # The first configuration sync comes 10 s after start.
        run.wait_for_log(STARTED, timeout=40)
        time.sleep(2.5)  # the first tick only takes the file's position
        with open(history, "a", newline="") as f:
            f.write("dir C:\\Windows\r\n   \r\nipconfig /all\r\n")

        def records():
            return [e for e in backend.events() if e.get("event.dataset") == "shell_commands"]
        run.wait_until(lambda: len(records()) >= 2, timeout=30, what="the history records")
        assert run.stop() == 0, run.log()
        got = records()
        assert [r["process.command_line"] for r in got] == ["dir C:\\Windows", "ipconfig /all"]
        assert all(r["host.os.family"] == "windows" and r["log.file.path"] == win_path(history) for r in got)
