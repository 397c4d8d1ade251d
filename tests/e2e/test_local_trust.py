"""Local trust on a Linux host, end to end: the agent runs as root, the other side is the
unprivileged user `nobody` (through setpriv), in temporary folders only.

- What the agent writes is its own, whatever the umask it starts with: files 0600, the
  folders it makes 0700, and files an older version left readable are tightened at start with
  one line; `nobody` cannot read the queue.
- In a folder every user can write, a plaintext key and a queue link planted by `nobody` are
  refused: the backend never sees the planted key, the link's target stays as it was, and the
  folder gets one warning.
- Text from the backend cannot forge a line of the plain log."""
import os
import pwd
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest
from devbackend.client import DevBackend

from e2e_common import missions
from e2e_support import agent_binary, channel_env

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root: the agent runs as root, the attacker as nobody")


def nobody():
    entry = pwd.getpwnam("nobody")
    return entry.pw_uid, entry.pw_gid


def as_nobody(*argv, check=True):
    uid, gid = nobody()
    return subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--", *argv],
                          capture_output=True, text=True, check=check, timeout=30)


@pytest.fixture
def shared_tmp():
    """A temporary folder other users can reach (pytest's own folders are root's alone)."""
    path = Path(tempfile.mkdtemp(prefix="zarvo-local-trust-", dir="/tmp"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def mode(path) -> int:
    return stat.S_IMODE(os.lstat(path).st_mode)


def umask_zero_agent(tmp_path) -> str:
    """The agent behind a wrapper that opens the umask fully, as a careless service manager might."""
    wrapper = tmp_path / "agent-umask-000"
    wrapper.write_text(f"#!/bin/sh\numask 000\nexec {agent_binary()} \"$@\"\n")
    wrapper.chmod(0o755)
    return str(wrapper)


def test_files_are_the_agents_own_whatever_the_umask(agent_env, tmp_path, shared_tmp, channel_agents):
    data = shared_tmp / "data"
    data.mkdir(mode=0o755)
    data.chmod(0o755)
    queue = data / "queue.jsonl"
    queue.write_text('{"message":"curl -u admin:secret https://example.test"}\n')  # as an older version left it
    queue.chmod(0o644)
    creds = shared_tmp / "creds" / "agent.id"
    with DevBackend(tmp_path / "backend") as backend:
        env = channel_env(agent_env, backend, ZARVO_QUEUE=str(queue), ZARVO_AGENT_ID_FILE=str(creds),
                          ZARVO_DOCKER_QUEUE=str(shared_tmp / "docker.queue.jsonl"))
        agent = channel_agents(backend, env, program=umask_zero_agent(tmp_path))
        log = agent.wait_for_log("agent registered with id=")
        assert f"INFO: made the agent's files private to their owner (0600): {queue} (was 0644)" in log
        backend.wait_for_events(1, timeout=30)  # the queue was rotated and made anew meanwhile
        assert agent.stop() == 0
    made = [p for p in (queue, data / "queue.jsonl.work", data / "queue.bad.jsonl", creds,
                        creds.parent / "agent.key") if p.exists()]
    assert queue in made and creds in made
    assert {str(p): mode(p) for p in made} == {str(p): 0o600 for p in made}
    assert mode(creds.parent) == 0o700  # folders the agent made
    assert mode(data) == 0o755, "an existing folder keeps the modes its owner gave it"
    read = as_nobody("cat", str(queue), check=False)
    assert read.returncode != 0 and "Permission denied" in read.stderr
    assert "WARNING: folder" not in agent.log()


def test_a_key_and_a_queue_link_planted_by_another_user_are_refused(agent_env, tmp_path, shared_tmp, channel_agents):
    # A stand-in for a root-only file elsewhere (/etc/shadow): 0600 in a 0700 folder.
    secret_dir = shared_tmp / "root-only"
    secret_dir.mkdir(mode=0o700)
    secret = secret_dir / "shadow"
    secret.write_text("root:$6$stand-in:19000:0:99999:7:::\n")
    secret.chmod(0o600)
    data = shared_tmp / "data"
    data.mkdir()
    data.chmod(0o1777)  # a data folder every user can write to
    queue, key = data / "queue.jsonl", data / "agent.key"
    planted_key = "zk-planted-by-nobody-0123456789"
    as_nobody("sh", "-c", f"printf %s {planted_key} > {key}")
    as_nobody("ln", "-s", str(secret), str(queue))
    uid, _ = nobody()
    assert os.lstat(key).st_uid == uid and os.lstat(queue).st_uid == uid

    with DevBackend(tmp_path / "backend") as backend:
        env = channel_env(agent_env, backend, ZARVO_QUEUE=str(queue), ZARVO_AGENT_ID_FILE=str(data / "agent.id"),
                          ZARVO_DOCKER_QUEUE=str(tmp_path / "docker.queue.jsonl"))
        agent = channel_agents(backend, env)
        log = agent.wait_for_log("rotateAllQueues error: ")
        assert f"ERROR: Agent key file not used: open {key}: owned by uid {uid}, not root" in log
        assert "Agent API key loaded from ZARVO_API_KEY environment variable" in log
        assert f"not a regular file (a symbolic link)" in log
        assert log.count(f"WARNING: folder {data} can be written by users other than root") == 1
        assert agent.stop() == 0

        # The backend saw the enrollment token and the issued key, never the planted one.
        seen = [r for r in backend.requests() if planted_key in repr(r)]
        assert seen == []
        assert planted_key not in log
    # Root appended nothing to the link's target, and moved neither.
    assert secret.read_text() == "root:$6$stand-in:19000:0:99999:7:::\n"
    assert os.path.islink(queue) and not (data / "queue.jsonl.work").exists()


def test_backend_text_cannot_forge_a_log_line(agent_env, tmp_path, channel_agents):
    forged = "API Key Rotation: completed successfully"
    with DevBackend(tmp_path / "backend", config=missions(name=f"prod\n{forged}\x1b[2J")) as backend:
        agent = channel_agents(backend, channel_env(agent_env, backend))
        backend.wait_for_ws(timeout=30)
        backend.ws_send({"type": f"hello\r\n{forged}"})
        log = agent.wait_for_log("WebSocket: unknown message type: ")
        log = agent.wait_for_log("  mission: prod")
        assert agent.stop() == 0
    assert f"WebSocket: unknown message type: hello\\r\\n{forged}" in log
    assert f"  mission: prod\\n{forged}\\x1b[2J" in log
    # Every line starts with its time stamp ("YYYY/MM/DD HH:MM:SS "), and no message with the
    # forged text.
    lines = [line for line in log.splitlines() if line]
    assert all(line[:4].isdigit() and line[19] == " " for line in lines), lines
    assert not any(line[20:].startswith(forged) for line in lines)
    assert "\x1b" not in log
