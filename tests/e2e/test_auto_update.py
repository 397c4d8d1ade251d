"""Auto-update end to end on Linux: the agent runs from a copy of its binary in a temp folder; the
backend publishes a file with its SHA-256 and pushes "auto_update". A bad update leaves the copy's
bytes untouched and reports "failed"; a good one replaces the copy, reports "in_progress" then
"success", and the agent execs the new program, which connects again."""
import hashlib
import os
import shutil
import stat

import pytest
from devbackend.client import DevBackend

from e2e_common import error_reports, sign_update, update_signing_key
from e2e_common import update_statuses as statuses
from e2e_support import agent_binary, channel_env

VERSION = "9.1.0"


def installed_copy(tmp_path):
    program = tmp_path / "bin" / "zarvo-brevanter"
    program.parent.mkdir()
    shutil.copy2(agent_binary(), program)
    return program


def update_env(agent_env, backend, tmp_path):
    # No systemctl on the agent's PATH: the restart is the exec-style one, not the host's service.
    empty = tmp_path / "empty-path"
    empty.mkdir()
    # A temp folder of the test's own, to see that the download folder goes with the update.
    (tmp_path / "tmp").mkdir()
    return channel_env(agent_env, backend, PATH=str(empty), TMPDIR=str(tmp_path / "tmp"))


@pytest.mark.parametrize("case", ["checksum", "version", "missing"])
def test_refused_update_leaves_the_program_untouched(agent_env, tmp_path, channel_agents, case):
    program = installed_copy(tmp_path)
    original = program.read_bytes()
    with DevBackend(tmp_path / "backend") as backend:
        published = backend.put_file("zarvo-brevanter-" + VERSION, original + b"\0new build")
        update = {"version": VERSION, "download_url": published["url"], "sha256": published["sha256"]}
        expected = None
        if case == "checksum":
            update["sha256"] = hashlib.sha256(b"something else").hexdigest()
            expected = "checksum verification failed: checksum mismatch: expected " + update["sha256"]
        elif case == "version":
            update["version"] = "../../bin/zarvo-brevanter"
            expected = "missing required update fields"
        else:
            update["download_url"] = published["url"] + "-absent"
            expected = "download failed: download failed with status 404"
        agent = channel_agents(backend, update_env(agent_env, backend, tmp_path), program=str(program))
        backend.wait_for_ws(timeout=30)
        backend.ws_send({"type": "auto_update", "data": update})
        (started, failed) = statuses(backend, 2)
        assert started == ("in_progress", update["version"], "Download and installation started")
        assert failed[:2] == ("failed", update["version"])
        assert failed[2].startswith(expected), failed[2]
        assert agent.proc.poll() is None
        assert agent.stop() == 0
    assert program.read_bytes() == original
    assert not (tmp_path / "bin" / "zarvo-brevanter.backup").exists()
    assert list((tmp_path / "tmp").iterdir()) == []  # the private download folder is gone


def test_update_replaces_the_program_and_the_agent_comes_back(agent_env, tmp_path, channel_agents):
    program = installed_copy(tmp_path)
    original = program.read_bytes()
    # The same agent with a few bytes more: runs alike, and shows which file is installed.
    new_build = original + b"\0new build"
    with DevBackend(tmp_path / "backend") as backend:
        published = backend.put_file("zarvo-brevanter-" + VERSION, new_build)
        agent = channel_agents(backend, update_env(agent_env, backend, tmp_path), program=str(program))
        backend.wait_for_ws_message("status", timeout=30)
        pid = agent.proc.pid
        backend.ws_send({"type": "auto_update", "data": {
            "version": VERSION, "download_url": published["url"], "sha256": published["sha256"]}})
        assert statuses(backend, 2) == [("in_progress", VERSION, "Download and installation started"),
                                        ("success", VERSION, "Agent will restart now")]
        # The exec-style restart keeps the process and starts the program afresh: a second
        # "status" on a new connection.
        backend.wait_for_ws_message("status", count=2, timeout=30)
        agent.wait_for_log("WebSocket: connected successfully", count=2)
        assert agent.proc.poll() is None and agent.proc.pid == pid
        assert program.read_bytes() == new_build
        assert stat.S_IMODE(os.stat(program).st_mode) == 0o755
        assert (tmp_path / "bin" / "zarvo-brevanter.backup").read_bytes() == original
        assert list((tmp_path / "tmp").iterdir()) == []
        assert agent.stop() == 0
    log = agent.log()
    assert "Auto-Update: checksum verified" in log
    assert "Auto-Update: attempting exec restart..." in log


def socket_inodes(pid) -> set:
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def tcp_states(pid) -> dict:
    """inode -> TCP state (hex, "01" ESTABLISHED, "08" CLOSE_WAIT) of the process's TCP sockets."""
    states = {}
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                states[cols[9]] = cols[3]
    return {inode: states[inode] for inode in socket_inodes(pid) if inode in states}


