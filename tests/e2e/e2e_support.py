"""Helpers for end-to-end tests: the built agent binary, a clean environment, running it."""
import os
import pathlib
import pwd
import signal
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e_common"))
from e2e_common import (REMOTE_MISSIONS, ROOT, STARTED, audit_records, scrubbed_environ)  # noqa: E402,F401  (re-exported)


def agent_binary() -> str:
    path = os.environ.get("ZARVO_AGENT_BINARY") or str(ROOT / "build" / "zarvo-agent")
    if not os.path.exists(path):
        pytest.fail(f"agent binary {path} is missing: build it first (make build)")
    return path


def clean_env(tmp_path):
    """An environment with none of the agent's variables set, and its data under tmp_path/data."""
    env = scrubbed_environ()
    data = tmp_path / "data"
    data.mkdir(exist_ok=True)
    env["ZARVO_QUEUE"] = str(data / "queue.jsonl")
    env["ZARVO_DOCKER_QUEUE"] = str(data / "docker.queue.jsonl")
    env["ZARVO_AGENT_ID_FILE"] = str(data / "agent.id")
    env["ZARVO_DATA_DIR"] = str(data)
    # The host's own policy file, absent unless a test writes one: the machine's stays out of it.
    env["ZARVO_POLICY_FILE"] = str(data / "policy.json")
    env["HOME"] = str(tmp_path)
    return env


def run_agent(args, env, timeout=30):
    return subprocess.run([agent_binary(), *args], env=env, capture_output=True, text=True, timeout=timeout)


def log_has(path, text) -> bool:
    return text in pathlib.Path(path).read_text(errors="replace")


class ChannelAgent:
    """One run of the agent against a development backend, its standard error in `<name>.log`.

    `program` defaults to the built agent; `user` ("nobody") runs it without root rights, so that
    the system-wide files it would write when root stay out of reach."""

    def __init__(self, backend, env, log_dir, name="agent", program=None, user=None):
        self.backend = backend
        self.log_path = pathlib.Path(log_dir) / f"{name}.log"
        argv = [program or agent_binary()]
        if user is not None:
            entry = pwd.getpwnam(user)
            argv = ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}", "--clear-groups", "--"] + argv
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=log)

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def wait_for_log(self, text, timeout=30, count=1, exited_ok=False) -> str:
        """Waits until the log holds `text` `count` times; returns the log. An agent that exits
        first ends the wait at once: with `exited_ok` quietly, otherwise as a failure."""
        def seen():
            log = self.log()
            if log.count(text) >= count:
                return log
            if self.proc.poll() is not None:
                if exited_ok:
                    return log
                pytest.fail(f"the agent exited with {self.proc.returncode} before logging {text!r}:\n{log}")
            return None
        return self.backend.wait_for(seen, timeout=timeout, what=repr(text))

    def stop(self, timeout=30) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return self.proc.wait(10)


def channel_env(agent_env, backend, **extra) -> dict:
    """`agent_env` pointed at `backend`, enrolling with its token, shipping its queue quickly."""
    env = {**agent_env, **backend.agent_env}
    env["ZARVO_API_KEY"] = env["ZARVO_ENROLLMENT_TOKEN"]  # before enrollment any key lets it start
    env["POLL_INTERVAL"] = "200ms"
    env.update({k: str(v) for k, v in extra.items()})
    return env


def open_remote_gate(backend, agent) -> None:
    """Has the connected agent fetch its missions now rather than at its first timed sync."""
    backend.wait_for_ws(timeout=30)
    backend.ws_send({"type": "config_updated"})
    agent.wait_for_log("WebSocket: config synced successfully")


# The last lines of a start, with or without an identity: the signal watch begins right after.
STARTED_LINES = (STARTED, "agent register error: ")


def run_until(backend, env, log_dir, needle, timeout=30, name="agent"):
    """Starts the agent against `backend`, waits until its log holds `needle` (or it exits), stops
    it; returns (exit code, log)."""
    agent = ChannelAgent(backend, env, log_dir, name=name)
    try:
        try:
            agent.wait_for_log(needle, timeout=timeout, exited_ok=True)
            # A SIGTERM before the start is over would end the agent at once (-15).
            agent.backend.wait_for(lambda: agent.proc.poll() is not None or any(
                line in agent.log() for line in STARTED_LINES), timeout=timeout, what="the end of the start")
        except TimeoutError:
            pass  # the assertion below shows the log
    finally:
        rc = agent.stop()
    text = agent.log()
    assert needle in text, text
    return rc, text
