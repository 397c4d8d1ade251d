"""The console page: a look at what the agents sent, and buttons to steer them.

Served by the admin application, so it shares the admin's address and its
guard (devbackend/guard.py): no login, but loopback only, changes as JSON from
the page's own origin, and with the start's admin token, which the page gets
written into it.

    GET  /console/                       the page (index.html, app.js, style.css)
    GET  /console/api/agents             enrolled agents, last heartbeat and metrics, connected or not
    GET  /console/api/events             ?agent_id= &dataset= &since_seq= &limit=: newest first, with counts
    GET  /console/api/datasets           ?agent_id=: datasets and their counts, largest first
    GET  /console/api/events-per-minute  ?minutes= &agent_id=
    GET  /console/api/missions           the missions document served to agents
    PUT  /console/api/missions           replace it and tell the connected agents ("config_updated")
    POST /console/api/command            {"agent_id", "line"} or {"agent_id", "command", "args"}
    GET  /console/api/command/{request_id}   ?agent_id= &after_seq=: the agent's response, once there
    GET  /console/api/playbooks          the sample playbooks
    POST /console/api/playbook           {"agent_id", "name", "variables"?}
    GET  /console/api/playbook/{run_id}  ?agent_id=: the run record, once there
    POST /console/api/rotate-key         {"agent_id"}: a new key for the agent, pushed to it
    GET  /console/api/files              files an update can be made of
    POST /console/api/update             {"agent_id", "version", "file"}; with --update-signing-key
                                         the command carries the update's signature
    GET  /console/api/update-status      ?agent_id=: the agent's update reports, newest first
"""

from __future__ import annotations

import asyncio
import base64
import datetime
import hashlib
import json
import shlex
import uuid
from pathlib import Path
from typing import Any, Optional

from aiohttp import web

from . import guard, ws
from .store import Store

STATIC_DIR = Path(__file__).resolve().parent / "console"
STATIC_FILES = {
    "": ("index.html", "text/html"),
    "index.html": ("index.html", "text/html"),
    "app.js": ("app.js", "application/javascript"),
    "style.css": ("style.css", "text/css"),
}
STORE_KEY = "devbackend.console.store"
MAX_LIMIT = 1000
KEY_LIFETIME = datetime.timedelta(days=90)


def say(name: str, text: str) -> list:
    """Steps that print text: echo is a program on Linux and a shell built-in on Windows."""
    return [
        {"name": name, "action": "shell", "params": {"command": "echo", "args": text}, "when": {"os": "linux"}},
        {"name": name, "action": "shell", "params": {"command": "cmd", "args": "/c echo " + text},
         "when": {"os": "windows"}},
    ]


# Sample playbooks: a run that registers and reuses outputs, and one whose failure rolls back.
# The steps carry OS conditions so that each runs on the Linux and the Windows agent alike.
SAMPLE_PLAYBOOKS = {
    "host-facts": {
        "name": "host-facts",
        "description": "Gathers the kernel and user name, then reports them in one line",
        "steps": [
            {"name": "kernel", "action": "shell", "params": {"command": "uname", "args": "-sr"},
             "when": {"os": "linux"}, "register": "kernel"},
            {"name": "kernel", "action": "shell", "params": {"command": "cmd", "args": "/c ver"},
             "when": {"os": "windows"}, "register": "kernel"},
            {"name": "user", "action": "shell", "params": {"command": "whoami"}, "register": "user"},
            *say("report", "{{.user}} on {{.kernel}}"),
        ],
    },
    "rollback-demo": {
        "name": "rollback-demo",
        "description": "A step that fails on purpose, so that the rollback steps run",
        "steps": [
            *say("prepare", "preparing"),
            {"name": "check", "action": "assert", "params": {"equals": "ready", "actual": "not ready"}},
            *say("never", "not reached"),
        ],
        "on_failure": say("undo", "rolled back"),
    },
}


class ConsoleError(Exception):
    def __init__(self, status: int, text: str) -> None:
        super().__init__(text)
        self.status = status


