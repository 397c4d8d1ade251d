"""Control channel endpoint: /ws/agents/{agent_id}.

The agent derives this URL from API_URL by dropping the "/api/v1" suffix, so
the route sits at the root of the API server, not under the API prefix.

For now the route only answers 501, which the agent treats as a refused
handshake and retries later. The module keeps the shape a full channel needs:
`setup_api` adds routes to the agent-facing application and registers the
route name for faults and request filters; `setup_admin` is where admin
routes for pushing messages to connected agents belong.
"""

from __future__ import annotations

from aiohttp import web

from .store import Store

WS_ROUTE = "ws"


def setup_api(app: web.Application, store: Store) -> None:
    store.routes.add(WS_ROUTE)
    app.router.add_get("/ws/agents/{agent_id}", control_channel, name=WS_ROUTE)


def setup_admin(app: web.Application, store: Store) -> None:
    """No admin routes until the channel carries messages."""


async def control_channel(request: web.Request) -> web.Response:
    return web.Response(status=501, text="control channel not implemented")
