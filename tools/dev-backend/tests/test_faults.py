import socket
import time

import pytest

from devbackend_testing import STATIC_KEY, agent_headers
from devbackend.client import AdminError

# One request per route that succeeds when no fault is queued, with its normal status.
ROUTE_CALLS = {
    "enroll": (200, lambda b: b.call_api("POST", "/ingest/enroll", {"token": b.add_tokens()[0]})),
    "logs": (200, lambda b: b.call_api("POST", "/ingest/a/logs", [{"x": 1}], headers=agent_headers("a", STATIC_KEY))),
    "config": (200, lambda b: b.call_api("GET", "/agent/config", headers={"X-API-Key": STATIC_KEY})),
    "error": (200, lambda b: b.call_api("POST", "/ingest/error", {"error_type": "panic"})),
    "inventory": (200, lambda b: b.call_api("POST", "/ingest/a/inventory", {"dataset": "system.inventory"},
                                            headers={"X-API-Key": STATIC_KEY, "Authorization": f"Bearer {STATIC_KEY}"})),
    "download": (200, lambda b: b.call_api("GET", "/files/update.bin")),
    "ws": (401, lambda b: b.call_api("GET", "/ws/agents/a", root=True)),
}


def config_call(backend):
    return ROUTE_CALLS["config"][1](backend)


def nothing_stored(backend):
    return (backend.event_count(), backend.errors(), backend.inventory(), backend.agents()) == (0, [], [], [])


@pytest.mark.parametrize("route", sorted(ROUTE_CALLS))
def test_status_fault_hits_the_next_requests_of_its_route_only(backend, route):
    normal_status, call = ROUTE_CALLS[route]
    backend.put_file("update.bin", b"payload")
    other = "config" if route != "config" else "logs"
    backend.add_fault(route, count=2, status=503)

    assert ROUTE_CALLS[other][1](backend).status == 200  # other routes are untouched
    assert [call(backend).status for _ in range(3)] == [503, 503, normal_status]
    faulted = [r for r in backend.requests(route=route) if r["fault"]]
    assert [r["status"] for r in faulted] == [503, 503]


@pytest.mark.parametrize("route", ["enroll", "logs", "error", "inventory"])
def test_faulted_request_stores_nothing(backend, route):
    backend.add_fault(route, status=500)
    assert ROUTE_CALLS[route][1](backend).status == 500
    assert nothing_stored(backend)


@pytest.mark.parametrize("retry_after", ["7", "0", "-1", "Wed, 21 Oct 2015 07:28:00 GMT", 30])
def test_429_carries_retry_after_verbatim(backend, retry_after):
    backend.add_fault("logs", status=429, retry_after=retry_after)
    resp = ROUTE_CALLS["logs"][1](backend)
    assert resp.status == 429
    assert resp.headers["Retry-After"] == str(retry_after)


def test_faults_of_one_route_apply_in_the_order_given(backend):
    backend.admin("POST", "/faults", [{"route": "logs", "status": 429, "retry_after": 1},
                                      {"route": "logs", "status": 500, "count": 2}])
    assert [f["count"] for f in backend.admin("GET", "/faults")["faults"]] == [1, 2]
    statuses = [ROUTE_CALLS["logs"][1](backend).status for _ in range(4)]
    assert statuses == [429, 500, 500, 200]
    assert backend.event_count() == 1
    assert backend.admin("GET", "/faults")["faults"] == []


@pytest.mark.parametrize("body, expected", [
    ("not json at all", b"not json at all"),
    ({"missions": "wrong type"}, b'{"missions": "wrong type"}'),
])
def test_fault_body_replaces_the_answer(backend, body, expected):
    backend.add_fault("config", status=200, body=body)
    resp = config_call(backend)
    assert (resp.status, resp.body) == (200, expected)


def test_drop_closes_the_connection_without_an_answer(backend):
    backend.add_fault("config", drop=True)
    dropped = config_call(backend)
    assert dropped.status is None and dropped.error is not None
    assert config_call(backend).status == 200
    first = backend.requests(route="config")[0]
    assert first["dropped"] and first["status"] is None


def test_delay_postpones_the_answer(backend):
    backend.add_fault("config", delay_ms=100, status=502)
    started = time.monotonic()
    resp = config_call(backend)
    assert resp.status == 502
    assert time.monotonic() - started >= 0.1


def test_delayed_request_does_not_hold_up_others(backend):
    backend.add_fault("config", delay_ms=10_000)
    port = backend.info["port"]
    with socket.create_connection(("127.0.0.1", port), timeout=5) as held:
        held.sendall(f"GET /api/v1/agent/config HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: {STATIC_KEY}\r\n\r\n"
                     .encode())
        backend.wait_for(lambda: backend.requests(route="config"), timeout=5, what="the held request")

        assert config_call(backend).status == 200  # same route, while the first one sleeps
        held.setblocking(False)
        with pytest.raises(BlockingIOError):
            held.recv(1)


def test_delay_alone_then_answers_normally(backend):
    backend.add_fault("logs", delay_ms=20)
    assert ROUTE_CALLS["logs"][1](backend).status == 200
    assert backend.event_count() == 1


@pytest.mark.parametrize("fault", [
    {"route": "nope", "status": 500},
    {"status": 500},
    {"route": "logs", "status": 500, "count": 0},
    {"route": "logs", "status": "500"},
    {"route": "logs", "status": 700},
    {"route": "logs", "status": 101},
    {"route": "logs", "drop": True, "status": 500},
    {"route": "logs"},
    {"route": "logs", "retry_after": 5},
    {"route": "logs", "status": 500, "delay_ms": -1},
    {"route": "logs", "status": 500, "colour": "red"},
], ids=["unknown-route", "no-route", "zero-count", "text-status", "status-out-of-range", "informational-status",
        "drop-and-status", "does-nothing", "retry-after-without-status", "negative-delay", "unknown-member"])
def test_invalid_faults_are_refused(backend, fault):
    with pytest.raises(AdminError) as err:
        backend.admin("POST", "/faults", [{"route": "config", "status": 500}, fault])
    assert err.value.status == 400
    assert backend.admin("GET", "/faults")["faults"] == []  # the valid one in the list is not queued either


def test_reset_and_clear_drop_pending_faults(backend):
    backend.add_fault("config", status=500, count=5)
    backend.clear_faults()
    assert config_call(backend).status == 200
    backend.add_fault("config", status=500, count=5)
    backend.reset()
    assert config_call(backend).status == 200
