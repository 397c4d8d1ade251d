"""The system inventory report of the built agent against the development backend: the first
send 5 s after the tasks start, with the host's tools replaced by small fake programs first on
the search path."""
import os
import stat

from devbackend.client import DevBackend

from e2e_support import channel_env, run_until

PS = """USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND
alice 4242 12.5 0.5 1 1 ? S 09:00 0:01 /usr/bin/python3 /home/alice/bin/sync.py
bob x 1.0 0.1 1 1 ? S 09:00 0:01 /bin/bad-pid
"""
# Truncated mid-line and garbage: only the whole tcp line is kept.
NETSTAT = """tcp 0 0 10.0.0.5:22 10.0.0.9:50000 ESTABLISHED
\x01\x02garbage
udp 0 0"""


def fake_program(folder, name, output):
    path = folder / name
    (folder / f"{name}.out").write_text(output)
    path.write_text(f"#!/bin/sh\ncat '{folder / (name + '.out')}'\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


def test_inventory_document_reaches_the_backend(agent_env, tmp_path):
    tools = tmp_path / "tools"
    tools.mkdir()
    fake_program(tools, "ps", PS)
    fake_program(tools, "netstat", NETSTAT)
    with DevBackend(tmp_path / "backend") as backend:
        env = channel_env(agent_env, backend)
        env["PATH"] = f"{tools}:{os.environ['PATH']}"
        env["TENANT_ID"] = "tenant-7"
        # The success line is a debug line; the agent is stopped once it is logged.
        env["ZARVO_DEBUG"] = "1"
        _, text = run_until(backend, env, tmp_path, "System inventory sent successfully for agent", timeout=40)
        docs = backend.inventory()
        assert len(docs) == 1, text
        (agent,) = backend.agents()
        doc = docs[0]["document"]
        assert docs[0]["agent_id"] == agent["id"]
        assert list(doc)[:5] == ["@timestamp", "dataset", "event.kind", "event.category", "agent.id"]
        assert doc["dataset"] == "system.inventory" and doc["agent.id"] == agent["id"]
        assert doc["tenant_id"] == "tenant-7"
        for key in ("installed_applications", "system_users", "running_processes", "network_connections"):
            assert isinstance(doc[key], list), key
        assert doc["running_processes"] == [{"pid": 4242, "name": "sync.py", "cpu": 12.5, "memory": 80, "user": "alice"}]
        assert doc["network_connections"] == [
            {"protocol": "tcp", "local_address": "10.0.0.5:22", "remote_address": "10.0.0.9:50000",
             "state": "ESTABLISHED"}]
        # No macOS protections are claimed for this host.
        sec = doc["security_info"]
        assert sec["antivirus_installed"] is False
        assert not {"antivirus_name", "last_scan", "sip_enabled", "gatekeeper_enabled"} & set(sec)
        (req,) = [r for r in backend.requests(route="inventory")]
        assert req["headers"]["X-API-Key"] == agent["api_key"]
        assert req["headers"]["Authorization"] == "Bearer " + agent["api_key"]
        assert agent["api_key"] not in text
