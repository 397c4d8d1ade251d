"""Command line and lifecycle of the development backend.

On start it prints one JSON line on standard output (and writes the same
object to <state-dir>/backend.json) once both ports listen; everything else it
says goes to standard error, so a parent process can read the line without
parsing logs.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import signal
import sqlite3
import ssl
import sys
import tempfile
from pathlib import Path
from typing import Optional

from aiohttp import web

from . import admin, api, guard, ws
from .certs import CertError, TlsFiles, ensure_tls_files
from .store import (ENROLL_TOKEN_PREFIX, STATE_FILE_NAME, StateError, Store, default_config, new_enroll_token,
                    valid_enroll_token)

HOST = "127.0.0.1"  # loopback only: this backend has no real authentication of its own admin side

# Channel modules plugged into both applications.
API_EXTENSIONS = (ws.setup_api,)
ADMIN_EXTENSIONS = (ws.setup_admin,)

log = logging.getLogger("devbackend")


def parse_args(argv: Optional[list] = None) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        prog="devbackend",
        description="Development backend for the ZARVO Brevanter agent: REST ingest API over HTTPS "
                    "with a private CA, and an admin API for tests.")
    p.add_argument("--state-dir", type=Path,
                   help="where certificates, files, backend.json and the state database go "
                        "(default: a new temporary directory)")
    p.add_argument("--plain", action="store_true", help="serve HTTP instead of HTTPS")
    p.add_argument("--require-client-cert", action="store_true",
                   help="refuse TLS clients without a certificate from the client CA")
    p.add_argument("--port", type=int, default=0, help="API port (default 0: any free port)")
    p.add_argument("--admin-port", type=int, default=0, help="admin port (default 0: any free port)")
    p.add_argument("--enroll-token", action="append", default=[], metavar="TOKEN",
                   help=f"one-time enrollment token, must begin with {ENROLL_TOKEN_PREFIX!r}; repeatable "
                        "(default: one random token)")
    p.add_argument("--api-key", action="append", default=[], metavar="KEY",
                   help="API key accepted for any agent id without enrollment; repeatable")
    p.add_argument("--config-file", type=Path, help="JSON missions document served at start")
    p.add_argument("--files-dir", type=Path, help="download directory (default: <state-dir>/files)")
    p.add_argument("--error-status", type=int, choices=(200, 201, 204), default=200,
                   help="status answered to error reports (default 200)")
    p.add_argument("--max-recorded-body", type=int, default=64 * 1024, metavar="BYTES",
                   help="bytes of each request body kept in the request record (default 65536)")
    p.add_argument("--update-signing-key", type=Path, metavar="FILE",
                   help="ECDSA P-256 private key (PEM) that signs the updates the console pushes")
    p.add_argument("--quiet", action="store_true", help="log warnings only")
    args = p.parse_args(argv)

    if args.plain and args.require_client_cert:
        p.error("--require-client-cert needs TLS; drop --plain")
    for token in args.enroll_token:
        if not valid_enroll_token(token):
            p.error(f"enrollment token {token!r} must begin with {ENROLL_TOKEN_PREFIX!r}")
    if any(not key for key in args.api_key):
        p.error("--api-key must not be empty")
    for port in (args.port, args.admin_port):
        if not 0 <= port <= 65535:
            p.error(f"port {port} out of range")
    return args


class ConfigFileError(Exception):
    pass


def load_config(path: Optional[Path]):
    if path is None:
        return default_config()
    try:
        return json.loads(path.read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise ConfigFileError(f"cannot load config file {path}: {exc}") from None


def server_ssl_context(files: TlsFiles, require_client_cert: bool) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(files.server_cert, files.server_key)
    if require_client_cert:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(cafile=files.client_ca_cert)
    return ctx


def start_info(args, state_dir: Path, files_dir: Path, files: Optional[TlsFiles],
               port: int, admin_port: int, store: Store, admin_token: str) -> dict:
    scheme = "http" if files is None else "https"
    base_url = f"{scheme}://{HOST}:{port}"
    api_url = base_url + api.API_PREFIX
    tokens = store.unused_tokens()
    env = {"API_URL": api_url}
    if tokens:
        env["ZARVO_ENROLLMENT_TOKEN"] = tokens[0]
    if files is not None:
        env["ZARVO_CA_FILE"] = str(files.ca_cert)
        if args.require_client_cert:
            env["ZARVO_CLIENT_CERT"] = str(files.client_cert)
            env["ZARVO_CLIENT_KEY"] = str(files.client_key)

    def path_or_none(attr: str):
        return None if files is None else str(getattr(files, attr))

    return {
        "status": "ready",
        "pid": os.getpid(),
        "port": port,
        "admin_port": admin_port,
        "tls": files is not None,
        "require_client_cert": bool(args.require_client_cert),
        "base_url": base_url,
        "api_url": api_url,
        "ws_base_url": base_url.replace("http", "ws", 1),
        "admin_url": f"http://{HOST}:{admin_port}/admin",
        "admin_token": admin_token,
        "state_dir": str(state_dir),
        "files_dir": str(files_dir),
        "ca_file": path_or_none("ca_cert"),
        "client_ca_file": path_or_none("client_ca_cert"),
        "client_cert_file": path_or_none("client_cert"),
        "client_key_file": path_or_none("client_key"),
        "enroll_tokens": tokens,
        "api_keys": sorted(store.extra_keys),
        "agent_env": env,
        "update_signing_key": str(args.update_signing_key.resolve()) if args.update_signing_key else None,
    }


async def serve(args) -> None:
    initial_config = load_config(args.config_file)
    state_dir = (args.state_dir or Path(tempfile.mkdtemp(prefix="devbackend-"))).resolve()
    state_dir.mkdir(parents=True, exist_ok=True)
    files_dir = (args.files_dir or state_dir / "files").resolve()
    files_dir.mkdir(parents=True, exist_ok=True)
    files = None if args.plain else ensure_tls_files(state_dir)

    store = Store(initial_config=initial_config,
                  initial_tokens=tuple(args.enroll_token or [new_enroll_token()]),
                  static_keys=tuple(args.api_key),
                  max_recorded_body=args.max_recorded_body,
                  path=state_dir / STATE_FILE_NAME,
                  # A restart keeps missions edited through the admin side, unless a file is given.
                  keep_stored_config=args.config_file is None)
    api_app = api.create_api_app(store, files_dir, args.error_status, API_EXTENSIONS)
    admin_token = guard.new_admin_token()
    admin_app = admin.create_admin_app(store, files_dir, ADMIN_EXTENSIONS, admin_token)

    api_runner = web.AppRunner(api_app, access_log_class=api.AccessLogger)
    admin_runner = web.AppRunner(admin_app, access_log=None)
    await api_runner.setup()
    await admin_runner.setup()
    try:
        ssl_ctx = None if files is None else server_ssl_context(files, args.require_client_cert)
        await web.TCPSite(api_runner, HOST, args.port, ssl_context=ssl_ctx, shutdown_timeout=1.0).start()
        await web.TCPSite(admin_runner, HOST, args.admin_port, shutdown_timeout=1.0).start()
        port = api_runner.addresses[0][1]
        admin_port = admin_runner.addresses[0][1]

        # Handlers first: a reader may signal us the moment it has read the start line.
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, stop.set)

        info = start_info(args, state_dir, files_dir, files, port, admin_port, store, admin_token)
        admin_app[admin.INFO_KEY].update(info)
        line = json.dumps(info, sort_keys=True)
        tmp = state_dir / "backend.json.tmp"
        # It holds the admin token: readable by its owner only, from its first byte on.
        tmp.unlink(missing_ok=True)
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as out:
            out.write(line + "\n")
        tmp.replace(state_dir / "backend.json")
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
        log.info("API at %s, admin at %s", info["api_url"], info["admin_url"])

        await stop.wait()
        log.info("stopping")
    finally:
        await api_runner.cleanup()
        await admin_runner.cleanup()
        store.close()


def main(argv: Optional[list] = None) -> int:
    args = parse_args(argv)
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING if args.quiet else logging.INFO,
                        format="%(asctime)s %(name)s: %(message)s")
    try:
        asyncio.run(serve(args))
    except (CertError, ConfigFileError, OSError, StateError, sqlite3.Error) as exc:
        # Bad config file, busy port, openssl failure: one line, no trace.
        print(f"devbackend: {exc}", file=sys.stderr)
        return 1
    return 0
