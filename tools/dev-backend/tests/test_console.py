"""The console's JSON routes: the store queries behind them, what they push to a connected agent,
and the loopback and same-origin rules that stand in for a login."""
import asyncio
import base64
import hashlib
import json
import re
import subprocess

import aiohttp
import pytest

from devbackend.client import DevBackend
from devbackend_testing import agent_headers, enroll


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 20))


def console_url(backend, path):
    return backend.admin_url.rsplit("/admin", 1)[0] + "/console/" + path


async def call(session, backend, method, path, body=None, headers=None, params=None):
    hdrs = {"Content-Type": "application/json"} if body is not None else {}
    if method not in ("GET", "HEAD"):
        hdrs["X-Admin-Token"] = backend.admin_token
    hdrs.update(headers or {})
    data = None if body is None else (body if isinstance(body, (bytes, str)) else json.dumps(body))
    async with session.request(method, console_url(backend, path), data=data, headers=hdrs, params=params) as resp:
        text = await resp.text()
        try:
            return resp.status, json.loads(text)
        except json.JSONDecodeError:
            return resp.status, text


async def connect_agent(session, backend, agent_id, key):
    url = backend.info["ws_base_url"] + "/ws/agents/" + agent_id
    return await session.ws_connect(url, headers={**agent_headers(agent_id, key), "Authorization": f"Bearer {key}"})


def post_logs(backend, agent_id, key, records):
    resp = backend.call_api("POST", f"/ingest/{agent_id}/logs", records, headers=agent_headers(agent_id, key))
    assert resp.status == 200, resp


@pytest.fixture
def two_agents(backend):
    a1, k1 = enroll(backend)
    a2, k2 = enroll(backend)
    post_logs(backend, a1, k1, [{"dataset": "x", "n": 1}, {"event.dataset": "y", "n": 2}, {"dataset": "x", "n": 3},
                                {"n": 4}, {"dataset": 7, "event.dataset": "y", "n": 5}])
    post_logs(backend, a2, k2, [{"dataset": "y", "n": 6}])
    return (a1, k1), (a2, k2)


@pytest.mark.parametrize("params,numbers,count", [
    ({}, [6, 5, 4, 3, 2, 1], 6),
    ({"dataset": "x"}, [3, 1], 2),
    ({"dataset": "y"}, [6, 5, 2], 3),              # "event.dataset" when "dataset" is not a text
    ({"agent": 1, "dataset": "y"}, [5, 2], 2),
    ({"agent": 2}, [6], 1),
    ({"after_n": 4}, [6, 5], 6),                   # since_seq: only later arrivals; the count is of them all
    ({"limit": 2}, [6, 5], 6),
])
def test_event_list_filters_and_counts(backend, two_agents, params, numbers, count):
    query = {k: v for k, v in params.items() if k not in ("agent", "after_n")}
    if "agent" in params:
        query["agent_id"] = two_agents[params["agent"] - 1][0]

    async def go():
        async with aiohttp.ClientSession() as s:
            if "after_n" in params:
                # Event seqs keep counting across resets, so the cut is named by its record.
                _, everything = await call(s, backend, "GET", "api/events")
                query["since_seq"] = next(e["seq"] for e in everything["events"]
                                          if e["record"]["n"] == params["after_n"])
            return await call(s, backend, "GET", "api/events", params=query)
    status, doc = run(go())
    assert status == 200
    assert [e["record"]["n"] for e in doc["events"]] == numbers
    assert doc["count"] == count
    seqs = [e["seq"] for e in doc["events"]]
    assert seqs == sorted(seqs, reverse=True)
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z", e["received_at"]) for e in doc["events"])


def test_dataset_counts_and_events_per_minute(backend, two_agents):
    async def go():
        async with aiohttp.ClientSession() as s:
            _, sets = await call(s, backend, "GET", "api/datasets")
            _, mine = await call(s, backend, "GET", "api/datasets", params={"agent_id": two_agents[1][0]})
            _, minutes = await call(s, backend, "GET", "api/events-per-minute", params={"minutes": "5"})
            bad = await call(s, backend, "GET", "api/events-per-minute", params={"minutes": "0"})
            return sets, mine, minutes, bad
    sets, mine, minutes, bad = run(go())
    assert sets["datasets"] == [{"dataset": "y", "count": 3}, {"dataset": "x", "count": 2},
                                {"dataset": None, "count": 1}]
    assert mine["datasets"] == [{"dataset": "y", "count": 1}]
    # Oldest first, every minute present; the events all arrived within the last one or two.
    assert len(minutes["minutes"]) == 5
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\dZ", m["minute"]) for m in minutes["minutes"])
    assert [m["minute"] for m in minutes["minutes"]] == sorted(m["minute"] for m in minutes["minutes"])
    assert sum(m["count"] for m in minutes["minutes"][-2:]) == 6
    assert bad[0] == 400


