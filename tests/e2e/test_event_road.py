"""The road of an event: an enrolled agent fetches its missions and ships its queue, once each."""
import json
import signal
import subprocess

from devbackend.client import DevBackend

from e2e_support import agent_binary

MISSIONS = {"missions": [{"name": "E2E", "config": {"log_sources": {"eventlog": {"enabled": True}}}}]}


def start_agent(env, log_path):
    log = open(log_path, "w")
    return subprocess.Popen([agent_binary()], env=env, stdout=subprocess.DEVNULL, stderr=log, text=True), log


def test_queued_events_reach_the_backend_enriched_once_each(agent_env, tmp_path):
    with DevBackend(tmp_path / "backend", config=MISSIONS) as backend:
        env = {**agent_env, **backend.agent_env}
        env["ZARVO_API_KEY"] = env["ZARVO_ENROLLMENT_TOKEN"]
        env["POLL_INTERVAL"] = "200ms"
        queue = tmp_path / "data" / "queue.jsonl"
        records = [{"e2e.seq": i, "message": f"event <{i}> & more"} for i in range(5)]
        records[0]["@timestamp"] = "2026-01-02T03:04:05Z"
        records[0]["host.hostname"] = "kept-as-is"
        with open(queue, "w") as f:
            f.write("\n".join(json.dumps(r) for r in records) + "\n")
            f.write("this line is not json\n")

        proc, log = start_agent(env, tmp_path / "agent.log")
        try:
            # The first configuration sync comes 10 s after start.
            backend.wait_for(lambda: len([e for e in backend.events() if "e2e.seq" in e]) >= 5, timeout=40)
            with open(queue, "a") as f:
                f.write(json.dumps({"e2e.seq": 5, "message": "appended while running"}) + "\n")
            backend.wait_for(lambda: len([e for e in backend.events() if "e2e.seq" in e]) >= 6, timeout=20)
        finally:
            proc.send_signal(signal.SIGTERM)
            rc = proc.wait(timeout=30)
            log.close()
        text = (tmp_path / "agent.log").read_text()
        assert rc == 0, text
        assert "zarvo-brevanter stopping" in text

        ours = sorted((e for e in backend.events() if "e2e.seq" in e), key=lambda e: e["e2e.seq"])
        assert [e["e2e.seq"] for e in ours] == [0, 1, 2, 3, 4, 5]  # each once
        assert ours[0]["@timestamp"] == "2026-01-02T03:04:05Z"
        assert ours[0]["host.hostname"] == "kept-as-is"
        assert all("@timestamp" in e and "host.hostname" in e for e in ours)
        assert ours[1]["message"] == "event <1> & more"
        dead = (tmp_path / "data" / "queue.bad.jsonl").read_text().splitlines()
        assert len(dead) == 1 and json.loads(dead[0])["raw"] == "this line is not json"

        # The agent's own start-up entries were forwarded too.
        assert any(e.get("message") == "structured internal log forwarding enabled" for e in backend.events())
        requests = backend.requests(route="logs")
        assert requests and all(r["headers"].get("X-Agent-ID") for r in requests)
