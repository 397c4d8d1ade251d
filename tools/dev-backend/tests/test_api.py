import hashlib
import json

import pytest

from devbackend_testing import RECORDED_BODY_CAP, STATIC_KEY, agent_headers, enroll
from devbackend.client import AdminError, DevBackend


# ----- log ingest -------------------------------------------------------------

def test_events_are_stored_in_arrival_order_per_agent(backend):
    a = enroll(backend)
    b = enroll(backend)
    batches = [(a, [{"n": 1}, {"n": 2}]), (b, [{"n": 3}]), (a, [{"n": 4}]), (a, [])]
    for (agent_id, key), records in batches:
        resp = backend.call_api("POST", f"/ingest/{agent_id}/logs", records, headers=agent_headers(agent_id, key))
        assert resp.status == 200, resp

    assert [e["n"] for e in backend.events()] == [1, 2, 3, 4]
    assert [e["n"] for e in backend.events(agent_id=a[0])] == [1, 2, 4]
    summary = backend.admin("GET", "/events")
    assert summary["count"] == 4 and summary["batches"] == 4


def test_static_key_speaks_for_any_agent(backend):
    for agent_id in ("agent-x", "agent-y"):
        resp = backend.call_api("POST", f"/ingest/{agent_id}/logs", [{"id": agent_id}],
                                headers=agent_headers(agent_id, STATIC_KEY))
        assert resp.status == 200
    assert backend.event_count() == 2


@pytest.mark.parametrize("headers, status", [
    ({}, 401),
    ({"X-API-Key": "zk-wrong", "X-Agent-ID": "{id}"}, 401),
    ({"X-API-Key": "{key}"}, 403),
    ({"X-API-Key": "{key}", "X-Agent-ID": "someone-else"}, 403),
    ({"X-API-Key": "{other_key}", "X-Agent-ID": "{id}"}, 403),
], ids=["no-headers", "unknown-key", "no-agent-id", "agent-id-mismatch", "key-of-other-agent"])
def test_log_upload_refusals_store_nothing(backend, headers, status):
    agent_id, key = enroll(backend)
    _, other_key = enroll(backend)
    filled = {k: v.format(id=agent_id, key=key, other_key=other_key) for k, v in headers.items()}
    resp = backend.call_api("POST", f"/ingest/{agent_id}/logs", [{"a": 1}], headers=filled)
    assert resp.status == status and resp.text
    assert backend.event_count() == 0


def test_revoked_key_is_refused(backend):
    agent_id, key = enroll(backend)
    backend.revoke_api_keys(key)
    resp = backend.call_api("POST", f"/ingest/{agent_id}/logs", [{"a": 1}], headers=agent_headers(agent_id, key))
    assert resp.status == 401


@pytest.mark.parametrize("raw", [b"{\"a\": 1}", b"[{\"a\": 1}, 2]", b"[{\"a\": 1}, null]", b"[{\"a\":"],
                         ids=["object", "number-in-array", "null-in-array", "truncated"])
def test_malformed_batch_is_rejected_whole(backend, raw):
    resp = backend.call_api("POST", "/ingest/agent-1/logs", raw=raw, headers=agent_headers("agent-1", STATIC_KEY))
    assert resp.status == 400
    assert backend.event_count() == 0


# ----- configuration ----------------------------------------------------------

def test_config_needs_a_known_key(backend):
    assert backend.call_api("GET", "/agent/config").status == 401
    assert backend.call_api("GET", "/agent/config", headers={"X-API-Key": "zk-nope"}).status == 401


def test_default_config_enables_a_log_source(backend):
    # The agent only uploads while some source is enabled; a demo must not stall.
    doc = backend.call_api("GET", "/agent/config", headers={"X-API-Key": STATIC_KEY}).json()
    sources = [s for m in doc["missions"] for s in m["config"]["log_sources"].values()]
    assert any(s["enabled"] for s in sources)


@pytest.mark.parametrize("method", ["PUT", "POST"])
def test_replaced_config_is_served_exactly(backend, method):
    # Includes a value of the wrong type: tests need documents the agent rejects.
    doc = {"agent_id": "a", "missions": [{"name": "M", "config": {"log_sources": {"eventlog": {"enabled": "yes"}}}}]}
    backend.admin(method, "/config", doc)
    resp = backend.call_api("GET", "/agent/config", headers={"X-API-Key": STATIC_KEY})
    assert resp.status == 200
    assert resp.headers["Content-Type"].startswith("application/json")
    assert resp.json() == doc

    backend.reset()
    again = backend.call_api("GET", "/agent/config", headers={"X-API-Key": STATIC_KEY}).json()
    assert again != doc


def test_per_agent_config_overrides_the_shared_one(backend):
    a = enroll(backend)
    b = enroll(backend)
    backend.set_config({"missions": []})
    backend.set_config({"missions": [{"name": "only-a"}]}, agent_id=a[0])

    def served(key):
        return backend.call_api("GET", "/agent/config", headers={"X-API-Key": key}).json()

    assert served(a[1]) == {"missions": [{"name": "only-a"}]}
    assert served(b[1]) == {"missions": []}


def test_admin_rejects_a_config_that_is_not_json(backend):
    with pytest.raises(AdminError) as err:
        backend.admin("PUT", "/config", raw=b"{missions")
    assert err.value.status == 400