def setup_console(app: web.Application, store: Store) -> None:
    app[STORE_KEY] = store
    app.middlewares.append(console_errors)
    r = app.router
    r.add_get("/console", lambda request: web.HTTPFound("/console/"))
    r.add_get("/console/api/agents", agents)
    r.add_get("/console/api/events", events)
    r.add_get("/console/api/datasets", datasets)
    r.add_get("/console/api/events-per-minute", events_per_minute)
    r.add_get("/console/api/missions", get_missions)
    r.add_put("/console/api/missions", put_missions)
    r.add_post("/console/api/command", run_command)
    r.add_get("/console/api/command/{request_id}", command_response)
    r.add_get("/console/api/playbooks", playbooks)
    r.add_post("/console/api/playbook", run_playbook)
    r.add_get("/console/api/playbook/{run_id}", playbook_result)
    r.add_post("/console/api/rotate-key", rotate_key)
    r.add_get("/console/api/files", files)
    r.add_post("/console/api/update", push_update)
    r.add_get("/console/api/update-status", update_status)
    r.add_get("/console/{name:[a-z.]*}", static)


# ----- errors -------------------------------------------------------------------

@web.middleware
async def console_errors(request: web.Request, handler):
    try:
        return await handler(request)
    except ConsoleError as exc:
        return web.json_response({"error": str(exc)}, status=exc.status)


# ----- helpers ------------------------------------------------------------------

def store_of(request: web.Request) -> Store:
    return request.app[STORE_KEY]


def hub_of(request: web.Request) -> ws.Hub:
    return ws.hub_for(store_of(request))


def int_arg(request: web.Request, name: str, default: Optional[int], low: int = 0,
            high: Optional[int] = None) -> Optional[int]:
    raw = request.query.get(name)
    if raw is None or raw == "":
        return default
    try:
        value = int(raw)
    except ValueError:
        raise ConsoleError(400, f"{name} must be an integer") from None
    if value < low or (high is not None and value > high):
        raise ConsoleError(400, f"{name} must be from {low} to {high}" if high is not None
                           else f"{name} must be at least {low}")
    return value


def text_arg(request: web.Request, name: str) -> Optional[str]:
    value = request.query.get(name)
    return value if value else None


async def json_body(request: web.Request) -> dict:
    try:
        doc = json.loads(await request.read())
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise ConsoleError(400, f"body is not JSON: {exc}") from None
    if not isinstance(doc, dict):
        raise ConsoleError(400, "body must be a JSON object")
    return doc


def known_agent(store: Store, doc: dict) -> str:
    agent_id = doc.get("agent_id")
    if not isinstance(agent_id, str) or agent_id not in store.agents:
        raise ConsoleError(404, "unknown agent")
    return agent_id


async def send_to_agent(request: web.Request, agent_id: Optional[str], message: dict) -> int:
    """Sends message on the agent's open connections (every agent's without an id)."""
    sent = 0
    text = json.dumps(message)
    for conn in hub_of(request).targets(agent_id):
        try:
            await conn["ws"].send_str(text)
            sent += 1
        except (ConnectionError, RuntimeError):
            pass
    if agent_id is not None and sent == 0:
        raise ConsoleError(409, "the agent is not connected")
    return sent


def last_channel_seq(store: Store) -> int:
    newest = store.channel_messages(limit=1)
    return newest[0]["seq"] if newest else 0


# ----- routes -------------------------------------------------------------------

TOKEN_PLACEHOLDER = b"{{admin_token}}"


async def static(request: web.Request) -> web.StreamResponse:
    entry = STATIC_FILES.get(request.match_info["name"])
    if entry is None:
        raise web.HTTPNotFound()
    name, content_type = entry
    body = (STATIC_DIR / name).read_bytes()
    if name == "index.html":
        # The page's script sends the start's token back with every change (see guard.py).
        body = body.replace(TOKEN_PLACEHOLDER, request.app.get(guard.TOKEN_KEY, "").encode())
    return web.Response(body=body, content_type=content_type, charset="utf-8",
                        headers={"Cache-Control": "no-store",
                                 "Content-Security-Policy": "default-src 'self'; frame-ancestors 'none'"})


async def agents(request: web.Request) -> web.Response:
    hub = hub_of(request)
    out = store_of(request).agents_overview()
    for agent in out:
        agent["connected"] = bool(hub.connections.get(agent["id"]))
    return web.json_response({"agents": out})


