"""The operator commands of the built agent: the status report and the configuration test."""
import json
import os
import re
import socket

import pytest

from e2e_support import run_agent

SECTIONS = ["timestamp", "agent_version", "uptime", "status", "files", "resources", "registration", "heartbeat",
            "missions", "data_statistics", "queue", "connectivity", "errors", "host_policy"]
ZERO_TIME = "0001-01-01T00:00:00Z"


def data_dir(env):
    return os.path.dirname(env["ZARVO_AGENT_ID_FILE"])


def write(env, name, content):
    mode = "wb" if isinstance(content, bytes) else "w"
    with open(os.path.join(data_dir(env), name), mode) as f:
        f.write(content)


@pytest.fixture
def silent_backend():
    """A listening socket on 127.0.0.1 that records whether anything connected."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    s.setblocking(False)
    yield f"http://127.0.0.1:{s.getsockname()[1]}/api/v1", s
    s.close()


def contacted(sock):
    try:
        sock.accept()[0].close()
        return True
    except BlockingIOError:
        return False


@pytest.mark.parametrize("case", [
    dict(name="nothing stored", files={}, agent_id=None, api_key="****"),
    dict(name="identifier and a ten-character key", files={"agent.id": "  agent-7\n", "agent.key": "zk-1234567\n"},
         agent_id="agent-7", api_key="****4567"),
    dict(name="three-character key", files={"agent.key": " abc "}, agent_id=None, api_key="****"),
    dict(name="garbage key file", files={"agent.id": "a1", "agent.key": b"\xff\xfe\x00\x01garbage\xc3"},
         agent_id="a1", api_key=None),
    dict(name="identifier path is a folder", files={"agent.id/": None}, agent_id=None, api_key="****"),
], ids=lambda c: c["name"])
def test_status_report(agent_env, silent_backend, case):
    url, sock = silent_backend
    agent_env["API_URL"] = url
    agent_env["TZ"] = "UTC"
    for name, content in case["files"].items():
        if name.endswith("/"):
            os.makedirs(os.path.join(data_dir(agent_env), name))
        else:
            write(agent_env, name, content)
    r = run_agent(["status", "--ignored"], agent_env)
    assert r.returncode == 3, r.stderr
    report = json.loads(r.stdout)
    assert list(report) == SECTIONS
    # Two-space indentation, one line feed after the document.
    assert r.stdout.replace("\\ufffd", "\ufffd") == json.dumps(report, indent=2, ensure_ascii=False) + "\n"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", report["timestamp"])
    assert report["agent_version"] == "v0.1.0"
    assert report["uptime"] == "N/A (status command)"
    assert report["status"] == "unknown"
    assert report["files"] == {"status": "ok", "files": {"agent.id": case["agent_id"] or ""}}
    assert report["resources"]["status"] == "ok" and report["resources"]["goroutines"] >= 1
    reg = report["registration"]
    assert reg["status"] == "registered"
    assert reg["registered"] == (case["agent_id"] is not None)
    assert ("agent_id" in reg) == (case["agent_id"] is not None)
    if case["api_key"] is not None:
        assert reg["api_key"] == case["api_key"]
    assert reg["api_key"].startswith("****")
    assert report["heartbeat"] == {"status": "unknown", "last_heartbeat": ZERO_TIME, "last_hour_success_rate": 0,
                                   "avg_response_time_ms": 0}
    assert list(report["connectivity"]) == ["status", "backend", "backend_latency_ms", "opensearch", "websocket",
                                            "last_connected"]
    assert report["connectivity"]["last_connected"] == ZERO_TIME
    assert report["errors"] == {"status": "ok", "errors_last_hour": 0}
    # No policy file: the built-in defaults, in force.
    assert report["host_policy"]["status"] == "defaults"
    assert (report["host_policy"]["remote_commands"], report["host_policy"]["max_concurrent_commands"]) == (True, 8)
    assert not contacted(sock), "the status command never contacts the backend"


def test_status_version_and_local_offset(agent_env):
    agent_env["ZARVO_VERSION"] = "v9.9.9"
    agent_env["TZ"] = "Asia/Kolkata"
    report = json.loads(run_agent(["status"], agent_env).stdout)
    assert report["agent_version"] == "v9.9.9"
    assert report["timestamp"].endswith("+05:30")


def refused_url():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}/api/v1"


def test_config_test_exit_codes(agent_env, tmp_path):
    # A refused backend is shown with its error and does not fail the verdict.
    url = refused_url()
    agent_env["API_URL"] = url
    agent_env["ZARVO_API_KEY"] = "zk-abcdefgh"
    r = run_agent(["--config-test"], agent_env)
    assert r.returncode == 0, r.stdout
    lines = r.stdout.split("\n")
    assert lines[2] == "\u2713 API_URL             : " + url
    assert lines[3] == "\u2713 Agent API Key       : set (11 characters)"
    assert "abcdefgh" not in r.stdout
    assert lines[12].startswith("\u2717 " + url.ljust(40) + ": Head ")
    assert lines[-2] == "Configuration Test: PASSED \u2713"

    blocker = tmp_path / "blocker"
    blocker.write_text("x")
    agent_env["ZARVO_QUEUE"] = str(blocker / "queue.jsonl")
    r = run_agent(["--config-test"], agent_env)
    assert r.returncode == 1
    assert "\u2717 " + str(blocker).ljust(30) + ": " in r.stdout
    assert r.stdout.endswith("Configuration Test: FAILED \u2717\n")
