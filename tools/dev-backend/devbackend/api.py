"""The agent-facing REST interface.

Paths sit under API_PREFIX, which is what the agent's API_URL points at:

    POST {prefix}/ingest/enroll                 one-time token -> id + api_key
    POST {prefix}/ingest/{agent_id}/logs        JSON array of event records
    GET  {prefix}/agent/config                  the missions document
    POST {prefix}/ingest/error                  error reports
    POST {prefix}/ingest/{agent_id}/inventory   host inventory document
    GET  {prefix}/files/{name}                  update downloads

Channel modules (ws.py) add their routes through the same application. Every
request is recorded before faults and handlers see it, so tests can check what
the agent sent even when the answer was an injected failure.
"""

from __future__ import annotations

import asyncio
import json
import logging
from pathlib import Path
from typing import Any, Callable, Iterable

from aiohttp import web
from aiohttp.abc import AbstractAccessLogger

from .store import Fault, Store

API_PREFIX = "/api/v1"
MAX_BODY_BYTES = 256 * 1024 * 1024

STORE_KEY = "devbackend.store"
FILES_DIR_KEY = "devbackend.files_dir"
ERROR_STATUS_KEY = "devbackend.error_status"
DROPPED_KEY = "devbackend.dropped"

log = logging.getLogger("devbackend.api")

# A channel module: called with the API application and the store before the
# application starts; it adds routes (and route names to store.routes).
Extension = Callable[[web.Application, Store], None]


def create_api_app(store: Store, files_dir: Path, error_status: int = 200,
                   extensions: Iterable[Extension] = ()) -> web.Application:
    app = web.Application(middlewares=[record_and_fault], client_max_size=MAX_BODY_BYTES)
    app[STORE_KEY] = store
    app[FILES_DIR_KEY] = files_dir
    app[ERROR_STATUS_KEY] = error_status
    app.router.add_post(API_PREFIX + "/ingest/enroll", enroll, name="enroll")
    app.router.add_post(API_PREFIX + "/ingest/error", error_report, name="error")
    app.router.add_post(API_PREFIX + "/ingest/{agent_id}/logs", ingest_logs, name="logs")
    app.router.add_post(API_PREFIX + "/ingest/{agent_id}/inventory", inventory, name="inventory")
    app.router.add_get(API_PREFIX + "/agent/config", agent_config, name="config")
    app.router.add_get(API_PREFIX + "/files/{name}", download, name="download")
    for extension in extensions:
        extension(app, store)
    return app


class AccessLogger(AbstractAccessLogger):
    """One line per request; a dropped one says so instead of showing the
    status of the response that never left."""

    def log(self, request, response, time):
        status = "dropped" if request.get(DROPPED_KEY) else response.status
        self.logger.info("%s %s %s %db %.3fs", request.method, request.path_qs, status,
                         response.body_length, time)


def route_name(request: web.Request) -> str | None:
    route = request.match_info.route
    return getattr(route, "name", None)


@web.middleware
async def record_and_fault(request: web.Request, handler):
    store: Store = request.app[STORE_KEY]
    route = route_name(request)
    body = await request.read()
    entry = store.record_request(
        request.method, request.path, request.query_string, dict(request.headers), body, route)
    store.seen(request.headers.get("X-Agent-ID"), request.headers.get("X-API-Key"))
    fault = store.take_fault(route)
    if fault is not None:
        entry["fault"] = fault.to_json()
        if fault.delay_ms:
            await asyncio.sleep(fault.delay_ms / 1000)
        if fault.drop:
            entry["dropped"] = True
            request[DROPPED_KEY] = True
            # abort() rather than close(): no TLS close_notify, no response,
            # the client sees the connection vanish. The response returned
            # below is then silently discarded by aiohttp.
            if request.transport is not None:
                request.transport.abort()
            return web.Response(status=500)
        if fault.status is not None:
            response = fault_response(fault)
            entry["status"] = response.status
            return response
    try:
        response = await handler(request)
    except web.HTTPException as exc:
        entry["status"] = exc.status
        raise
    entry["status"] = response.status
    return response


def fault_response(fault: Fault) -> web.Response:
    headers = {}
    if fault.retry_after is not None:
        headers["Retry-After"] = fault.retry_after
    if fault.status in (204, 304):  # statuses that must not carry a body
        return web.Response(status=fault.status, headers=headers)
    if fault.body is None:
        return web.Response(status=fault.status, text=f"injected fault: status {fault.status}", headers=headers)
    if isinstance(fault.body, str):
        return web.Response(status=fault.status, text=fault.body, headers=headers)
    return web.json_response(fault.body, status=fault.status, headers=headers)


