"""Helpers shared by the backend's tests (a distinct name, so that running
these tests together with another suite never picks up the wrong module)."""

STATIC_KEY = "zk-static-test-key"
START_TOKEN = "enroll_start_token"
RECORDED_BODY_CAP = 1024


def enroll(backend, token=None):
    """Enrolls with a fresh (or the given) token; returns (agent id, api key)."""
    token = token or backend.add_tokens()[0]
    resp = backend.call_api("POST", "/ingest/enroll", {"token": token, "hostname": "host-1"})
    assert resp.status == 200, resp
    doc = resp.json()
    return doc["id"], doc["api_key"]


def agent_headers(agent_id, key):
    return {"X-API-Key": key, "X-Agent-ID": agent_id}