async def events(request: web.Request) -> web.Response:
    store = store_of(request)
    agent_id, dataset = text_arg(request, "agent_id"), text_arg(request, "dataset")
    listed = store.query_events(agent_id=agent_id, dataset=dataset,
                                since_seq=int_arg(request, "since_seq", None),
                                limit=int_arg(request, "limit", 100, 1, MAX_LIMIT))
    return web.json_response({"events": listed,
                              "count": store.count_events(agent_id=agent_id, dataset=dataset),
                              "total": store.count_events(agent_id=agent_id)})


async def datasets(request: web.Request) -> web.Response:
    return web.json_response({"datasets": store_of(request).dataset_counts(text_arg(request, "agent_id"))})


async def events_per_minute(request: web.Request) -> web.Response:
    minutes = int_arg(request, "minutes", 30, 1, 24 * 60)
    return web.json_response({"minutes": store_of(request).events_per_minute(minutes, text_arg(request, "agent_id"))})


async def get_missions(request: web.Request) -> web.Response:
    return web.json_response(store_of(request).config)


async def put_missions(request: web.Request) -> web.Response:
    doc = await json_body(request)
    if not isinstance(doc.get("missions", []), list):
        raise ConsoleError(400, "missions must be a list")
    store = store_of(request)
    store.config = doc
    notified = await send_to_agent(request, None, {"type": "config_updated"})
    return web.json_response({"saved": True, "notified": notified})


async def run_command(request: web.Request) -> web.Response:
    store = store_of(request)
    doc = await json_body(request)
    agent_id = known_agent(store, doc)
    if "line" in doc:
        if not isinstance(doc["line"], str):
            raise ConsoleError(400, "line must be a text")
        try:
            # Only splits into program and arguments: the agent runs them without a shell.
            words = shlex.split(doc["line"])
        except ValueError as exc:
            raise ConsoleError(400, f"cannot split the command line: {exc}") from None
        if not words:
            raise ConsoleError(400, "give a command")
        command, args = words[0], words[1:]
    else:
        command, args = doc.get("command"), doc.get("args", [])
        if not isinstance(command, str) or not command:
            raise ConsoleError(400, "give a command")
        if not isinstance(args, list) or not all(isinstance(a, str) for a in args):
            raise ConsoleError(400, "args must be a list of texts")
    data = {"request_id": "console-" + uuid.uuid4().hex[:12], "command": command, "args": args}
    timeout = doc.get("timeout_seconds")
    if timeout is not None:
        if not isinstance(timeout, int) or isinstance(timeout, bool) or timeout < 1:
            raise ConsoleError(400, "timeout_seconds must be a positive integer")
        data["timeout_seconds"] = timeout
    after = last_channel_seq(store)
    await send_to_agent(request, agent_id, {"type": "remote_command", "data": data})
    return web.json_response({"request_id": data["request_id"], "after_seq": after})


async def command_response(request: web.Request) -> web.Response:
    store = store_of(request)
    request_id = request.match_info["request_id"]
    agent_id = text_arg(request, "agent_id")
    after = int_arg(request, "after_seq", 0)
    for entry in store.channel_messages(agent_id=agent_id, type="remote_command_response", limit=MAX_LIMIT):
        if entry["seq"] <= after:
            break
        data = entry["message"].get("data")
        if not isinstance(data, dict):
            continue
        # A refusal by the mission gate carries no request id: it answers the request sent before it.
        if data.get("request_id") == request_id or (set(data) == {"error"} and agent_id is not None):
            return web.json_response({"response": data, "received_at": entry["received_at"]})
    return web.json_response({"response": None})


async def playbooks(request: web.Request) -> web.Response:
    return web.json_response({"playbooks": list(SAMPLE_PLAYBOOKS.values())})


async def run_playbook(request: web.Request) -> web.Response:
    store = store_of(request)
    doc = await json_body(request)
    agent_id = known_agent(store, doc)
    playbook = SAMPLE_PLAYBOOKS.get(doc.get("name"))
    if playbook is None:
        raise ConsoleError(404, "unknown sample playbook")
    variables = doc.get("variables", {})
    if not isinstance(variables, dict) or not all(isinstance(v, str) for v in variables.values()):
        raise ConsoleError(400, "variables must be an object of texts")
    # The run record carries its variables back, so a marker variable finds this run's result.
    run_id = "console-" + uuid.uuid4().hex[:12]
    await send_to_agent(request, agent_id, {"type": "run_playbook", "data": {
        "playbook": playbook, "variables": {**variables, "console_run": run_id}}})
    return web.json_response({"run_id": run_id})