def test_updates_leave_one_control_connection_and_no_stale_socket(agent_env, tmp_path, channel_agents):
    """The exec-style restart starts the new program with none of the old one's sockets: the
    backend sees one control connection, and nothing of the old process lingers half-closed."""
    program = installed_copy(tmp_path)
    original = program.read_bytes()
    with DevBackend(tmp_path / "backend") as backend:
        agent = channel_agents(backend, update_env(agent_env, backend, tmp_path), program=str(program))
        backend.wait_for_ws_message("status", timeout=30)
        (enrolled,) = backend.agents()
        for n, version in enumerate(("9.1.0", "9.2.0"), start=1):
            build = original + b"\0build " + version.encode()
            published = backend.put_file("zarvo-brevanter-" + version, build)
            before = socket_inodes(agent.proc.pid)
            backend.ws_send({"type": "auto_update", "data": {
                "version": version, "download_url": published["url"], "sha256": published["sha256"]}})
            backend.wait_for_ws_message("status", count=n + 1, timeout=30)
            agent.wait_for_log("WebSocket: connected successfully", count=n + 1)
            assert program.read_bytes() == build
            # The old process's connections went with it: the backend sees them end.
            backend.wait_for(lambda: len(backend.ws_connections(enrolled["id"])) == 1 or None, timeout=15,
                             what="a single control connection")
            assert not before & socket_inodes(agent.proc.pid)
            assert "08" not in tcp_states(agent.proc.pid).values()
        assert len(backend.ws_connections(enrolled["id"])) == 1
        assert agent.stop() == 0


def test_signed_updates_need_a_good_signature_and_a_newer_version(agent_env, tmp_path, channel_agents):
    """With ZARVO_UPDATE_PUBLIC_KEY set, an update without the key's signature, or older than the
    running agent, fails before anything is fetched; a signed one installs."""
    private, public = update_signing_key(tmp_path / "keys")
    other, _ = update_signing_key(tmp_path / "other-keys")
    program = installed_copy(tmp_path)
    original = program.read_bytes()
    with DevBackend(tmp_path / "backend") as backend:
        env = update_env(agent_env, backend, tmp_path)
        env["ZARVO_UPDATE_PUBLIC_KEY"] = str(public)
        agent = channel_agents(backend, env, program=str(program))
        backend.wait_for_ws_message("status", timeout=30)
        new_build = original + b"\0signed build"
        published = backend.put_file("zarvo-brevanter-" + VERSION, new_build)
        sha = published["sha256"]
        refused = "update refused: "
        cases = [
            ({}, refused + "the command carries no signature, and updates must be signed"),
            ({"signature": sign_update(other, VERSION, sha)}, refused + "the signature does not match the update public key"),
            ({"signature": sign_update(private, "9.9.9", sha)}, refused + "the signature does not match the update public key"),
            ({"version": "0.0.1", "signature": sign_update(private, "0.0.1", sha)},
             refused + "version 0.0.1 is older than the running v0.4.1 (a downgrade needs \"rollback\": true)"),
        ]
        for n, (extra, error) in enumerate(cases):
            backend.ws_send({"type": "auto_update", "data": {
                "version": VERSION, "download_url": published["url"], "sha256": sha, **extra}})
            failed = statuses(backend, 2 * (n + 1))[-1]
            assert failed[0] == "failed" and failed[2] == error, failed
        assert not [r for r in backend.requests() if "/files/" in r["path"]]
        backend.wait_for(lambda: error_reports(backend, "auto_update_failed"), timeout=30, what="the refusal's report")
        assert program.read_bytes() == original

        backend.ws_send({"type": "auto_update", "data": {
            "version": VERSION, "download_url": published["url"], "sha256": sha,
            "signature": sign_update(private, VERSION, sha)}})
        assert statuses(backend, 2 * len(cases) + 2)[-1] == ("success", VERSION, "Agent will restart now")
        agent.wait_for_log("WebSocket: connected successfully", count=2)
        assert program.read_bytes() == new_build
        assert agent.stop() == 0
    log = agent.log()
    assert "INFO: Auto-Update: updates must be signed by the key in " + str(public) in log
    assert "ZARVO_UPDATE_PUBLIC_KEY is not set" not in log


def test_unsigned_updates_are_warned_about_and_downloads_are_capped(agent_env, tmp_path, channel_agents):
    program = installed_copy(tmp_path)
    original = program.read_bytes()
    with DevBackend(tmp_path / "backend") as backend:
        env = update_env(agent_env, backend, tmp_path)
        env["ZARVO_UPDATE_MAX_BYTES"] = "4096"
        agent = channel_agents(backend, env, program=str(program))
        backend.wait_for_ws_message("status", timeout=30)
        published = backend.put_file("zarvo-brevanter-" + VERSION, original + b"\0new build")
        backend.ws_send({"type": "auto_update", "data": {
            "version": VERSION, "download_url": published["url"], "sha256": published["sha256"]}})
        assert statuses(backend, 2)[1] == (
            "failed", VERSION, f'download failed: Get "{published["url"]}": response body larger than 4096 bytes')
        # A plain-http URL on another host than the backend's is refused before it is asked.
        mirror = "http://localhost:1/zarvo-brevanter"
        backend.ws_send({"type": "auto_update", "data": {"version": VERSION, "download_url": mirror,
                                                         "sha256": published["sha256"]}})
        assert statuses(backend, 4)[3] == (
            "failed", VERSION, "update refused: the download URL is not on the backend's host and not https: " + mirror)
        assert agent.stop() == 0
    assert program.read_bytes() == original
    assert list((tmp_path / "tmp").iterdir()) == []
    assert agent.log().count("WARNING: Auto-Update: ZARVO_UPDATE_PUBLIC_KEY is not set: updates are accepted "
                             "unsigned, checked by their SHA-256 digest only") == 1
