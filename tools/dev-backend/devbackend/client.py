"""Starts the development backend as a child process and drives its admin API.

Standard library only, so any pytest tree can use it by path:

    sys.path.insert(0, "<repo>/tools/dev-backend")
    from devbackend.client import DevBackend

    with DevBackend(state_dir=tmp_path / "backend") as backend:
        env = {**os.environ, **backend.agent_env}
        ...  # run the agent with env
        backend.wait_for_events(3)

Admin calls raise AdminError on any status outside 200-299. `call_api` talks
to the agent-facing side with the backend's CA (and client certificate on
request), for checks that do not need the agent.
"""

from __future__ import annotations

import base64
import json
import os
import selectors
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Any, Callable, Iterable, Optional

PACKAGE_ROOT = Path(__file__).resolve().parent.parent  # tools/dev-backend
PYTHON = "/usr/bin/python3"

# Loopback only: environment proxy settings must never route these requests.
_OPENER_HANDLERS = (urllib.request.ProxyHandler({}),)


class AdminError(RuntimeError):
    def __init__(self, status: int, body: str):
        super().__init__(f"admin call failed with status {status}: {body}")
        self.status = status
        self.body = body


class StartError(RuntimeError):
    pass


class ApiResponse:
    """What the agent-facing side answered; status None when the connection
    ended without an answer."""

    def __init__(self, status: Optional[int], headers: dict, body: bytes, error: Optional[Exception] = None):
        self.status = status
        self.headers = headers
        self.body = body
        self.error = error

    @property
    def text(self) -> str:
        return self.body.decode("utf-8", "replace")

    def json(self) -> Any:
        return json.loads(self.body)

    def __repr__(self) -> str:
        return f"ApiResponse(status={self.status}, body={self.body[:200]!r}, error={self.error!r})"