async def playbook_result(request: web.Request) -> web.Response:
    run_id = request.match_info["run_id"]
    for entry in store_of(request).channel_messages(agent_id=text_arg(request, "agent_id"),
                                                    type="playbook_result", limit=MAX_LIMIT):
        data = entry["message"].get("data")
        if isinstance(data, dict) and isinstance(data.get("variables"), dict) \
                and data["variables"].get("console_run") == run_id:
            return web.json_response({"result": data, "received_at": entry["received_at"]})
    return web.json_response({"result": None})


def mask(key: str) -> str:
    return f"{key[:3]}…({len(key)} characters)"


async def rotate_key(request: web.Request) -> web.Response:
    """Issues a new key for the agent and pushes it.

    The previous key stays accepted until the next rotation, so that uploads
    already under way when the agent switches do not fail; the one before it
    is revoked now.
    """
    store = store_of(request)
    doc = await json_body(request)
    agent_id = known_agent(store, doc)
    if not ws.hub_for(store).connections.get(agent_id):
        raise ConsoleError(409, "the agent is not connected")
    try:
        new_key, version = store.rotate_agent_key(agent_id)
    except KeyError:
        raise ConsoleError(404, "unknown agent") from None
    expires_at = (datetime.datetime.now(datetime.timezone.utc) + KEY_LIFETIME).strftime("%Y-%m-%dT%H:%M:%SZ")
    await send_to_agent(request, agent_id, {"type": "api_key_rotation", "data": {
        "api_key": new_key, "version": version, "expires_at": expires_at}})
    # The key itself is never shown: only its length and first characters.
    return web.json_response({"version": version, "expires_at": expires_at, "key": mask(new_key)})


def files_dir_of(request: web.Request) -> Path:
    from . import admin
    return Path(request.app[admin.FILES_DIR_KEY])


async def files(request: web.Request) -> web.Response:
    folder = files_dir_of(request)
    out = [{"name": p.name, "size": p.stat().st_size} for p in sorted(folder.iterdir()) if p.is_file()] \
        if folder.is_dir() else []
    return web.json_response({"files": out})


async def push_update(request: web.Request) -> web.Response:
    from . import admin
    store = store_of(request)
    doc = await json_body(request)
    agent_id = known_agent(store, doc)
    version, name = doc.get("version"), doc.get("file")
    if not isinstance(version, str) or not version:
        raise ConsoleError(400, "give a version")
    if not isinstance(name, str) or name in ("", ".", "..") or "/" in name or "\\" in name:
        raise ConsoleError(400, "file must be a plain name")
    path = files_dir_of(request) / name
    if not path.is_file():
        raise ConsoleError(404, "no such file")
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    info = request.app[admin.INFO_KEY]
    url = f"{info.get('api_url', '')}/files/{name}"
    data = {"version": version, "download_url": url, "sha256": digest}
    if info.get("update_signing_key"):
        data["signature"] = await sign_update(info["update_signing_key"], version, digest)
    await send_to_agent(request, agent_id, {"type": "auto_update", "data": data})
    return web.json_response(data)


async def sign_update(key_file: str, version: str, digest: str) -> str:
    """The Base64 of `openssl dgst -sha256 -sign` over the text an agent checks."""
    proc = await asyncio.create_subprocess_exec(
        "openssl", "dgst", "-sha256", "-sign", key_file, stdin=asyncio.subprocess.PIPE,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    signature, err = await proc.communicate(f"zarvo-update\n{version}\n{digest}\n".encode())
    if proc.returncode != 0:
        raise ConsoleError(500, "cannot sign the update: " + err.decode(errors="replace").strip())
    return base64.b64encode(signature).decode()


async def update_status(request: web.Request) -> web.Response:
    reports = store_of(request).channel_messages(agent_id=text_arg(request, "agent_id"),
                                                 type="auto_update_status", limit=20)
    return web.json_response({"reports": [{"received_at": r["received_at"], **r["message"]} for r in reports]})
