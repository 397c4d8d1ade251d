"""Control channel endpoint: /ws/agents/{agent_id}, and its admin calls.

The agent derives this URL from API_URL by dropping the "/api/v1" suffix, so
the route sits at the root of the API server, not under the API prefix.

The handshake must carry a known key in X-API-Key (the same checks as the
ingest routes: 401 for an unknown key, 403 for a key of another agent or an
X-Agent-ID that does not name the agent of the path). Every message the agent
sends is recorded (heartbeats, metrics, status, responses); pings are
answered unless the admin side says otherwise.

Admin calls (all JSON):

    GET    /admin/ws/connections          connected agents and their handshake headers
    GET    /admin/ws/messages             received messages (?agent_id=, ?type=)
    DELETE /admin/ws/messages             forget them
    POST   /admin/ws/send                 {"agent_id"?, "message": {...}} or {"agent_id"?, "raw": "text"}
                                          or {"agent_id"?, "raw_base64": "..."}: those bytes as they
                                          are, in a text frame even when they are not UTF-8
    POST   /admin/ws/drop                 {"agent_id"?}: close the agent's connection
    POST   /admin/ws/pings                {"answer": bool}: answer the agent's pings or stay silent
    POST   /admin/ws/server-pings         {"interval": seconds or 0}: ping connected agents (no payload)
    POST   /admin/ws/reading              {"read": bool}: stop or resume reading from connected agents
    GET    /admin/ws/handshakes           every handshake attempt with its headers and status

Without "agent_id" a send or drop goes to every connected agent.
"""

from __future__ import annotations

import asyncio
import base64
import json
import logging
import time
from typing import Any, Optional

from aiohttp import WSMsgType, web

from .store import Store, utc_now_text

WS_ROUTE = "ws"
HUB_KEY = "devbackend.ws_hub"

log = logging.getLogger("devbackend.ws")


class Hub:
    """Connected agents and what they sent. One per backend."""

    def __init__(self, store: Optional[Store] = None) -> None:
        self.store = store  # where received messages are kept for the console
        self.connections: dict[str, list[dict]] = {}  # agent id -> [{"ws", "headers", "since"}]
        self.messages: list[dict] = []
        self.handshakes: list[dict] = []
        self.answer_pings = True
        self.server_ping_interval = 0.0

    def targets(self, agent_id: Optional[str]) -> list[dict]:
        if agent_id is None:
            return [c for conns in self.connections.values() for c in conns]
        return list(self.connections.get(agent_id, []))


def hub_for(store: Store) -> Hub:
    hub = getattr(store, "_ws_hub", None)
    if hub is None:
        hub = Hub(store)
        store._ws_hub = hub
    return hub


def setup_api(app: web.Application, store: Store) -> None:
    store.routes.add(WS_ROUTE)
    app[HUB_KEY] = hub_for(store)
    app.router.add_get("/ws/agents/{agent_id}", control_channel, name=WS_ROUTE)


def setup_admin(app: web.Application, store: Store) -> None:
    app[HUB_KEY] = hub_for(store)
    r = app.router
    r.add_get("/admin/ws/connections", connections)
    r.add_get("/admin/ws/messages", messages)
    r.add_delete("/admin/ws/messages", clear_messages)
    r.add_get("/admin/ws/handshakes", handshakes)
    r.add_post("/admin/ws/send", send)
    r.add_post("/admin/ws/drop", drop)
    r.add_post("/admin/ws/pings", pings)
    r.add_post("/admin/ws/server-pings", server_pings)
    r.add_post("/admin/ws/reading", reading)


async def control_channel(request: web.Request) -> web.StreamResponse:
    from . import api  # the key checks of the ingest routes

    hub: Hub = request.app[HUB_KEY]
    agent_id = request.match_info["agent_id"]
    headers = {k: v for k, v in request.headers.items()}
    attempt = {"agent_id": agent_id, "headers": headers, "time": utc_now_text()}
    hub.handshakes.append(attempt)
    refusal = api.check_agent_key(request, agent_id, request.headers.get("X-API-Key"))
    if refusal is None and request.headers.get("X-Agent-ID") != agent_id:
        refusal = api.refuse(403, "X-Agent-ID does not match the agent in the path")
    if refusal is not None:
        attempt["status"] = refusal.status
        return refusal

    ws = web.WebSocketResponse(autoping=False, max_msg_size=8 * 1024 * 1024)
    if not ws.can_prepare(request).ok:
        attempt["status"] = 400
        return api.refuse(400, "expected a WebSocket upgrade")
    await ws.prepare(request)
    attempt["status"] = 101
    conn = {"ws": ws, "headers": headers, "since": utc_now_text(), "transport": request.transport}
    hub.connections.setdefault(agent_id, []).append(conn)
    pinger = asyncio.ensure_future(ping_loop(hub, ws))
    log.info("agent %s connected on the control channel", agent_id)
    try:
        async for msg in ws:
            if msg.type == WSMsgType.PING:
                if hub.answer_pings:
                    await ws.pong(msg.data)
            elif msg.type in (WSMsgType.TEXT, WSMsgType.BINARY):
                record(hub, agent_id, msg.data)
    finally:
        pinger.cancel()
        conns = hub.connections.get(agent_id, [])
        if conn in conns:
            conns.remove(conn)
        if not conns:
            hub.connections.pop(agent_id, None)
        log.info("agent %s left the control channel", agent_id)
    return ws


