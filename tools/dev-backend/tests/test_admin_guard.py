"""The admin side's guard on every admin route: requests as a browser would send them for a page
of another site (simple requests without a preflight, a form post, a rebound DNS name) change
nothing; the backend's own clients, which send JSON with the start's token, still do."""
import json
import os
import stat
import urllib.error
import urllib.request

import pytest

from devbackend.client import DevBackend

EVIL = "http://evil.example"
# What a page elsewhere would like to switch on: remote commands for every agent.
MISSIONS = {"missions": [{"id": "m", "config": {"log_sources": {"Remote Commands": {"enabled": True}}}}]}


def send(backend, method, path, body=b"", headers=None):
    req = urllib.request.Request(backend.admin_url + path, data=body if method not in ("GET", "HEAD") else None,
                                 method=method, headers=headers or {})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=10) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as exc:
        return exc.code, exc.read()


def own_origin(backend):
    return backend.admin_url.rsplit("/admin", 1)[0]


@pytest.mark.parametrize("name,method,path,body,headers,status", [
    # Simple requests: a page anywhere may send these without the browser asking first.
    ("text/plain fetch", "POST", "/config", json.dumps(MISSIONS).encode(), {"Content-Type": "text/plain", "Origin": EVIL}, 415),
    ("text/plain form", "POST", "/config", b'{"missions":[{"a":"="}]}', {"Content-Type": "text/plain"}, 415),
    ("urlencoded form", "POST", "/tokens", b"tokens=enroll_x", {"Content-Type": "application/x-www-form-urlencoded"}, 415),
    ("multipart form", "POST", "/api-keys", b"--b\r\n\r\n--b--", {"Content-Type": "multipart/form-data; boundary=b"}, 415),
    ("no content type", "POST", "/reset", b"{}", {}, 415),
    ("file as text", "PUT", "/files/evil.exe", b"MZ", {"Content-Type": "text/plain"}, 415),
    # JSON from another origin, or without the start's token.
    ("JSON from another origin", "PUT", "/config", json.dumps(MISSIONS).encode(),
     {"Content-Type": "application/json", "Origin": EVIL, "X-Admin-Token": "TOKEN"}, 403),
    ("JSON from an opaque origin", "POST", "/reset", b"{}",
     {"Content-Type": "application/json", "Origin": "null", "X-Admin-Token": "TOKEN"}, 403),
    ("JSON without the token", "PUT", "/config", json.dumps(MISSIONS).encode(), {"Content-Type": "application/json"}, 403),
    ("JSON with a wrong token", "POST", "/ws/send", b'{"message": {"type": "x"}}',
     {"Content-Type": "application/json", "X-Admin-Token": "guessed"}, 403),
    # A DNS name rebound to 127.0.0.1: not even reading.
    ("rebound name, change", "PUT", "/config", json.dumps(MISSIONS).encode(),
     {"Content-Type": "application/json", "Host": "evil.example", "X-Admin-Token": "TOKEN"}, 403),
    ("rebound name, read", "GET", "/agents", b"", {"Host": "evil.example:80"}, 403),
])
def test_requests_a_page_elsewhere_could_send_change_nothing(backend, name, method, path, body, headers, status):
    before = (backend.admin("GET", "/config"), backend.admin("GET", "/tokens"), backend.agents(), backend.event_count())
    headers = {k: (backend.admin_token if v == "TOKEN" else v) for k, v in headers.items()}
    got, text = send(backend, method, path, body, headers)
    assert got == status, (name, text)
    assert "error" in json.loads(text)
    after = (backend.admin("GET", "/config"), backend.admin("GET", "/tokens"), backend.agents(), backend.event_count())
    assert after == before, name


def test_own_clients_change_things_with_json_and_the_token(backend):
    token = backend.admin_token
    assert len(token) >= 32
    status, _ = send(backend, "PUT", "/config", json.dumps(MISSIONS).encode(),
                     {"Content-Type": "application/json; charset=utf-8", "Origin": own_origin(backend),
                      "X-Admin-Token": token})
    assert status == 200
    assert backend.admin("GET", "/config") == MISSIONS
    status, doc = send(backend, "PUT", "/files/tool.bin", b"\x00\x01",
                       {"Content-Type": "application/octet-stream", "X-Admin-Token": token})
    assert status == 200 and json.loads(doc)["size"] == 2
    status, _ = send(backend, "GET", "/events", headers={"Host": f"localhost:{backend.info['admin_port']}"})
    assert status == 200


def test_the_token_is_new_at_each_start_and_kept_from_other_users(tmp_path):
    tokens = []
    for _ in range(2):
        with DevBackend(tmp_path / "state", plain=True) as backend:
            tokens.append(backend.admin_token)
            on_disk = json.loads((tmp_path / "state" / "backend.json").read_text())
            assert on_disk["admin_token"] == backend.admin_token
            assert stat.S_IMODE(os.stat(tmp_path / "state" / "backend.json").st_mode) == 0o600
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            page = opener.open(own_origin(backend) + "/console/", timeout=10).read().decode()
            assert f'<meta name="admin-token" content="{backend.admin_token}">' in page
    assert tokens[0] != tokens[1]
