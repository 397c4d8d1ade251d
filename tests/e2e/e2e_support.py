"""Helpers for end-to-end tests: the built agent binary, a clean environment, running it."""
import os
import pathlib
import pwd
import signal
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "dev-backend"))


def agent_binary() -> str:
    path = os.environ.get("ZARVO_AGENT_BINARY") or str(ROOT / "build" / "zarvo-agent")
    if not os.path.exists(path):
        pytest.fail(f"agent binary {path} is missing: build it first (make build)")
    return path


# Variables that would leak the caller's setup into the agent under test.
_AGENT_VARS_PREFIXES = ("ZARVO_", "API_URL", "AGENT_TOKEN", "API_KEY", "TRELLVOX_", "BATCH_SIZE",
                        "POLL_INTERVAL", "METRICS_INTERVAL", "TENANT_ID", "OPENSEARCH_URL")


def clean_env(tmp_path):
    """An environment with none of the agent's variables set, and its data under tmp_path/data."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(_AGENT_VARS_PREFIXES)}
    data = tmp_path / "data"
    data.mkdir(exist_ok=True)
    env["ZARVO_QUEUE"] = str(data / "queue.jsonl")
    env["ZARVO_DOCKER_QUEUE"] = str(data / "docker.queue.jsonl")
    env["ZARVO_AGENT_ID_FILE"] = str(data / "agent.id")
    env["ZARVO_DATA_DIR"] = str(data)
    env["HOME"] = str(tmp_path)
    return env


def run_agent(args, env, timeout=30):
    return subprocess.run([agent_binary(), *args], env=env, capture_output=True, text=True, timeout=timeout)


def log_has(path, text) -> bool:
    return text in pathlib.Path(path).read_text(errors="replace")


# A mission that opens the remote-command gate (and so also makes the agent ship its queue).
REMOTE_MISSIONS = {"missions": [{"name": "Remote", "config": {"log_sources": {"Remote Commands": {"enabled": True}}}}]}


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

    def wait_for_log(self, text, timeout=20, count=1) -> str:
        return self.backend.wait_for(lambda: self.log().count(text) >= count, timeout=timeout, what=repr(text))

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


def audit_records(backend, action=None) -> list:
    return [e for e in backend.events() if e.get("dataset") == "automation" or e.get("event.dataset") == "automation"
            if action is None or e.get("event.action") == action]
