"""Host collectors driven by missions: the shell history collector starts when a mission enables
"shell_commands", its lines reach the backend as records, and a mission change stops it."""
import signal
import subprocess
import time

from devbackend.client import DevBackend

from e2e_support import agent_binary

STARTED = "\u2713 Shell activity collector started (enabled by mission config)"
STOPPED = "\u2717 Shell activity collector stopped (disabled by mission config)"


def missions(history, shell_enabled):
    sources = {"eventlog": {"enabled": True}}
    sources["shell_commands"] = {"enabled": shell_enabled, "paths": [str(history)]}
    return {"missions": [{"name": "Host", "config": {"log_sources": sources}}]}


def shell_records(backend):
    return [e for e in backend.events() if e.get("event.dataset") == "shell_commands"]


def test_shell_history_follows_missions(agent_env, tmp_path):
    history = tmp_path / "history"
    history.write_text("old command never reported\n")
    with DevBackend(tmp_path / "backend", config=missions(history, True)) as backend:
        env = {**agent_env, **backend.agent_env}
        env["ZARVO_API_KEY"] = env["ZARVO_ENROLLMENT_TOKEN"]
        env["POLL_INTERVAL"] = "200ms"
        env["ZARVO_CONFIG_SYNC_INTERVAL"] = "1s"
        log_path = tmp_path / "agent.log"
        log = open(log_path, "w")
        proc = subprocess.Popen([agent_binary()], env=env, stdout=subprocess.DEVNULL, stderr=log, text=True)
        try:
            # The first configuration sync comes 10 s after start.
            backend.wait_for(lambda: STARTED in log_path.read_text(), timeout=30)
            time.sleep(2.5)  # the collector's first tick only takes the files' positions
            with open(history, "a") as f:
                f.write("ls -la /tmp\n  \nsudo   systemctl restart nginx  \n")
            backend.wait_for(lambda: len(shell_records(backend)) >= 2, timeout=20)

            backend.set_config(missions(history, False))
            backend.wait_for(lambda: STOPPED in log_path.read_text(), timeout=20)
            with open(history, "a") as f:
                f.write("written after the stop\n")
            time.sleep(3)  # more than one tick of a collector that would still run
        finally:
            proc.send_signal(signal.SIGTERM)
            rc = proc.wait(timeout=30)
            log.close()
        text = log_path.read_text()
        assert rc == 0, text
        assert "shellCollector: tailing 1 history file(s): " + str(history) in text
        records = shell_records(backend)
        assert [r["process.command_line"] for r in records] == ["ls -la /tmp", "sudo   systemctl restart nginx"]
        assert all(r["message"] == r["process.command_line"] for r in records)
        assert records[0]["log.file.path"] == str(history)
        assert records[0]["host.os.family"] == "linux"
        assert records[0]["event.kind"] == "event" and records[0]["event.type"] == "start"
        assert text.count(STARTED) == 1


def test_docker_collectors_ship_events_and_container_logs(agent_env, tmp_path):
    import json
    import os
    from e2e_support import ROOT

    scenario = tmp_path / "docker-scenario.json"
    scenario.write_text(json.dumps({
        "events": [{"lines": [json.dumps({"status": "start", "id": "c0ffee000001", "Type": "container",
                                          "Action": "start", "Actor": {"ID": "c0ffee000001",
                                                                       "Attributes": {"name": "web"}},
                                          "time": 1700000000})], "end": "hang"}],
        "containers": {"c0ffee000001": {"name": "web", "logs": ["2026-01-02T03:04:05.123456789Z hello"],
                                        "follow": ["2026-01-02T03:04:06.000000000Z live"]}},
    }))
    config = {"missions": [{"name": "Containers", "config": {"log_sources": {"Docker Events": {"enabled": True}}}}]}
    with DevBackend(tmp_path / "backend", config=config) as backend:
        env = {**agent_env, **backend.agent_env}
        env["ZARVO_API_KEY"] = env["ZARVO_ENROLLMENT_TOKEN"]
        env["POLL_INTERVAL"] = "200ms"
        env["ZARVO_ENABLE_DOCKER_LOGS"] = "1"
        env["TENANT_ID"] = "tenant-7"
        env["PATH"] = str(ROOT / "tests" / "fake_docker") + os.pathsep + env.get("PATH", "")
        env["FAKE_DOCKER_SCENARIO"] = str(scenario)
        env["FAKE_DOCKER_LOG"] = str(tmp_path / "docker-calls.jsonl")
        log_path = tmp_path / "agent.log"
        log = open(log_path, "w")
        proc = subprocess.Popen([agent_binary()], env=env, stdout=subprocess.DEVNULL, stderr=log, text=True)

        def datasets():
            return [e.get("dataset") for e in backend.events()]
        try:
            backend.wait_for(lambda: "container.log" in datasets() and "docker.event" in datasets(), timeout=40)
        finally:
            proc.send_signal(signal.SIGTERM)
            rc = proc.wait(timeout=30)
            log.close()
        text = log_path.read_text()
        assert rc == 0, text
        assert "\u2713 Docker collectors started (enabled by mission config)" in text
        events = [e for e in backend.events() if e.get("dataset") == "docker.event"]
        assert events[0]["container.name"] == "web" and events[0]["tenant_id"] == "tenant-7"
        logs = [e for e in backend.events() if e.get("dataset") == "container.log"]
        assert any(e["message"] == "hello" and e["@timestamp"] == "2026-01-02T03:04:05Z" for e in logs)
        # No client outlived the agent.
        assert subprocess.run(["pgrep", "-f", str(ROOT / "tests" / "fake_docker")], capture_output=True).returncode == 1