async def ping_loop(hub: Hub, ws: web.WebSocketResponse) -> None:
    # Pings without payload: the Windows agent under Wine gets those right only.
    while not ws.closed:
        interval = hub.server_ping_interval
        await asyncio.sleep(interval if interval > 0 else 0.2)
        if interval > 0 and not ws.closed:
            try:
                await ws.ping()
            except (ConnectionError, RuntimeError):
                return


def record(hub: Hub, agent_id: str, data: Any) -> None:
    text = data.decode("utf-8", "replace") if isinstance(data, bytes) else data
    try:
        doc = json.loads(text)
    except json.JSONDecodeError:
        doc = None
    hub.messages.append({
        "agent_id": agent_id,
        "received_at": utc_now_text(),
        "received_mono": time.monotonic(),
        "type": doc.get("type") if isinstance(doc, dict) else None,
        "message": doc,
        "raw": text,
    })
    if hub.store is not None and isinstance(doc, dict):
        hub.store.add_channel_message(agent_id, doc)


# ----- admin ------------------------------------------------------------------

async def body_of(request: web.Request) -> dict:
    raw = await request.read()
    if not raw.strip():
        return {}
    try:
        doc = json.loads(raw)
    except (UnicodeDecodeError, json.JSONDecodeError):
        raise web.HTTPBadRequest(reason="body is not JSON") from None
    if not isinstance(doc, dict):
        raise web.HTTPBadRequest(reason="body must be a JSON object")
    return doc


async def connections(request: web.Request) -> web.Response:
    hub: Hub = request.app[HUB_KEY]
    out = [{"agent_id": agent_id, "headers": c["headers"], "since": c["since"]}
           for agent_id, conns in hub.connections.items() for c in conns]
    return web.json_response({"connections": out, "count": len(out)})


async def messages(request: web.Request) -> web.Response:
    hub: Hub = request.app[HUB_KEY]
    agent_id = request.query.get("agent_id")
    kind = request.query.get("type")
    out = [m for m in hub.messages
           if (agent_id is None or m["agent_id"] == agent_id) and (kind is None or m["type"] == kind)]
    return web.json_response({"messages": out, "count": len(out)})


async def clear_messages(request: web.Request) -> web.Response:
    hub: Hub = request.app[HUB_KEY]
    hub.messages.clear()
    hub.handshakes.clear()
    return web.json_response({"cleared": True})


async def handshakes(request: web.Request) -> web.Response:
    hub: Hub = request.app[HUB_KEY]
    return web.json_response({"handshakes": hub.handshakes, "count": len(hub.handshakes)})


async def send(request: web.Request) -> web.Response:
    hub: Hub = request.app[HUB_KEY]
    doc = await body_of(request)
    if "raw_base64" in doc:
        try:
            payload = base64.b64decode(doc["raw_base64"], validate=True)
        except (TypeError, ValueError):
            raise web.HTTPBadRequest(reason="raw_base64 must be Base64 text") from None
    elif "raw" in doc:
        if not isinstance(doc["raw"], str):
            raise web.HTTPBadRequest(reason="raw must be a text")
        payload = doc["raw"].encode()
    elif "message" in doc:
        payload = json.dumps(doc["message"]).encode()
    else:
        raise web.HTTPBadRequest(reason="give message, raw or raw_base64")
    targets = hub.targets(doc.get("agent_id"))
    if not targets:
        raise web.HTTPConflict(reason="no connected agent")
    sent = 0
    for c in targets:
        try:
            # The frame writer itself: send_str would insist on UTF-8 text.
            await c["ws"]._writer.send(payload, binary=bool(doc.get("binary")))
            sent += 1
        except (ConnectionError, RuntimeError):
            pass
    return web.json_response({"sent": sent})


async def drop(request: web.Request) -> web.Response:
    hub: Hub = request.app[HUB_KEY]
    doc = await body_of(request)
    targets = hub.targets(doc.get("agent_id"))
    for c in targets:
        await c["ws"].close(code=1001, message=b"dropped by admin")
    return web.json_response({"dropped": len(targets)})


async def pings(request: web.Request) -> web.Response:
    hub: Hub = request.app[HUB_KEY]
    doc = await body_of(request)
    if not isinstance(doc.get("answer"), bool):
        raise web.HTTPBadRequest(reason="answer must be true or false")
    hub.answer_pings = doc["answer"]
    return web.json_response({"answer": hub.answer_pings})


async def server_pings(request: web.Request) -> web.Response:
    hub: Hub = request.app[HUB_KEY]
    doc = await body_of(request)
    interval = doc.get("interval")
    if not isinstance(interval, (int, float)) or isinstance(interval, bool) or interval < 0:
        raise web.HTTPBadRequest(reason="interval must be a number of seconds, 0 to stop")
    hub.server_ping_interval = float(interval)
    return web.json_response({"interval": hub.server_ping_interval})


async def reading(request: web.Request) -> web.Response:
    """A peer that stops reading: the agent's writes fill the socket buffers and then block."""
    hub: Hub = request.app[HUB_KEY]
    doc = await body_of(request)
    if not isinstance(doc.get("read"), bool):
        raise web.HTTPBadRequest(reason="read must be true or false")
    targets = hub.targets(doc.get("agent_id"))
    for c in targets:
        transport = c.get("transport")
        if transport is None:
            continue
        if doc["read"]:
            transport.resume_reading()
        else:
            transport.pause_reading()
    return web.json_response({"connections": len(targets)})