def test_agents_show_latest_heartbeat_and_metrics_and_connection(backend):
    resp = backend.call_api("POST", "/ingest/enroll", {"token": backend.add_tokens()[0], "hostname": "web-1",
                                                       "os": "linux"})
    agent_id, key = resp.json()["id"], resp.json()["api_key"]
    post_logs(backend, agent_id, key, [{"dataset": "x"}] * 3)

    async def go():
        async with aiohttp.ClientSession() as s:
            ws = await connect_agent(s, backend, agent_id, key)
            for message in ({"type": "heartbeat", "uptime": 1}, {"type": "metrics", "cpu_percent": 3.5},
                            {"type": "heartbeat", "uptime": 2}, {"type": "status", "status": "connected"}):
                await ws.send_str(json.dumps(message))
            await asyncio.sleep(0.3)
            _, live = await call(s, backend, "GET", "api/agents")
            await ws.close()
            await asyncio.sleep(0.3)
            _, after = await call(s, backend, "GET", "api/agents")
            return live["agents"], after["agents"]
    (live,), (after,) = run(go())
    assert (live["id"], live["hostname"], live["os"], live["events"], live["connected"]) == (
        agent_id, "web-1", "linux", 3, True)
    assert live["heartbeat"] == {"type": "heartbeat", "uptime": 2}
    assert live["metrics"] == {"type": "metrics", "cpu_percent": 3.5}
    assert live["last_seen"] >= live["heartbeat_at"] >= live["metrics_at"] >= live["enrolled_at"]
    assert after["connected"] is False


@pytest.mark.parametrize("method,path,body,headers,status", [
    ("GET", "api/agents", None, {"Host": "console.example:80"}, 403),      # a rebound DNS name
    ("GET", "", None, {"Host": "127.0.0.2"}, 200),
    ("PUT", "api/missions", '{"missions": []}', {"Content-Type": "text/plain"}, 415),
    ("PUT", "api/missions", {"missions": []}, {"Origin": "http://elsewhere.example"}, 403),
    ("PUT", "api/missions", {"missions": []}, {"Origin": "null"}, 403),
    ("GET", "..%2Fstore.py", None, {}, 404),
    ("GET", "api/events", None, {"X-Forwarded-For": "8.8.8.8"}, 200),
])
def test_console_answers_loopback_and_same_origin_only(backend, method, path, body, headers, status):
    async def go():
        async with aiohttp.ClientSession() as s:
            return await call(s, backend, method, path, body=body, headers=headers)
    got, _ = run(go())
    assert got == status


def test_page_is_served_with_a_content_policy(backend):
    async def go():
        async with aiohttp.ClientSession() as s:
            async with s.get(console_url(backend, "")) as page, s.get(console_url(backend, "app.js")) as script:
                return page.status, page.headers, await page.text(), script.status, await script.text()
    status, headers, html, script_status, script = run(go())
    assert status == 200 and script_status == 200
    assert headers["Content-Security-Policy"].startswith("default-src 'self'")
    assert '<script src="app.js">' in html
    assert "innerHTML" not in script


def test_saved_missions_reach_connected_agents_and_bad_ones_keep_the_stored(backend):
    agent_id, key = enroll(backend)
    before = backend.admin("GET", "/config")

    async def go():
        async with aiohttp.ClientSession() as s:
            ws = await connect_agent(s, backend, agent_id, key)
            refused = [await call(s, backend, "PUT", "api/missions", body) for body in ("[1]", "{not json",
                                                                                       {"missions": 3})]
            after_refused = backend.admin("GET", "/config")
            doc = {"missions": [{"name": "Docs", "config": {"log_sources": {"shell_history": {"enabled": True}}}}]}
            saved = await call(s, backend, "PUT", "api/missions", doc)
            pushed = await ws.receive_json(timeout=5)
            await ws.close()
            return refused, after_refused, saved, pushed, doc
    refused, after_refused, saved, pushed, doc = run(go())
    assert [r[0] for r in refused] == [400, 400, 400]
    assert after_refused == before
    assert saved == (200, {"saved": True, "notified": 1})
    assert pushed == {"type": "config_updated"}
    served = backend.call_api("GET", "/agent/config", headers={"X-API-Key": key}).json()
    assert served == doc