def refuse(status: int, text: str) -> web.Response:
    return web.Response(status=status, text=text)


def parse_json(body: bytes) -> tuple[bool, Any]:
    try:
        return True, json.loads(body)
    except (UnicodeDecodeError, json.JSONDecodeError):
        return False, None


# ----- handlers ---------------------------------------------------------------

async def enroll(request: web.Request) -> web.Response:
    store: Store = request.app[STORE_KEY]
    ok, doc = parse_json(await request.read())
    if not ok or not isinstance(doc, dict):
        return refuse(400, "enrollment request must be a JSON object")
    facts = {k: v for k, v in doc.items() if k != "token"}
    agent = store.enroll(doc.get("token"), facts)
    if agent is None:
        return refuse(401, "invalid or already used enrollment token")
    log.info("enrolled agent %s (%s)", agent.agent_id, facts.get("hostname", ""))
    return web.json_response({"id": agent.agent_id, "api_key": agent.api_key})


def check_agent_key(request: web.Request, agent_id: str, key: str | None) -> web.Response | None:
    """The refusal for a request that may not speak for agent_id, or None."""
    store: Store = request.app[STORE_KEY]
    if not store.key_known(key):
        return refuse(401, "invalid api key")
    if not store.key_allows_agent(key, agent_id):
        return refuse(403, "api key does not belong to this agent")
    return None


async def ingest_logs(request: web.Request) -> web.Response:
    store: Store = request.app[STORE_KEY]
    agent_id = request.match_info["agent_id"]
    refusal = check_agent_key(request, agent_id, request.headers.get("X-API-Key"))
    if refusal is not None:
        return refusal
    if request.headers.get("X-Agent-ID") != agent_id:
        return refuse(403, "X-Agent-ID does not match the agent in the path")
    ok, records = parse_json(await request.read())
    if not ok or not isinstance(records, list):
        return refuse(400, "log batch must be a JSON array")
    if not all(isinstance(r, dict) for r in records):
        return refuse(400, "every event record must be a JSON object")
    store.add_events(agent_id, records)
    log.info("accepted %d events from %s (total %d)", len(records), agent_id, store.count_events())
    return web.json_response({"accepted": len(records)})


async def agent_config(request: web.Request) -> web.Response:
    store: Store = request.app[STORE_KEY]
    key = request.headers.get("X-API-Key")
    if not store.key_known(key):
        return refuse(401, "invalid api key")
    return web.json_response(store.config_for_key(key), status=200)


async def error_report(request: web.Request) -> web.Response:
    store: Store = request.app[STORE_KEY]
    body = await request.read()
    ok, report = parse_json(body)
    key = request.headers.get("X-API-Key")
    # Stored whatever the credentials: reports are evidence of agent failures,
    # and a test may want to see one sent with a stale key.
    store.add_error(request.headers.get("X-Agent-ID"), store.key_known(key),
                    report if ok else body.decode("utf-8", "replace"))
    status = request.app[ERROR_STATUS_KEY]
    if status == 204:
        return web.Response(status=204)
    return web.json_response({"status": "received"}, status=status)


async def inventory(request: web.Request) -> web.Response:
    store: Store = request.app[STORE_KEY]
    agent_id = request.match_info["agent_id"]
    key = request.headers.get("X-API-Key")
    refusal = check_agent_key(request, agent_id, key)
    if refusal is not None:
        return refusal
    if request.headers.get("Authorization") != f"Bearer {key}":
        return refuse(401, "Authorization must carry the same key as X-API-Key")
    ok, doc = parse_json(await request.read())
    if not ok or not isinstance(doc, dict):
        return refuse(400, "inventory must be a JSON object")
    store.add_inventory(agent_id, doc)
    return web.json_response({"status": "stored"})


async def download(request: web.Request) -> web.StreamResponse:
    name = request.match_info["name"]
    if name in (".", "..") or "/" in name or "\\" in name:
        return refuse(404, "no such file")
    path = Path(request.app[FILES_DIR_KEY]) / name
    if not path.is_file():
        return refuse(404, "no such file")
    return web.Response(body=path.read_bytes(), content_type="application/octet-stream")


