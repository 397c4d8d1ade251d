"""The Windows agent's operator commands under Wine: service install and removal with their
lines and exit codes (the service itself runs in the unit tests' stand-in), status and the
configuration test."""
import json
import re
import shutil
import socket
import subprocess
import time

import pytest

from wine_support import WINE64, agent_exe, clean_env, win_path, wine_prefix


def run(args, env, timeout=60):
    return subprocess.run([WINE64, agent_exe(), *args], env=env, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def test_install_and_remove_service(tmp_path):
    env = clean_env(tmp_path / "data")
    run(["remove-service"], env)  # a leftover of an interrupted run
    r = run(["install-service"], env)
    assert (r.returncode, r.stdout) == (0, "Windows service installed successfully\n"), r.stderr
    r = run(["install-service"], env)
    assert r.returncode == 1
    assert r.stderr.rstrip().endswith("Failed to install Windows service: service ZARVOBrevanter already exists")
    q = subprocess.run([WINE64, "reg", "query", r"HKLM\System\CurrentControlSet\Services\ZARVOBrevanter"], env=env,
                       capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert "ZARVO Trellvox security monitoring agent for Windows" in q.stdout
    assert "LocalSystem" in q.stdout
    r = run(["remove-service"], env)
    assert (r.returncode, r.stdout) == (0, "Windows service removed successfully\n"), r.stderr
    r = run(["remove-service"], env)
    assert r.returncode == 1
    assert r.stderr.rstrip().endswith("Failed to remove Windows service: service ZARVOBrevanter is not installed")


def test_status_and_config_test(tmp_path):
    env = clean_env(tmp_path / "data")
    (tmp_path / "data" / "agent.id").write_text("agent-w1\n")
    (tmp_path / "data" / "agent.key").write_text("zk-0123456789")
    r = run(["status"], env)
    assert r.returncode == 3, r.stderr
    report = json.loads(r.stdout)
    assert report["registration"] == {"status": "registered", "agent_id": "agent-w1", "api_key": "****6789",
                                      "registered": True}
    assert report["resources"]["goroutines"] >= 1

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    env["API_URL"] = f"http://127.0.0.1:{port}/api/v1"
    r = run(["--config-test"], env)
    assert r.returncode == 0, r.stdout
    assert "\u2717 " + env["API_URL"].ljust(40) + ": Head " in r.stdout
    assert r.stdout.endswith("Configuration Test: PASSED \u2713\n")


def test_config_test_creates_no_folder(tmp_path):
    """Run before the service's first start, a folder the check made would carry the rights of
    whoever ran it: a missing folder is reported, and left to the agent to create."""
    env = clean_env(tmp_path / "data")
    fresh = tmp_path / "fresh"
    env["ZARVO_QUEUE"] = win_path(fresh / "queue" / "queue.jsonl")
    env["ZARVO_AGENT_ID_FILE"] = win_path(fresh / "id" / "agent.id")
    env["API_URL"] = "http://127.0.0.1:1/api/v1"
    r = run(["--config-test"], env)
    assert r.returncode == 0, r.stdout
    for folder in ("queue", "id"):
        assert f"\u25cb {win_path(fresh / folder).ljust(30)}: missing; the agent creates it when it starts" in r.stdout
    assert not fresh.exists()
    assert r.stdout.endswith("Configuration Test: PASSED \u2713\n")

    # A folder every user can write is named with who can; the check still passes.
    (fresh / "queue").mkdir(parents=True)
    (fresh / "queue").chmod(0o777)
    r = run(["--config-test"], env)
    assert f"  WARNING: Everyone can write to folder {win_path(fresh / 'queue')}: restrict it" in r.stdout, r.stdout
    assert r.returncode == 0, r.stdout


@pytest.mark.alone
def test_service_mode_writes_the_plain_log_to_its_file(tmp_path):
    """Started by the service manager, the agent has no standard error worth the name: its plain
    log goes to agent.log in the data folder. With no key it says so there and ends."""
    env = clean_env(tmp_path / "data")
    data = wine_prefix() / "drive_c" / "ProgramData" / "ZARVO-Brevanter"
    shutil.rmtree(data, ignore_errors=True)
    run(["remove-service"], env)
    assert run(["install-service"], env).returncode == 0
    try:
        subprocess.run([WINE64, "net", "start", "ZARVOBrevanter"], env=env, capture_output=True, timeout=60,
                       stdin=subprocess.DEVNULL)
        log = data / "agent.log"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and "No agent API key available" not in _text(log):
            time.sleep(0.2)
        text = _text(log)
        assert "ERROR: No agent API key available - see " in text, text
        assert re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", text, re.M), text
    finally:
        subprocess.run([WINE64, "net", "stop", "ZARVOBrevanter"], env=env, capture_output=True, timeout=60,
                       stdin=subprocess.DEVNULL)
        run(["remove-service"], env)
        shutil.rmtree(data, ignore_errors=True)


def _text(path) -> str:
    try:
        return path.read_text(encoding="utf-8", errors="replace")
    except OSError:
        return ""
