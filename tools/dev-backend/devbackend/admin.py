"""The admin interface: plain HTTP on 127.0.0.1, JSON in and out.

Tests and operators use it to steer the backend and to read what the agent
sent. It never shares a port with the agent-facing interface, so injected
faults and client-certificate rules never get in its way. Every route is
under the guard of devbackend/guard.py: loopback only, and changes only as
JSON, from no other origin, with the start's admin token.
"""

from __future__ import annotations

import hashlib
import json
from pathlib import Path
from typing import Any, Callable, Iterable

from aiohttp import web

from . import api, console, guard
from .store import ENROLL_TOKEN_PREFIX, Fault, FaultError, Store, new_enroll_token, valid_enroll_token

STORE_KEY = "devbackend.store"
FILES_DIR_KEY = "devbackend.files_dir"
INFO_KEY = "devbackend.info"

AdminExtension = Callable[[web.Application, Store], None]


def create_admin_app(store: Store, files_dir: Path, extensions: Iterable[AdminExtension] = (),
                     admin_token: str = "") -> web.Application:
    """admin_token: what every change must carry (see guard.py); empty refuses every change."""
    app = web.Application(middlewares=[guard.admin_guard, json_errors], client_max_size=api.MAX_BODY_BYTES)
    app[guard.TOKEN_KEY] = admin_token
    app[STORE_KEY] = store
    app[FILES_DIR_KEY] = files_dir
    app[INFO_KEY] = {}
    r = app.router
    r.add_get("/admin/info", info)
    r.add_get("/admin/config", get_config)
    r.add_put("/admin/config", put_config)
    r.add_post("/admin/config", put_config)
    r.add_get("/admin/faults", get_faults)
    r.add_post("/admin/faults", add_faults)
    r.add_delete("/admin/faults", clear_faults)
    r.add_get("/admin/events", events)
    r.add_get("/admin/requests", requests)
    r.add_get("/admin/errors", errors)
    r.add_get("/admin/inventory", inventory)
    r.add_post("/admin/reset", reset)
    r.add_get("/admin/tokens", get_tokens)
    r.add_post("/admin/tokens", add_tokens)
    r.add_get("/admin/agents", agents)
    r.add_post("/admin/api-keys", api_keys)
    r.add_put("/admin/files/{name}", put_file)
    for extension in extensions:
        extension(app, store)
    console.setup_console(app, store)
    return app


class BadRequest(Exception):
    pass


@web.middleware
async def json_errors(request: web.Request, handler):
    try:
        return await handler(request)
    except BadRequest as exc:
        return web.json_response({"error": str(exc)}, status=400)
    except web.HTTPException as exc:
        if exc.status < 400:
            raise
        return web.json_response({"error": exc.reason}, status=exc.status)


async def read_json(request: web.Request, default: Any = None) -> Any:
    body = await request.read()
    if not body.strip():
        return default
    try:
        return json.loads(body)
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise BadRequest(f"body is not JSON: {exc}") from None


def store_of(request: web.Request) -> Store:
    return request.app[STORE_KEY]


async def info(request: web.Request) -> web.Response:
    return web.json_response(request.app[INFO_KEY])


async def get_config(request: web.Request) -> web.Response:
    store = store_of(request)
    agent_id = request.query.get("agent_id")
    if agent_id is not None:
        return web.json_response(store.agent_configs.get(agent_id, store.config))
    return web.json_response(store.config)


async def put_config(request: web.Request) -> web.Response:
    """Replaces the missions document; with ?agent_id= only for that agent.

    Any JSON value is taken as it is, so tests can serve documents the agent
    must reject.
    """
    store = store_of(request)
    body = await request.read()
    try:
        doc = json.loads(body)
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise BadRequest(f"body is not JSON: {exc}") from None
    agent_id = request.query.get("agent_id")
    if agent_id is not None:
        store.agent_configs[agent_id] = doc
    else:
        store.config = doc
    return web.json_response(doc)


async def get_faults(request: web.Request) -> web.Response:
    return web.json_response({"faults": store_of(request).pending_faults()})


