"""API key rotation end to end: the backend pushes a new key over the control channel; the agent
presents it on its next handshake and its next upload, and stores it encrypted in agent.key and,
on Linux, in the first writable environment file (here the one under HOME)."""
import os
import pathlib
import pwd
import shutil
import stat
import tempfile

import pytest
from devbackend.client import DevBackend

from e2e_common import error_reports
from e2e_support import REMOTE_MISSIONS, agent_binary, audit_records, channel_env, clean_env, open_remote_gate

NEW_KEY = "zk-rotated-2b7e151628aed2a6abf7158809cf4f3c"


@pytest.fixture
def agent_home():
    """A folder for the agent's HOME and data. As root the agent runs as "nobody": root could
    write the system-wide environment files, which a test must never touch."""
    home = tempfile.mkdtemp(prefix="zarvo-rotation-", dir="/tmp")  # reachable by "nobody"
    user = None
    if os.geteuid() == 0:
        user = "nobody"
        os.chmod(home, 0o755)
        os.chown(home, pwd.getpwnam(user).pw_uid, pwd.getpwnam(user).pw_gid)
    # Its own copy of the program: "nobody" may not reach into the build tree (say, under /root).
    program = os.path.join(home, "zarvo-agent")
    shutil.copy2(agent_binary(), program)
    os.chmod(program, 0o755)
    yield home, user, program
    shutil.rmtree(home, ignore_errors=True)


SYSTEM_ENV_FILES = ("/etc/zarvo-brevanter/agent.env", "/usr/local/etc/zarvo-brevanter/agent.env")


def snapshot(path):
    try:
        return open(path, "rb").read()
    except OSError:
        return None


def owned_by(path, user):
    if user is not None:
        os.chown(path, pwd.getpwnam(user).pw_uid, pwd.getpwnam(user).pw_gid)


def test_rotated_key_is_presented_and_stored(tmp_path, agent_home, channel_agents):
    home, user, program = agent_home
    system_before = [snapshot(f) for f in SYSTEM_ENV_FILES]
    env_dir = os.path.join(home, ".zarvo-brevanter")
    os.mkdir(env_dir)
    env_file = os.path.join(env_dir, "agent.env")
    with open(env_file, "w") as f:
        f.write("# set up by hand\nAPI_KEY=zk-old-key\nTENANT_ID=t-42\n\nnot an entry\nAPI_URL=http://x\n")
    os.chmod(env_file, 0o644)
    for path in (home, env_dir, env_file):
        owned_by(path, user)
    agent_env = clean_env(pathlib.Path(home))
    owned_by(os.path.join(home, "data"), user)

    with DevBackend(tmp_path / "backend", plain=True, config=REMOTE_MISSIONS) as backend:
        agent = channel_agents(backend, channel_env(agent_env, backend), user=user, program=program)
        open_remote_gate(backend, agent)
        (enrolled,) = backend.agents()
        old_key = enrolled["api_key"]
        key_file = os.path.join(home, "data", "agent.key")
        before = open(key_file, "rb").read() if os.path.exists(key_file) else b""
        accepted = len([h for h in backend.ws_handshakes() if h.get("status") == 101])

        backend.add_api_keys(NEW_KEY)
        backend.ws_send({"type": "api_key_rotation", "data": {"api_key": NEW_KEY, "version": 2,
                                                              "expires_at": "2027-01-01T00:00:00Z"}})
        agent.wait_for_log("WebSocket: API key rotated successfully")

        # The connection was closed so that the next handshake presents the new key.
        def new_handshake():
            ok = [h for h in backend.ws_handshakes() if h.get("status") == 101]
            return ok[accepted:] or None
        handshake = backend.wait_for(new_handshake, timeout=30, what="a handshake after the rotation")[0]
        assert handshake["headers"]["X-API-Key"] == NEW_KEY
        assert handshake["headers"]["Authorization"] == "Bearer " + NEW_KEY

        # The next upload (a command's audit record) carries it too.
        backend.wait_for_ws_message("status", count=2, timeout=30)
        uploads_before = len(backend.requests(route="logs"))
        backend.ws_send({"type": "remote_command", "data": {"request_id": "after-rotation", "command": "true"}})
        backend.wait_for(lambda: [r for r in audit_records(backend) if r.get("automation.request_id") == "after-rotation"],
                         timeout=30, what="the audit record sent after the rotation")
        upload = backend.requests(route="logs")[uploads_before:][-1]
        headers = {k.lower(): v for k, v in upload["headers"].items()}
        assert headers["x-api-key"] == NEW_KEY
        assert agent.stop() == 0

        # A later start decrypts agent.key and comes back with the new key, the old one revoked.
        backend.revoke_api_keys(old_key)
        seen = len(backend.ws_handshakes())
        again = channel_agents(backend, channel_env(agent_env, backend), user=user, program=program,
                               name="again")
        handshake = backend.wait_for(lambda: backend.ws_handshakes()[seen:], timeout=30, what="the next start's handshake")[0]
        assert (handshake["status"], handshake["headers"]["X-API-Key"]) == (101, NEW_KEY)
        again.wait_for_log("Agent token loaded and decrypted from " + key_file)
        assert again.stop() == 0

    stored = open(key_file, "rb").read()
    assert stored and stored != before and NEW_KEY.encode() not in stored
    assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600

    text = open(env_file).read()
    lines = text.split("\n")
    assert lines[0] == "# ZARVO Brevanter Agent Configuration"
    assert lines[1].startswith("# Last updated: 20")
    assert lines[2:] == ["", "API_KEY=" + NEW_KEY, "API_URL=http://x", "TENANT_ID=t-42", ""]
    # It holds the key in clear text, so it is tightened to owner-only though it was 0644.
    assert stat.S_IMODE(os.stat(env_file).st_mode) == 0o600
    log = agent.log()
    assert "API Key Rotation: saved new key to " + env_file in log
    assert NEW_KEY not in log and old_key not in log
    assert [snapshot(f) for f in SYSTEM_ENV_FILES] == system_before


