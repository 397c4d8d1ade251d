"""API key rotation on the Windows agent: the backend pushes a new key over the control channel;
the agent presents it on its next handshake and stores it encrypted in agent.key, so that a later
start comes back with it. No service manager reads an environment file on Windows, so none is
written.

The Linux candidates are root-relative paths ("/etc/zarvo-brevanter/agent.env"), which Windows
would resolve on the drive of the working folder: the agent runs in a folder on the prefix's drive
C:, never on Z: (the Unix root), so that even a build that wrote one could not touch the host's
/etc."""
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest
from devbackend.client import DevBackend

from e2e_common import accepted_handshakes
from wine_support import WINE64, agent_exe, backend_env, clean_env, wine_prefix, win_path

NEW_KEY = "zk-rotated-wine-6bc1bee22e409f96e93d7e117393172a"
HOST_ENV_FILES = ("/etc/zarvo-brevanter/agent.env", "/usr/local/etc/zarvo-brevanter/agent.env")


def snapshot(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


@pytest.fixture
def drive_c_folder():
    """A working folder on drive C: of the prefix, checked to be seen as C: by Windows programs;
    its environment file folder is removed afterwards."""
    drive_c = wine_prefix() / "drive_c"
    folder = tempfile.mkdtemp(prefix="zarvo-rotation-", dir=drive_c)
    child = pathlib.Path(agent_exe()).parent / "zarvo_test_child.exe"
    seen = subprocess.run([WINE64, str(child), "cwd"], cwd=folder,
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
                          env={**os.environ, "WINEDEBUG": "-all"}).stdout
    if not seen.upper().startswith("C:\\"):
        pytest.fail(f"a program started in {folder} sees its folder as {seen!r}, not on C:")
    yield folder
    shutil.rmtree(folder, ignore_errors=True)
    shutil.rmtree(drive_c / "etc" / "zarvo-brevanter", ignore_errors=True)


def test_rotated_key_is_presented_and_stored(agents, tmp_path, drive_c_folder):
    host_before = [snapshot(f) for f in HOST_ENV_FILES]
    data = tmp_path / "data"
    key_file = data / "agent.key"
    env_file = wine_prefix() / "drive_c" / "etc" / "zarvo-brevanter" / "agent.env"
    with DevBackend(tmp_path / "backend", plain=True) as backend:
        env = backend_env(clean_env(data), backend)
        run = agents.start(env, cwd=drive_c_folder)
        backend.wait_for_ws_message("status", timeout=60)
        (enrolled,) = backend.agents()
        old_key = enrolled["api_key"]
        before = key_file.read_bytes()
        accepted = len(accepted_handshakes(backend))

        backend.add_api_keys(NEW_KEY)
        backend.ws_send({"type": "api_key_rotation", "data": {"api_key": NEW_KEY, "version": 2,
                                                              "expires_at": "2027-01-01T00:00:00Z"}})
        run.wait_for_log("WebSocket: API key rotated successfully", timeout=60)
        # The connection was closed so that the next handshake presents the new key.
        handshake = run.wait_until(lambda: accepted_handshakes(backend)[accepted:], timeout=60,
                                   what="a handshake after the rotation")[0]
        assert handshake["headers"]["X-API-Key"] == NEW_KEY
        assert handshake["headers"]["Authorization"] == "Bearer " + NEW_KEY
        assert run.stop() == 0, run.log()
        log = run.log()

        # A later start decrypts agent.key and comes back with the new key, the old one revoked.
        backend.revoke_api_keys(old_key)
        seen = len(backend.ws_handshakes())
        again = agents.start(env, "again", cwd=drive_c_folder)
        handshake = again.wait_until(lambda: backend.ws_handshakes()[seen:], timeout=60,
                                     what="the next start's handshake")[0]
        assert (handshake["status"], handshake["headers"]["X-API-Key"]) == (101, NEW_KEY)
        again.wait_for_log("Agent token loaded and decrypted from " + win_path(key_file))
        assert again.stop() == 0, again.log()

    stored = key_file.read_bytes()
    assert stored and stored != before and NEW_KEY.encode() not in stored
    assert "API Key Rotation: encrypted key saved to " + win_path(key_file) in log
    assert "saved new key to" not in log and "failed to save" not in log
    assert not env_file.parent.exists()
    assert NEW_KEY not in log and old_key not in log
    assert [snapshot(f) for f in HOST_ENV_FILES] == host_before
