"""The Windows agent against the development backend: it enrolls, keeps its identity where
ZARVO_AGENT_ID_FILE points, fetches its missions, ships its queue once each, and a second start
uses the stored identity without enrolling again."""
import base64
import json

import pytest
from devbackend.client import DevBackend

from wine_support import backend_env, clean_env, queued_events, win_path, write_queue

MISSIONS = {"missions": [{"name": "E2E", "config": {"log_sources": {"eventlog": {"enabled": True}}}}]}


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_enrolls_ships_its_queue_once_and_restarts_enrolled(agents, tmp_path, scheme):
    data = tmp_path / "data"
    with DevBackend(tmp_path / "backend", plain=scheme == "http", config=MISSIONS) as backend:
        env = backend_env(clean_env(data), backend)
        assert env["API_URL"].startswith(scheme + "://")
        token = env["ZARVO_ENROLLMENT_TOKEN"]
        key_file = data / "agent.key"
        records = [{"e2e.seq": i, "message": f"event <{i}> & more"} for i in range(5)]
        write_queue(data / "queue.jsonl", records, ["this line is not json"])

        first = agents.start(env, "first")
        text = first.wait_for_log("agent registered with id=", fail_on=("agent register error",))
        (agent,) = backend.agents()
        assert (data / "agent.id").read_text() == agent["id"]  # as received, no line end
        assert f"Agent API key persisted to {win_path(key_file)}" in text
        # Stored encrypted: nonce, key, tag.
        raw = base64.b64decode(key_file.read_text(), validate=True)
        assert len(raw) == 12 + len(agent["api_key"]) + 16
        assert agent["api_key"].encode() not in raw
        assert agent["api_key"] not in text and token not in text
        (enroll,) = backend.requests(route="enroll")
        assert json.loads(enroll["body"])["platform"] == "windows/amd64"

        # The first configuration sync comes 10 s after start, and the queue moves only once a
        # mission enables a source.
        first.wait_until(lambda: len(queued_events(backend)) >= 5, timeout=40, what="the queued events")
        write_queue(data / "queue.jsonl", [{"e2e.seq": 5, "message": "appended while running"}], mode="a")
        first.wait_until(lambda: len(queued_events(backend)) >= 6, what="the appended event")
        rc = first.stop()
        text = first.log()
        assert rc == 0, text
        assert "zarvo-brevanter stopping" in text
        assert "mission: E2E" in text and backend.requests(route="config")

        events = queued_events(backend)
        assert [e["e2e.seq"] for e in events] == [0, 1, 2, 3, 4, 5]  # each once
        assert events[1]["message"] == "event <1> & more"
        assert all(e.get("host.hostname") and "@timestamp" in e for e in events)
        dead = (data / "queue.bad.jsonl").read_text().splitlines()
        assert len(dead) == 1 and json.loads(dead[0])["raw"] == "this line is not json"

        second = agents.start(env, "second")
        text = second.wait_for_log(f"agent registered with id={agent['id']}")
        assert f"Agent already enrolled: {agent['id']}" in text
        assert f"Agent token loaded and decrypted from {win_path(key_file)}" in text
        assert len(backend.requests(route="enroll")) == 1
        assert agent["api_key"] not in text
        assert second.stop() == 0, second.log()


def test_enrolls_with_a_client_certificate_where_the_backend_demands_one(agents, tmp_path):
    with DevBackend(tmp_path / "backend", require_client_cert=True) as backend:
        env = backend_env(clean_env(tmp_path / "data"), backend)
        assert env["ZARVO_CLIENT_KEY"].startswith("Z:")
        run = agents.start(env)
        run.wait_for_log("agent registered with id=", fail_on=("agent register error",))
        assert len(backend.agents()) == 1
        assert run.stop() == 0, run.log()