def test_a_malformed_key_is_refused_and_the_old_one_stays(tmp_path, agent_home, channel_agents):
    """A key with a line break would add lines to the file the service manager loads and could
    never be sent in a header: it is reported as refused, and nothing changes."""
    home, user, program = agent_home
    system_before = [snapshot(f) for f in SYSTEM_ENV_FILES]
    env_dir = os.path.join(home, ".zarvo-brevanter")
    os.mkdir(env_dir)
    env_file = os.path.join(env_dir, "agent.env")
    env_before = "# set up by hand\nAPI_KEY=zk-old-key\nTENANT_ID=t-42\n"
    with open(env_file, "w") as f:
        f.write(env_before)
    for path in (home, env_dir, env_file):
        owned_by(path, user)
    agent_env = clean_env(pathlib.Path(home))
    owned_by(os.path.join(home, "data"), user)

    with DevBackend(tmp_path / "backend", plain=True) as backend:
        agent = channel_agents(backend, channel_env(agent_env, backend), user=user, program=program)
        backend.wait_for_ws_message("status", timeout=30)
        (enrolled,) = backend.agents()
        key_file = os.path.join(home, "data", "agent.key")
        key_before = open(key_file, "rb").read()
        accepted = len([h for h in backend.ws_handshakes() if h.get("status") == 101])

        hostile = "zk-new\nLD_PRELOAD=/tmp/evil.so\nAPI_URL=http://evil.example"
        backend.ws_send({"type": "api_key_rotation", "data": {"api_key": hostile, "version": 2}})
        backend.ws_send({"type": "heartbeat"})
        log = agent.wait_for_log("WebSocket: unknown message type: heartbeat")
        refusal = ("new API key refused: it must be 8 to 4096 printable ASCII characters without white space")
        assert "WebSocket: API key rotation failed: " + refusal in log
        report = backend.wait_for(lambda: error_reports(backend, "api_key_rotation_failed"), timeout=30,
                                  what="the refusal's error report")[0]
        assert report["report"]["error_message"] == refusal

        # The same connection goes on, with the old key.
        assert len([h for h in backend.ws_handshakes() if h.get("status") == 101]) == accepted
        uploads = len(backend.requests(route="logs"))
        backend.wait_for(lambda: len(backend.requests(route="logs")) > uploads or None, timeout=30,
                         what="an upload after the refusal")
        upload = backend.requests(route="logs")[-1]
        assert {k.lower(): v for k, v in upload["headers"].items()}["x-api-key"] == enrolled["api_key"]
        assert agent.stop() == 0

    assert open(env_file).read() == env_before
    assert open(key_file, "rb").read() == key_before
    assert "LD_PRELOAD" not in agent.log()
    assert [snapshot(f) for f in SYSTEM_ENV_FILES] == system_before