def test_remote_command_is_pushed_split_and_its_response_found(backend):
    agent_id, key = enroll(backend)
    other_id, _ = enroll(backend)

    async def go():
        async with aiohttp.ClientSession() as s:
            ws = await connect_agent(s, backend, agent_id, key)
            errors = [
                await call(s, backend, "POST", "api/command", {"agent_id": "nope", "line": "echo"}),
                await call(s, backend, "POST", "api/command", {"agent_id": other_id, "line": "echo"}),
                await call(s, backend, "POST", "api/command", {"agent_id": agent_id, "line": "echo 'open"}),
                await call(s, backend, "POST", "api/command", {"agent_id": agent_id, "line": "   "}),
            ]
            _, sent = await call(s, backend, "POST", "api/command",
                                 {"agent_id": agent_id, "line": "echo \"two words\" $HOME;ls"})
            pushed = await ws.receive_json(timeout=5)
            request_id = pushed["data"]["request_id"]
            _, waiting = await call(s, backend, "GET", f"api/command/{request_id}", params={"agent_id": agent_id})
            await ws.send_str(json.dumps({"type": "remote_command_response",
                                          "data": {"request_id": "someone-else", "stdout": "no\n"}}))
            await ws.send_str(json.dumps({"type": "remote_command_response",
                                          "data": {"request_id": request_id, "stdout": "two words $HOME;ls\n",
                                                   "exit_code": 0}}))
            await asyncio.sleep(0.3)
            _, found = await call(s, backend, "GET", f"api/command/{request_id}",
                                  params={"agent_id": agent_id, "after_seq": sent["after_seq"]})
            # A closed mission gate answers without a request id: it answers the latest request.
            _, gated_sent = await call(s, backend, "POST", "api/command", {"agent_id": agent_id, "line": "id"})
            gated_id = (await ws.receive_json(timeout=5))["data"]["request_id"]
            await ws.send_str(json.dumps({"type": "remote_command_response",
                                          "data": {"error": "remote commands not enabled by mission config"}}))
            await asyncio.sleep(0.3)
            _, gated = await call(s, backend, "GET", f"api/command/{gated_id}",
                                  params={"agent_id": agent_id, "after_seq": gated_sent["after_seq"]})
            await ws.close()
            return errors, sent, pushed, waiting, found, gated
    errors, sent, pushed, waiting, found, gated = run(go())
    assert [e[0] for e in errors] == [404, 409, 400, 400]
    # Split into words only: the agent runs the program without a shell.
    assert pushed == {"type": "remote_command", "data": {
        "request_id": sent["request_id"], "command": "echo", "args": ["two words", "$HOME;ls"]}}
    assert waiting == {"response": None}
    assert found["response"] == {"request_id": sent["request_id"], "stdout": "two words $HOME;ls\n", "exit_code": 0}
    assert gated["response"] == {"error": "remote commands not enabled by mission config"}


def test_sample_playbook_is_pushed_and_its_run_record_found(backend):
    agent_id, key = enroll(backend)

    async def go():
        async with aiohttp.ClientSession() as s:
            ws = await connect_agent(s, backend, agent_id, key)
            _, listed = await call(s, backend, "GET", "api/playbooks")
            unknown = await call(s, backend, "POST", "api/playbook", {"agent_id": agent_id, "name": "nope"})
            _, sent = await call(s, backend, "POST", "api/playbook", {"agent_id": agent_id, "name": "rollback-demo"})
            pushed = await ws.receive_json(timeout=5)
            record = {"id": "exec-1", "playbook_name": "rollback-demo", "status": "rolled_back",
                      "variables": pushed["data"]["variables"]}
            await ws.send_str(json.dumps({"type": "playbook_result", "data": record}))
            await asyncio.sleep(0.3)
            _, found = await call(s, backend, "GET", f"api/playbook/{sent['run_id']}", params={"agent_id": agent_id})
            await ws.close()
            return listed, unknown, sent, pushed, record, found
    listed, unknown, sent, pushed, record, found = run(go())
    assert {p["name"] for p in listed["playbooks"]} == {"host-facts", "rollback-demo"}
    assert unknown[0] == 404
    assert pushed["type"] == "run_playbook"
    assert pushed["data"]["playbook"]["on_failure"]
    assert pushed["data"]["variables"] == {"console_run": sent["run_id"]}
    assert found["result"] == record


