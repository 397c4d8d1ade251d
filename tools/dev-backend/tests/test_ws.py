import asyncio
import json

import aiohttp
import pytest

from devbackend.client import AdminError
from devbackend_testing import STATIC_KEY


def ws_url(backend, agent_id="a1"):
    return backend.info["ws_base_url"] + "/ws/agents/" + agent_id


def headers(agent_id="a1", key=STATIC_KEY):
    return {"X-Agent-ID": agent_id, "Authorization": f"Bearer {key}", "X-API-Key": key}


async def connect(session, backend, agent_id="a1", **kw):
    return await session.ws_connect(ws_url(backend, agent_id), headers=headers(agent_id, **kw), autoping=False)


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 20))


@pytest.mark.parametrize("hdrs,status", [
    ({}, 401),
    (headers(key="nope"), 401),
    ({**headers(), "X-Agent-ID": "other"}, 403),
])
def test_handshake_refusals_answer_their_status(backend, hdrs, status):
    async def go():
        async with aiohttp.ClientSession() as s:
            with pytest.raises(aiohttp.WSServerHandshakeError) as e:
                await s.ws_connect(ws_url(backend), headers=hdrs)
            return e.value.status
    assert run(go()) == status
    assert backend.ws_handshakes()[-1]["status"] == status


def test_messages_are_recorded_and_admin_pushes_reach_the_agent(backend):
    backend.ws_clear()

    async def go():
        async with aiohttp.ClientSession() as s:
            ws = await connect(s, backend)
            await ws.send_str(json.dumps({"type": "heartbeat", "agent_id": "a1"}) + "\n")
            await ws.send_bytes(b'{"type":"metrics"}')
            await ws.send_str("not json")
            conn = await asyncio.to_thread(backend.wait_for_ws, "a1")
            assert conn["headers"]["X-API-Key"] == STATIC_KEY
            await asyncio.to_thread(backend.ws_send, {"type": "config_updated"}, None, "a1")
            await asyncio.to_thread(backend.ws_send, None, "raw text", "a1")
            await asyncio.to_thread(lambda: backend.ws_send(agent_id="a1", raw_bytes="bytes \u00e9".encode()))
            got = [(await ws.receive()).data for _ in range(3)]
            await asyncio.to_thread(backend.wait_for_ws_message, "metrics")
            assert await asyncio.to_thread(backend.ws_drop, "a1") == 1
            closing = await ws.receive()
            return got, closing.type
    got, closing = run(go())
    assert json.loads(got[0]) == {"type": "config_updated"} and got[1:] == ["raw text", "bytes \u00e9"]
    assert closing in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.CLOSING)
    msgs = backend.ws_messages(agent_id="a1")
    assert [m["type"] for m in msgs] == ["heartbeat", "metrics", None]
    assert msgs[2]["raw"] == "not json"
    assert backend.ws_connections("a1") == []


def test_pings_are_answered_until_told_otherwise(backend):
    async def go():
        async with aiohttp.ClientSession() as s:
            ws = await connect(s, backend)
            await ws.ping(b"")
            first = await asyncio.wait_for(ws.receive(), 5)
            await asyncio.to_thread(backend.ws_answer_pings, False)
            await ws.ping(b"")
            try:
                await asyncio.wait_for(ws.receive(), 0.5)
                silent = False
            except asyncio.TimeoutError:
                silent = True
            return first.type, silent
    try:
        kind, silent = run(go())
    finally:
        backend.ws_answer_pings(True)
    assert kind == aiohttp.WSMsgType.PONG and silent


def test_server_pings_and_bad_admin_bodies(backend):
    async def go():
        async with aiohttp.ClientSession() as s:
            ws = await connect(s, backend)
            await asyncio.to_thread(backend.ws_server_pings, 0.05)
            msg = await asyncio.wait_for(ws.receive(), 5)
            return msg.type, msg.data
    try:
        kind, data = run(go())
    finally:
        backend.ws_server_pings(0)
    assert kind == aiohttp.WSMsgType.PING and data == b""
    with pytest.raises(AdminError) as e:
        backend.ws_send({"type": "x"}, agent_id="nobody")
    assert e.value.status == 409
    for path, body in (("/ws/pings", {"answer": "yes"}), ("/ws/reading", {"read": 1}),
                       ("/ws/server-pings", {"interval": -1}), ("/ws/send", {}),
                       ("/ws/send", {"raw_base64": "not base64!"})):
        with pytest.raises(AdminError) as e:
            backend.admin("POST", path, body)
        assert e.value.status == 400, path
