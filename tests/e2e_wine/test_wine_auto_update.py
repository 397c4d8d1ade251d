"""Auto-update on the Windows agent: it runs from a copy of its .exe in a temp folder; the backend
publishes a file with its SHA-256 and pushes "auto_update". A refused update leaves the copy's
bytes untouched. A good one moves the running program aside, installs the new file, keeps a
.backup, reports "success", and then, as a console program that cannot replace itself in place,
reports the restart's failure and goes on running the old code."""
import hashlib
import shutil

import pytest
from devbackend.client import DevBackend

from e2e_common import error_reports, sign_update, update_signing_key, update_statuses
from wine_support import agent_exe, backend_env, clean_env, win_path

VERSION = "9.1.0"


def installed_copy(tmp_path):
    program = tmp_path / "bin" / "zarvo-brevanter.exe"
    program.parent.mkdir()
    shutil.copy2(agent_exe(), program)
    return program


@pytest.mark.parametrize("case", ["checksum", "missing"])
def test_refused_update_leaves_the_program_untouched(agents, tmp_path, case):
    program = installed_copy(tmp_path)
    original = program.read_bytes()
    with DevBackend(tmp_path / "backend", plain=True) as backend:
        published = backend.put_file("zarvo-brevanter-" + VERSION, original + b"\0new build")
        update = {"version": VERSION, "download_url": published["url"], "sha256": published["sha256"]}
        if case == "checksum":
            update["sha256"] = hashlib.sha256(b"something else").hexdigest()
            expected = "checksum verification failed: checksum mismatch: expected " + update["sha256"]
        else:
            update["download_url"] = published["url"] + "-absent"
            expected = "download failed: download failed with status 404"
        run = agents.start(backend_env(clean_env(tmp_path / "data"), backend), program=program)
        backend.wait_for_ws(timeout=60)
        backend.ws_send({"type": "auto_update", "data": update})
        (started, failed) = update_statuses(backend, 2)
        assert started == ("in_progress", VERSION, "Download and installation started")
        assert failed[:2] == ("failed", VERSION)
        assert failed[2].startswith(expected), failed[2]
        assert run.stop() == 0, run.log()
    assert program.read_bytes() == original
    assert sorted(p.name for p in program.parent.iterdir()) == ["zarvo-brevanter.exe"]


def test_update_is_installed_and_the_restart_reports_failure(agents, tmp_path):
    program = installed_copy(tmp_path)
    original = program.read_bytes()
    new_build = original + b"\0new build"
    with DevBackend(tmp_path / "backend", plain=True) as backend:
        published = backend.put_file("zarvo-brevanter-" + VERSION, new_build)
        run = agents.start(backend_env(clean_env(tmp_path / "data"), backend), program=program)
        backend.wait_for_ws_message("status", timeout=60)
        backend.ws_send({"type": "auto_update", "data": {
            "version": VERSION, "download_url": published["url"], "sha256": published["sha256"]}})
        statuses = update_statuses(backend, 3, timeout=90)
        assert statuses[:2] == [("in_progress", VERSION, "Download and installation started"),
                                ("success", VERSION, "Agent will restart now")]
        assert statuses[2][:2] == ("failed", VERSION)
        assert "not supported" in statuses[2][2], statuses[2]
        reports = backend.wait_for(lambda: error_reports(backend, "auto_update_failed"), timeout=60,
                                   what="the update failure report")
        assert reports[0]["report"]["error_message"] == statuses[2][2]
        # The old code goes on: the channel still answers.
        backend.ws_send({"type": "heartbeat"})
        text = run.wait_for_log("WebSocket: unknown message type: heartbeat")
        assert run.proc.poll() is None
        assert run.stop() == 0, run.log()
    assert program.read_bytes() == new_build
    assert (tmp_path / "bin" / "zarvo-brevanter.exe.backup").read_bytes() == original
    assert "Auto-Update: checksum verified" in text
    assert "Auto-Update: restart failed, manual restart required: " in text


def test_signed_update_is_checked_with_bcrypt(agents, tmp_path):
    """ZARVO_UPDATE_PUBLIC_KEY on Windows: the signature is checked by BCrypt before anything is
    fetched; a command signed by another key is refused, one signed by the key is installed."""
    private, public = update_signing_key(tmp_path / "keys")
    other, _ = update_signing_key(tmp_path / "other-keys")
    program = installed_copy(tmp_path)
    original = program.read_bytes()
    new_build = original + b"\0signed build"
    with DevBackend(tmp_path / "backend", plain=True) as backend:
        published = backend.put_file("zarvo-brevanter-" + VERSION, new_build)
        env = backend_env(clean_env(tmp_path / "data"), backend)
        env["ZARVO_UPDATE_PUBLIC_KEY"] = win_path(public)
        run = agents.start(env, program=program)
        backend.wait_for_ws_message("status", timeout=60)
        update = {"version": VERSION, "download_url": published["url"], "sha256": published["sha256"]}
        backend.ws_send({"type": "auto_update", "data": {**update, "signature": sign_update(other, VERSION, update["sha256"])}})
        assert update_statuses(backend, 2)[1] == (
            "failed", VERSION, "update refused: the signature does not match the update public key")
        assert not [r for r in backend.requests() if "/files/" in r["path"]]
        backend.ws_send({"type": "auto_update", "data": {**update, "signature": sign_update(private, VERSION, update["sha256"])}})
        statuses = update_statuses(backend, 5, timeout=90)
        assert statuses[2:4] == [("in_progress", VERSION, "Download and installation started"),
                                 ("success", VERSION, "Agent will restart now")]
        assert run.stop() == 0, run.log()
    assert program.read_bytes() == new_build
    assert "INFO: Auto-Update: updates must be signed by the key in " + win_path(public) in run.log()