class DevBackend:
    def __init__(self, state_dir: Optional[os.PathLike] = None, *, plain: bool = False,
                 require_client_cert: bool = False, enroll_tokens: Iterable[str] = (),
                 api_keys: Iterable[str] = (), config: Any = None, files_dir: Optional[os.PathLike] = None,
                 error_status: Optional[int] = None, extra_args: Iterable[str] = (),
                 python: str = PYTHON, start_timeout: float = 30.0, keep_state: bool = False):
        self._own_state = state_dir is None
        self.state_dir = Path(state_dir) if state_dir else Path(tempfile.mkdtemp(prefix="devbackend-"))
        self.keep_state = keep_state
        self.start_timeout = start_timeout
        args = [python, "-m", "devbackend", "--state-dir", str(self.state_dir)]
        if plain:
            args.append("--plain")
        if require_client_cert:
            args.append("--require-client-cert")
        for token in enroll_tokens:
            args += ["--enroll-token", token]
        for key in api_keys:
            args += ["--api-key", key]
        if config is not None:
            self.state_dir.mkdir(parents=True, exist_ok=True)
            config_file = self.state_dir / "initial-config.json"
            config_file.write_text(json.dumps(config))
            args += ["--config-file", str(config_file)]
        if files_dir is not None:
            args += ["--files-dir", str(files_dir)]
        if error_status is not None:
            args += ["--error-status", str(error_status)]
        args += list(extra_args)
        self.args = args
        self.proc: Optional[subprocess.Popen] = None
        self.info: dict = {}
        self._opener = urllib.request.build_opener(*_OPENER_HANDLERS)

    # ----- lifecycle --------------------------------------------------------

    def start(self) -> "DevBackend":
        self.state_dir.mkdir(parents=True, exist_ok=True)
        self.log_file = self.state_dir / "backend.log"
        with open(self.log_file, "ab") as log:
            self.proc = subprocess.Popen(self.args, cwd=PACKAGE_ROOT, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=log)
        line = self._read_start_line()
        try:
            self.info = json.loads(line)
        except json.JSONDecodeError:
            self.stop()
            raise StartError(f"backend printed no start line but {line!r}; log:\n{self.log_text()}") from None
        return self

    def _read_start_line(self) -> bytes:
        assert self.proc is not None and self.proc.stdout is not None
        deadline = time.monotonic() + self.start_timeout
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            while True:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    self.stop()
                    raise StartError(f"backend did not start within {self.start_timeout}s; log:\n{self.log_text()}")
                if sel.select(timeout=remaining):
                    line = self.proc.stdout.readline()
                    if not line:
                        self.proc.wait()
                        raise StartError(f"backend exited with status {self.proc.returncode}; "
                                         f"log:\n{self.log_text()}")
                    return line

    def stop(self, timeout: float = 5.0) -> Optional[int]:
        """Stops the backend (SIGTERM, then SIGKILL) and returns its exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout is not None:
            self.proc.stdout.close()
        code = self.proc.returncode
        self.proc = None
        if self._own_state and not self.keep_state:
            shutil.rmtree(self.state_dir, ignore_errors=True)
        return code

    def __enter__(self) -> "DevBackend":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def log_text(self) -> str:
        try:
            return self.log_file.read_text(errors="replace")
        except (OSError, AttributeError):
            return ""

    # ----- what the agent needs -----------------------------------------------

    @property
    def api_url(self) -> str:
        return self.info["api_url"]

    @property
    def admin_url(self) -> str:
        return self.info["admin_url"]

    @property
    def admin_token(self) -> str:
        """What every change on the admin side must carry in X-Admin-Token (new at each start)."""
        return self.info.get("admin_token", "")

    @property
    def ca_file(self) -> Optional[str]:
        return self.info.get("ca_file")

    @property
    def client_cert(self) -> Optional[str]:
        return self.info.get("client_cert_file")

    @property
    def client_key(self) -> Optional[str]:
        return self.info.get("client_key_file")

    @property
    def agent_env(self) -> dict:
        """Environment for an agent run against this backend (API_URL, CA, token)."""
        return dict(self.info["agent_env"])

    # ----- admin API ----------------------------------------------------------

    def admin(self, method: str, path: str, body: Any = None, raw: Optional[bytes] = None,
              query: Optional[dict] = None) -> Any:
        url = self.admin_url + path
        if query:
            url += "?" + urllib.parse.urlencode({k: v for k, v in query.items() if v is not None})
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        req = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json",
                                              "X-Admin-Token": self.admin_token})
        try:
            with self._opener.open(req, timeout=10) as resp:
                return json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as exc:
            raise AdminError(exc.code, exc.read().decode("utf-8", "replace")) from None

    def set_config(self, doc: Any, agent_id: Optional[str] = None) -> Any:
        return self.admin("PUT", "/config", doc, query={"agent_id": agent_id})

    def add_fault(self, route: str, count: int = 1, **fault) -> list:
        """Fault for the next `count` requests of `route`: status, retry_after,
        delay_ms, drop, body."""
        return self.admin("POST", "/faults", {"route": route, "count": count, **fault})["faults"]

    def clear_faults(self) -> None:
        self.admin("DELETE", "/faults")

    def events(self, agent_id: Optional[str] = None) -> list:
        return self.admin("GET", "/events", query={"agent_id": agent_id})["events"]

    def event_count(self, agent_id: Optional[str] = None) -> int:
        return self.admin("GET", "/events", query={"agent_id": agent_id})["count"]

    def requests(self, route: Optional[str] = None) -> list:
        return self.admin("GET", "/requests", query={"route": route})["requests"]

    def errors(self) -> list:
        return self.admin("GET", "/errors")["errors"]

    def inventory(self, agent_id: Optional[str] = None) -> list:
        return self.admin("GET", "/inventory", query={"agent_id": agent_id})["inventory"]

    def reset(self, credentials: bool = False) -> None:
        self.admin("POST", "/reset", {"credentials": credentials})

    def add_tokens(self, *tokens: str) -> list:
        """Adds enrollment tokens, or makes one when none is given; returns them."""
        return self.admin("POST", "/tokens", {"tokens": list(tokens)} if tokens else {})["tokens"]

    def agents(self) -> list:
        return self.admin("GET", "/agents")["agents"]

    def add_api_keys(self, *keys: str) -> None:
        self.admin("POST", "/api-keys", {"add": list(keys)})

    def revoke_api_keys(self, *keys: str) -> None:
        self.admin("POST", "/api-keys", {"revoke": list(keys)})

    def put_file(self, name: str, data: bytes) -> dict:
        """Publishes a download; returns name, size, sha256 and url."""
        return self.admin("PUT", "/files/" + urllib.parse.quote(name, safe=""), raw=data)

    # ----- control channel ----------------------------------------------------

    def ws_connections(self, agent_id: Optional[str] = None) -> list:
        conns = self.admin("GET", "/ws/connections")["connections"]
        return [c for c in conns if agent_id is None or c["agent_id"] == agent_id]

    def ws_messages(self, type: Optional[str] = None, agent_id: Optional[str] = None) -> list:
        return self.admin("GET", "/ws/messages", query={"type": type, "agent_id": agent_id})["messages"]

    def ws_clear(self) -> None:
        self.admin("DELETE", "/ws/messages")

    def ws_handshakes(self) -> list:
        return self.admin("GET", "/ws/handshakes")["handshakes"]

    def ws_send(self, message: Any = None, raw: Optional[str] = None, agent_id: Optional[str] = None,
                binary: bool = False, raw_bytes: Optional[bytes] = None) -> int:
        """Pushes a message (a JSON value, raw text, or raw bytes that need not be UTF-8) to the
        connected agent(s)."""
        if raw_bytes is not None:
            body: dict = {"raw_base64": base64.b64encode(raw_bytes).decode()}
        else:
            body = {"raw": raw} if raw is not None else {"message": message}
        if agent_id is not None:
            body["agent_id"] = agent_id
        if binary:
            body["binary"] = True
        return self.admin("POST", "/ws/send", body)["sent"]

    def ws_drop(self, agent_id: Optional[str] = None) -> int:
        return self.admin("POST", "/ws/drop", {} if agent_id is None else {"agent_id": agent_id})["dropped"]

    def ws_answer_pings(self, answer: bool) -> None:
        self.admin("POST", "/ws/pings", {"answer": answer})

    def ws_server_pings(self, interval: float) -> None:
        self.admin("POST", "/ws/server-pings", {"interval": interval})

    def wait_for_ws(self, agent_id: Optional[str] = None, timeout: float = 10.0) -> dict:
        """Waits until an agent is connected on the control channel; returns the connection."""
        return self.wait_for(lambda: (self.ws_connections(agent_id) or [None])[-1], timeout,
                             what="a control channel connection")

    def wait_for_ws_message(self, type: str, count: int = 1, timeout: float = 10.0,
                            agent_id: Optional[str] = None) -> list:
        return self.wait_for(lambda: (lambda m: m if len(m) >= count else None)(self.ws_messages(type, agent_id)),
                             timeout, what=f"{count} {type!r} messages")

    # ----- waiting ------------------------------------------------------------

    @staticmethod
    def wait_for(check: Callable[[], Any], timeout: float = 10.0, interval: float = 0.05,
                 what: str = "condition") -> Any:
        """Polls check() until it returns something truthy, which is returned."""
        deadline = time.monotonic() + timeout
        while True:
            value = check()
            if value:
                return value
            if time.monotonic() >= deadline:
                raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
            time.sleep(interval)

    def wait_for_events(self, count: int, timeout: float = 10.0, agent_id: Optional[str] = None) -> list:
        """Waits until at least `count` events arrived; returns all of them."""
        return self.wait_for(lambda: (lambda e: e if len(e) >= count else None)(self.events(agent_id)),
                             timeout, what=f"{count} events")

    # ----- agent-facing API ---------------------------------------------------

    def ssl_context(self, client_cert: bool = False) -> Optional[ssl.SSLContext]:
        """A client context trusting only this backend's CA."""
        if not self.info.get("tls"):
            return None
        ctx = ssl.create_default_context(cafile=self.ca_file)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        if client_cert:
            ctx.load_cert_chain(self.client_cert, self.client_key)
        return ctx

    def call_api(self, method: str, path: str, body: Any = None, headers: Optional[dict] = None,
                 raw: Optional[bytes] = None, client_cert: bool = False,
                 context: Optional[ssl.SSLContext] = None, timeout: float = 10.0,
                 root: bool = False) -> ApiResponse:
        """One request to api_url + path (base_url + path with root, as for
        the control channel). HTTP errors come back as responses; a
        connection that ends without an answer has status None."""
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        all_headers = {"Content-Type": "application/json", **(headers or {})}
        url = (self.info["base_url"] if root else self.api_url) + path
        req = urllib.request.Request(url, data=data, method=method, headers=all_headers)
        ctx = context if context is not None else self.ssl_context(client_cert)
        opener = urllib.request.build_opener(*_OPENER_HANDLERS, urllib.request.HTTPSHandler(context=ctx))
        try:
            with opener.open(req, timeout=timeout) as resp:
                return ApiResponse(resp.status, dict(resp.headers), resp.read())
        except urllib.error.HTTPError as exc:
            return ApiResponse(exc.code, dict(exc.headers), exc.read())
        except (urllib.error.URLError, ConnectionError, OSError) as exc:
            return ApiResponse(None, {}, b"", exc)