def test_key_rotation_pushes_a_new_key_that_replaces_the_one_before_last(backend):
    agent_id, first = enroll(backend)

    def accepted(key):
        return backend.call_api("GET", "/agent/config", headers={"X-API-Key": key}).status == 200

    async def go():
        async with aiohttp.ClientSession() as s:
            ws = await connect_agent(s, backend, agent_id, first)
            _, one = await call(s, backend, "POST", "api/rotate-key", {"agent_id": agent_id})
            second = (await ws.receive_json(timeout=5))["data"]
            states = (accepted(first), accepted(second["api_key"]))
            _, two = await call(s, backend, "POST", "api/rotate-key", {"agent_id": agent_id})
            third = (await ws.receive_json(timeout=5))["data"]
            await ws.close()
            return one, second, states, two, third
    one, second, states, two, third = run(go())
    assert second["api_key"].startswith("zk-") and second["api_key"] != first
    assert (second["version"], third["version"]) == (2, 3) == (one["version"], two["version"])
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", second["expires_at"])
    # Only a mask comes back to the page.
    assert second["api_key"] not in json.dumps(one) and third["api_key"] not in json.dumps(two)
    assert states == (True, True)
    assert (accepted(first), accepted(second["api_key"]), accepted(third["api_key"])) == (False, True, True)
    assert [a["api_key"] for a in backend.agents() if a["id"] == agent_id] == [third["api_key"]]


def test_update_push_names_a_published_file_with_its_digest(backend):
    agent_id, key = enroll(backend)
    payload = b"\x7fELF new agent build"
    backend.put_file("agent-next", payload)

    async def go():
        async with aiohttp.ClientSession() as s:
            ws = await connect_agent(s, backend, agent_id, key)
            _, listed = await call(s, backend, "GET", "api/files")
            refused = [await call(s, backend, "POST", "api/update", {"agent_id": agent_id, "version": "2.0", "file": f})
                       for f in ("../backend.json", "absent")]
            _, sent = await call(s, backend, "POST", "api/update",
                                 {"agent_id": agent_id, "version": "2.0", "file": "agent-next"})
            pushed = await ws.receive_json(timeout=5)
            await ws.send_str(json.dumps({"type": "auto_update_status", "status": "in_progress", "version": "2.0"}))
            await ws.send_str(json.dumps({"type": "auto_update_status", "status": "success", "version": "2.0"}))
            await asyncio.sleep(0.3)
            _, reports = await call(s, backend, "GET", "api/update-status", params={"agent_id": agent_id})
            await ws.close()
            return listed, refused, sent, pushed, reports
    listed, refused, sent, pushed, reports = run(go())
    assert {"name": "agent-next", "size": len(payload)} in listed["files"]
    assert [r[0] for r in refused] == [400, 404]
    assert pushed == {"type": "auto_update", "data": {"version": "2.0", "download_url": sent["download_url"],
                                                     "sha256": hashlib.sha256(payload).hexdigest()}}
    download = backend.call_api("GET", "/files/agent-next")
    assert download.status == 200 and download.body == payload
    assert [r["status"] for r in reports["reports"]] == ["success", "in_progress"]


def test_update_push_is_signed_with_the_signing_key(tmp_path):
    key, public = tmp_path / "signing.pem", tmp_path / "public.pem"
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", str(key)], check=True)
    subprocess.run(["openssl", "ec", "-in", str(key), "-pubout", "-out", str(public)], check=True, capture_output=True)
    with DevBackend(tmp_path / "state", plain=True, extra_args=["--update-signing-key", str(key)]) as signing:
        agent_id, api_key = enroll(signing)
        signing.put_file("agent-next", b"new build")

        async def go():
            async with aiohttp.ClientSession() as s:
                ws = await connect_agent(s, signing, agent_id, api_key)
                _, sent = await call(s, signing, "POST", "api/update",
                                     {"agent_id": agent_id, "version": "2.0", "file": "agent-next"})
                pushed = await ws.receive_json(timeout=5)
                await ws.close()
                return sent, pushed
        sent, pushed = run(go())
    assert pushed["data"] == sent
    text = tmp_path / "signed.txt"
    text.write_bytes(f"zarvo-update\n2.0\n{hashlib.sha256(b'new build').hexdigest()}\n".encode())
    signature = tmp_path / "signature.der"
    signature.write_bytes(base64.b64decode(sent["signature"]))
    checked = subprocess.run(["openssl", "dgst", "-sha256", "-verify", str(public), "-signature", str(signature),
                              str(text)], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr
