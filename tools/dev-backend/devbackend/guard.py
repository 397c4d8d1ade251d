"""What stands in for a login on the admin side (the admin API and the console).

The admin port answers on 127.0.0.1 only, but a web page open in any browser
on the same machine can still send it requests. So:

- every request must come from a loopback address and name a loopback host
  (127.0.0.1, ::1, localhost): a page elsewhere cannot reach the port through a
  DNS name rebound to 127.0.0.1 (403);
- every change (any method but GET and HEAD) must be sent as application/json
  (415 otherwise), which a plain form or a "simple" cross-site request cannot
  be; PUT /admin/files/{name} takes application/octet-stream as well;
- a change that carries an Origin must come from the admin side's own origin
  (403 otherwise);
- and every change must carry this start's admin token in the X-Admin-Token
  header (403 otherwise). The token is made anew at each start, given in the
  start line and in backend.json (readable by its owner only), and written into
  the console page, whose script sends it back; a page of another origin can
  read none of these.
"""

from __future__ import annotations

import hmac
import ipaddress
import secrets
from typing import Optional

from aiohttp import web

TOKEN_HEADER = "X-Admin-Token"
TOKEN_KEY = "devbackend.admin_token"
READ_METHODS = ("GET", "HEAD")
GUARDED_PREFIXES = ("/admin", "/console")


def new_admin_token() -> str:
    return secrets.token_urlsafe(32)


def loopback_host(host: Optional[str]) -> bool:
    """Whether a Host header (name[:port]) names this machine's loopback."""
    if not host:
        return False
    name = host
    if name.startswith("["):
        name = name[1:name.find("]")] if "]" in name else ""
    elif name.count(":") == 1:
        name = name.split(":", 1)[0]
    if name.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return False


def refusal(status: int, text: str) -> web.Response:
    return web.json_response({"error": text}, status=status)


def accepted_content_type(request: web.Request) -> bool:
    if request.content_type == "application/json":
        return True
    return (request.method == "PUT" and request.path.startswith("/admin/files/")
            and request.content_type == "application/octet-stream")


@web.middleware
async def admin_guard(request: web.Request, handler):
    if not request.path.startswith(GUARDED_PREFIXES):
        return await handler(request)
    try:
        remote_ok = ipaddress.ip_address(request.remote or "").is_loopback
    except ValueError:
        remote_ok = False
    if not remote_ok or not loopback_host(request.host):
        return refusal(403, "the admin side answers on loopback only")
    if request.method not in READ_METHODS:
        if not accepted_content_type(request):
            return refusal(415, "changes must be sent as application/json")
        origin = request.headers.get("Origin")
        if origin is not None and origin != f"http://{request.host}":
            return refusal(403, "cross-origin change refused")
        token = request.app.get(TOKEN_KEY, "")
        given = request.headers.get(TOKEN_HEADER, "")
        if not token or not hmac.compare_digest(given.encode(), token.encode()):
            return refusal(403, f"changes need this start's admin token in {TOKEN_HEADER}")
    return await handler(request)