async def add_faults(request: web.Request) -> web.Response:
    """Takes one fault object or a list of them; a bad one rejects all."""
    store = store_of(request)
    doc = await read_json(request)
    docs = doc if isinstance(doc, list) else [doc]
    try:
        faults = [Fault.from_json(d, store.routes) for d in docs]
    except FaultError as exc:
        raise BadRequest(str(exc)) from None
    for fault in faults:
        store.add_fault(fault)
    return web.json_response({"faults": store.pending_faults()})


async def clear_faults(request: web.Request) -> web.Response:
    store_of(request).faults.clear()
    return web.json_response({"faults": []})


async def events(request: web.Request) -> web.Response:
    store = store_of(request)
    records = store.event_records(request.query.get("agent_id"))
    return web.json_response({"count": len(records), "batches": store.batches, "events": records})


async def requests(request: web.Request) -> web.Response:
    store = store_of(request)
    route = request.query.get("route")
    if route is not None and route not in store.routes:
        raise BadRequest(f"unknown route {route!r}")
    recorded = store.recorded_requests(route)
    return web.json_response({"count": len(recorded), "seen": store.requests_seen, "requests": recorded})


async def errors(request: web.Request) -> web.Response:
    reports = store_of(request).errors
    return web.json_response({"count": len(reports), "errors": reports})


async def inventory(request: web.Request) -> web.Response:
    agent_id = request.query.get("agent_id")
    docs = [d for d in store_of(request).inventory if agent_id is None or d["agent_id"] == agent_id]
    return web.json_response({"count": len(docs), "inventory": docs})


async def reset(request: web.Request) -> web.Response:
    doc = await read_json(request, default={})
    if not isinstance(doc, dict):
        raise BadRequest("reset takes a JSON object")
    store_of(request).reset(credentials=bool(doc.get("credentials", False)))
    return web.json_response({"reset": True})


async def get_tokens(request: web.Request) -> web.Response:
    store = store_of(request)
    return web.json_response({"unused": store.unused_tokens(),
                              "used": {t: a for t, a in store.tokens.items() if a is not None}})


async def add_tokens(request: web.Request) -> web.Response:
    """Adds the given tokens ({"tokens": [...]}) or, without any, makes one."""
    store = store_of(request)
    doc = await read_json(request, default={})
    tokens = doc.get("tokens") if isinstance(doc, dict) else None
    if tokens is None:
        tokens = [new_enroll_token()]
    if not isinstance(tokens, list) or not tokens:
        raise BadRequest("tokens must be a non-empty list")
    bad = [t for t in tokens if not valid_enroll_token(t)]
    if bad:
        raise BadRequest(f"enrollment tokens begin with {ENROLL_TOKEN_PREFIX!r}: {bad!r}")
    for token in tokens:
        store.add_token(token)
    return web.json_response({"tokens": tokens})


async def agents(request: web.Request) -> web.Response:
    store = store_of(request)
    return web.json_response({"agents": [a.to_json() for a in store.agents.values()],
                              "api_keys": sorted(store.extra_keys)})


async def api_keys(request: web.Request) -> web.Response:
    """Adds keys that any agent id may use, or revokes keys (issued ones too)."""
    store = store_of(request)
    doc = await read_json(request, default={})
    if not isinstance(doc, dict):
        raise BadRequest("api-keys takes a JSON object")
    add, revoke = doc.get("add", []), doc.get("revoke", [])
    if not isinstance(add, list) or not isinstance(revoke, list):
        raise BadRequest("add and revoke must be lists")
    if not all(isinstance(k, str) and k for k in [*add, *revoke]):
        raise BadRequest("keys must be non-empty texts")
    store.add_api_keys(add)
    store.revoke_api_keys(revoke)
    return web.json_response({"api_keys": sorted(store.extra_keys)})


async def put_file(request: web.Request) -> web.Response:
    """Stores the raw body as a downloadable file and says where to get it."""
    name = request.match_info["name"]
    if name in (".", "..") or "/" in name or "\\" in name:
        raise BadRequest("file name must be a plain name")
    data = await request.read()
    files_dir = Path(request.app[FILES_DIR_KEY])
    files_dir.mkdir(parents=True, exist_ok=True)
    (files_dir / name).write_bytes(data)
    base = request.app[INFO_KEY].get("api_url", "")
    return web.json_response({
        "name": name,
        "size": len(data),
        "sha256": hashlib.sha256(data).hexdigest(),
        "url": f"{base}/files/{name}",
    })
