"""The command line of the built agent: version, help, and a start without credentials."""
import json
import re

import pytest

from e2e_support import agent_binary, run_agent

PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


@pytest.mark.parametrize("arg", ["--version", "-v"])
def test_version_line(agent_env, arg):
    r = run_agent([arg], agent_env)
    assert r.returncode == 0
    assert r.stdout == "zarvo-brevanter dev (linux/amd64)\n"
    agent_env["ZARVO_AGENT_VERSION"] = "2.0"
    assert run_agent([arg], agent_env).stdout == "zarvo-brevanter 2.0 (linux/amd64)\n"


def test_help_text(agent_env):
    r = run_agent(["--help", "ignored"], agent_env)
    assert r.returncode == 0
    lines = r.stdout.split("\n")
    assert lines[-1] == ""  # the text ends with a newline after line 22
    lines = lines[:-1]
    assert len(lines) == 22
    assert lines[2] == f"Usage: {agent_binary()} [command]"
    assert lines[5] == "  status         Show agent status (JSON output)"
    assert run_agent(["-h"], agent_env).stdout == r.stdout


@pytest.mark.parametrize("args", [[], ["--VERSION"], ["-V"], ["help"], ["Status"]])
def test_start_without_api_key_logs_setup_line_and_exits_zero(agent_env, args):
    r = run_agent(args, agent_env)
    assert r.returncode == 0
    # Standard output holds only the structured start-up entry, once per set-up.
    entries = [json.loads(l) for l in r.stdout.splitlines()]
    assert [e["message"] for e in entries] == ["structured internal log forwarding enabled"] * 2
    errors = [l for l in r.stderr.splitlines() if "No agent API key available" in l]
    assert len(errors) == 1
    assert PREFIX.match(errors[0])
    assert errors[0].endswith(
        "ERROR: No agent API key available - see https://docs.zarvo.io/brevanter/enrollment for setup instructions")


@pytest.mark.parametrize("value,on_stdout", [("1", True), ("true", False), ("1 ", False)])
def test_log_stdout_switch(agent_env, value, on_stdout):
    agent_env["ZARVO_LOG_STDOUT"] = value
    r = run_agent([], agent_env)
    line = "No agent API key available"
    assert (line in r.stdout) == on_stdout
    assert (line in r.stderr) == (not on_stdout)


def test_service_commands_fail_on_linux(agent_env):
    r = run_agent(["install-service"], agent_env)
    assert r.returncode == 1
    assert "Failed to install Windows service: " in r.stderr
    r = run_agent(["remove-service"], agent_env)
    assert r.returncode == 1
    assert "Failed to remove Windows service: " in r.stderr


def test_structured_log_forwarding_at_start(agent_env, tmp_path):
    agent_env["ZARVO_EMIT_SAMPLES"] = "1"
    r = run_agent([], agent_env)
    queue = [json.loads(l) for l in (tmp_path / "data" / "queue.jsonl").read_text().splitlines()]
    assert [q.get("message") for q in queue] == [
        "structured internal log forwarding enabled", "sample.log.event", None, None,
        "structured internal log forwarding enabled"]
    assert queue[2]["dataset"] == "system.metric.sample" and queue[3]["rule.name"] == "Sample Detection"

    for name, value in [("ZARVO_LOG_PRETTY", "1"), ("ZARVO_FORWARD_INTERNAL_LOGS", "0")]:
        env = dict(agent_env, **{name: value})
        env.pop("ZARVO_EMIT_SAMPLES")
        (tmp_path / "data" / "queue.jsonl").unlink(missing_ok=True)
        r = run_agent([], env)
        assert not (tmp_path / "data" / "queue.jsonl").exists()
        if name == "ZARVO_LOG_PRETTY":
            assert r.stdout == ""
        else:
            assert r.stdout.count("structured internal log forwarding disabled by env") == 2