def test_config_file_is_the_initial_and_reset_document(tmp_path):
    doc = {"agent_id": "", "missions": [{"id": "m1", "name": "From file"}], "synced_at": ""}
    with DevBackend(tmp_path, plain=True, api_keys=[STATIC_KEY], config=doc) as server:
        server.set_config({"missions": []})
        server.reset()
        assert server.call_api("GET", "/agent/config", headers={"X-API-Key": STATIC_KEY}).json() == doc


# ----- error reports and inventory --------------------------------------------

def test_error_reports_are_stored_even_with_a_stale_key(backend):
    report = {"agent_id": "a1", "error_type": "panic", "error_message": "PANIC in x: y"}
    for key in (STATIC_KEY, "zk-stale"):
        resp = backend.call_api("POST", "/ingest/error", report, headers={"X-API-Key": key, "X-Agent-ID": "a1"})
        assert resp.status == 200
    errors = backend.errors()
    assert [e["report"] for e in errors] == [report, report]
    assert [e["api_key_valid"] for e in errors] == [True, False]
    assert errors[0]["agent_id_header"] == "a1"


@pytest.mark.parametrize("status", [201, 204])
def test_error_report_status_is_configurable(tmp_path, status):
    with DevBackend(tmp_path, plain=True, error_status=status) as server:
        resp = server.call_api("POST", "/ingest/error", {"error_type": "panic"})
        assert resp.status == status
        assert len(server.errors()) == 1


@pytest.mark.parametrize("auth", [None, "zk-other", "{key}", "bearer {key}"],
                         ids=["missing", "other-key", "no-bearer-word", "lower-case-scheme"])
def test_inventory_needs_bearer_with_the_same_key(backend, auth):
    agent_id, key = enroll(backend)
    headers = {"X-API-Key": key}
    if auth is not None:
        headers["Authorization"] = auth.format(key=key)
    resp = backend.call_api("POST", f"/ingest/{agent_id}/inventory", {"dataset": "system.inventory"},
                            headers=headers)
    assert resp.status == 401
    assert backend.inventory() == []


def test_inventory_documents_are_stored_per_agent(backend):
    agent_id, key = enroll(backend)
    doc = {"dataset": "system.inventory", "installed_applications": []}
    resp = backend.call_api("POST", f"/ingest/{agent_id}/inventory", doc,
                            headers={"X-API-Key": key, "Authorization": f"Bearer {key}"})
    assert resp.status == 200
    (stored,) = backend.inventory(agent_id=agent_id)
    assert stored["document"] == doc
    assert backend.inventory(agent_id="someone-else") == []


# ----- downloads --------------------------------------------------------------

def test_published_file_downloads_with_its_digest(backend):
    data = bytes(range(256)) * 100
    published = backend.put_file("zarvo-agent-1.2.3.exe", data)
    assert published["sha256"] == hashlib.sha256(data).hexdigest()
    assert published["url"] == backend.api_url + "/files/zarvo-agent-1.2.3.exe"

    resp = backend.call_api("GET", "/files/zarvo-agent-1.2.3.exe")
    assert resp.status == 200 and resp.body == data


@pytest.mark.parametrize("name", ["missing.exe", "..%2Fbackend.json", "%2E%2E", ".."])
def test_downloads_outside_the_files_dir_are_not_found(backend, name):
    assert (backend.state_dir / "backend.json").is_file()  # one level up: must stay out of reach
    resp = backend.call_api("GET", "/files/" + name)
    assert resp.status == 404


# ----- request record ---------------------------------------------------------

def test_requests_are_recorded_in_order_with_headers_and_body(backend):
    agent_id, key = enroll(backend)
    backend.call_api("POST", f"/ingest/{agent_id}/logs", [{"a": 1}], headers=agent_headers(agent_id, key))
    backend.call_api("GET", "/agent/config", headers={"X-API-Key": "zk-bad"})
    backend.call_api("GET", "/no/such/path")

    recorded = backend.requests()
    assert [(r["method"], r["route"], r["status"]) for r in recorded] == [
        ("POST", "enroll", 200), ("POST", "logs", 200), ("GET", "config", 401), ("GET", None, 404)]
    logs = recorded[1]
    assert logs["path"] == f"/api/v1/ingest/{agent_id}/logs"
    assert {k.lower(): v for k, v in logs["headers"].items()}["x-api-key"] == key
    assert json.loads(logs["body"]) == [{"a": 1}]
    assert [r["route"] for r in backend.requests(route="config")] == ["config"]


def test_recorded_body_is_capped_but_the_batch_is_whole(backend):
    records = [{"message": "x" * 100, "n": i} for i in range(50)]
    resp = backend.call_api("POST", "/ingest/a/logs", records, headers=agent_headers("a", STATIC_KEY))
    assert resp.status == 200
    (entry,) = backend.requests(route="logs")
    assert entry["body_truncated"] and len(entry["body"]) == RECORDED_BODY_CAP
    assert entry["body_size"] == len(json.dumps(records))
    assert backend.events() == records


def test_unknown_route_filter_is_an_error(backend):
    with pytest.raises(AdminError):
        backend.requests(route="lgos")
