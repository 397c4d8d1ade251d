"""Helpers for end-to-end tests of the Windows agent under Wine: the .exe, its environment, runs.

Wine's system processes may outlive the agent and inherit whatever the wine process holds, so a
run never hands the agent a pipe: stdin is /dev/null, stdout and stderr are files.
"""
import os
import pathlib
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e_common"))
from e2e_common import ROOT, queued_events, scrubbed_environ, write_queue  # noqa: E402,F401  (re-exported)

WINE64 = "/usr/lib/wine/wine64"


def agent_exe() -> str:
    path = os.environ.get("ZARVO_AGENT_EXE") or str(ROOT / "build-win" / "zarvo-agent.exe")
    if not os.path.exists(path):
        # wine64 would print "Application could not be started" and look like a failing agent.
        pytest.fail(f"agent executable {path} is missing: build it first (make windows)")
    return path


def win_path(path) -> str:
    """The Wine name of a Unix path: the root is drive Z:."""
    return "Z:" + str(path).replace("/", "\\")


def clean_env(data: pathlib.Path) -> dict:
    """An environment with none of the agent's variables set, and its files in `data`."""
    env = scrubbed_environ()
    data.mkdir(parents=True, exist_ok=True)
    env["WINEDEBUG"] = "-all"
    # Wine decodes the environment and file names with the Unix locale's character set.
    env["LC_ALL"] = "C.UTF-8"
    env["ZARVO_QUEUE"] = win_path(data / "queue.jsonl")
    env["ZARVO_DOCKER_QUEUE"] = win_path(data / "docker.queue.jsonl")
    env["ZARVO_AGENT_ID_FILE"] = win_path(data / "agent.id")
    # The host's own policy file, absent unless a test writes one.
    env["ZARVO_POLICY_FILE"] = win_path(data / "policy.json")
    return env


def backend_env(env: dict, backend) -> dict:
    """`env` pointed at `backend`, ready to enroll with its token."""
    env = {**env, **backend.agent_env}
    for name in ("ZARVO_CA_FILE", "ZARVO_CLIENT_CERT", "ZARVO_CLIENT_KEY"):
        if env.get(name):
            env[name] = win_path(env[name])
    env["ZARVO_API_KEY"] = env["ZARVO_ENROLLMENT_TOKEN"]  # before enrollment any key lets it start
    env["POLL_INTERVAL"] = "200ms"
    return env


def wine_prefix() -> pathlib.Path:
    return pathlib.Path(os.environ.get("WINEPREFIX") or pathlib.Path.home() / ".wine")


def child_program() -> str:
    """The test child program built beside the agent, by its Wine name. Windows has no "echo"
    program; the policy allows this one (no built-in pattern matches it)."""
    path = pathlib.Path(agent_exe()).parent / "zarvo_test_child.exe"
    if not path.exists():
        pytest.fail(f"{path} is missing: build the Windows tests first")
    return win_path(path)


class AgentRun:
    """One start of the agent under Wine, its standard error kept in `<name>.log`."""

    def __init__(self, env: dict, log_dir: pathlib.Path, name: str, program=None, cwd=None):
        self.log_path = log_dir / f"{name}.log"
        self.out_path = log_dir / f"{name}.out"
        self._env = env
        self._program = str(program or agent_exe())
        self._cwd = cwd
        self._relaunched = False
        self._launch()

    def _launch(self) -> None:
        with open(self.log_path, "wb") as err, open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen([WINE64, self._program], env=self._env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, cwd=self._cwd)

    def _wine_failed_to_launch(self) -> bool:
        """Seen once in many runs: wine64 exited 1 at once without a byte of output. The agent
        writes a line before any exit of its own, so that is Wine's launch, which gets one more
        try."""
        if self._relaunched or self.proc.returncode in (0, None):
            return False
        if self.log_path.stat().st_size or self.out_path.stat().st_size:
            return False
        self._relaunched = True
        print(f"wine64 exited {self.proc.returncode} without output; launching the agent again", file=sys.stderr)
        self._launch()
        return True

    def log(self) -> str:
        return self.log_path.read_text(encoding="utf-8", errors="replace")

    def wait_until(self, check, timeout: float = 30, what: str = "condition", fail_on: tuple = ()):
        """Polls check() until it returns something truthy, which is returned. Fails with the log
        when the agent exits, the time is up, or the log holds a line of `fail_on`."""
        deadline = time.monotonic() + timeout
        while True:
            value = check()
            if value:
                return value
            text = self.log()
            bad = next((f for f in fail_on if f in text), None)
            if bad is not None:
                why = f"the log holds {bad!r}"
            elif self.proc.poll() is not None:
                if self._wine_failed_to_launch():
                    continue
                why = f"the agent exited with {self.proc.returncode}"
            elif time.monotonic() >= deadline:
                why = f"timed out after {timeout} s"
            else:
                time.sleep(0.05)
                continue
            out = self.out_path.read_text(encoding="utf-8", errors="replace")
            pytest.fail(f"waiting for {what}: {why}; log:\n{text}\nstandard output:\n{out}")

    def wait_for_log(self, needle: str, timeout: float = 30, fail_on: tuple = (), count: int = 1) -> str:
        """Waits until the log holds `needle` `count` times; returns the log."""
        return self.wait_until(lambda: (lambda text: text if text.count(needle) >= count else None)(self.log()),
                               timeout, repr(needle), fail_on)

    def stop(self, timeout: float = 20) -> int:
        """Ctrl+C as Wine delivers it (SIGINT to the wine process), SIGTERM if that is ignored."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                return self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(10)

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


class Agents:
    """Starts agent runs and ends whatever a test left running."""

    def __init__(self, log_dir: pathlib.Path):
        self.log_dir = log_dir
        self.runs = []

    def start(self, env: dict, name: str = "agent", program=None, cwd=None) -> AgentRun:
        run = AgentRun(env, self.log_dir, name, program, cwd)
        self.runs.append(run)
        return run

    def close(self) -> None:
        for run in self.runs:
            try:
                run.stop(timeout=5)
            except subprocess.TimeoutExpired:
                run.kill()


class CountingTlsServer:
    """A TLS server on 127.0.0.1 that records each connection: did its handshake finish, and
    which bytes did the client send after it. Answers each request with a 503."""

    def __init__(self, cert, key):
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        self._ctx.load_cert_chain(cert, key)
        self._sock = socket.create_server(("127.0.0.1", 0))
        self._lock = threading.Lock()
        self.connections = 0
        self.handshakes = 0
        self._received = b""
        self._handlers = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        return f"https://127.0.0.1:{self._sock.getsockname()[1]}"

    @property
    def received(self) -> bytes:
        with self._lock:
            return self._received

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return  # closed
            handler = threading.Thread(target=self._handle, args=(conn,), daemon=True)
            with self._lock:
                self._handlers.append(handler)
            handler.start()

    def _handle(self, conn: socket.socket) -> None:
        with self._lock:
            self.connections += 1
        conn.settimeout(10)
        try:
            with self._ctx.wrap_socket(conn, server_side=True) as tls:
                with self._lock:
                    self.handshakes += 1
                pending = b""
                while True:
                    chunk = tls.recv(65536)
                    if not chunk:
                        return
                    with self._lock:
                        self._received += chunk
                    pending += chunk
                    if b"\r\n\r\n" in pending:
                        pending = b""
                        tls.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                    b"Connection: close\r\n\r\n")
                        return
        except (OSError, ssl.SSLError):
            pass

    def settle(self, timeout: float = 10) -> None:
        """Waits until every connection so far has ended, so that `received` is complete."""
        with self._lock:
            handlers = list(self._handlers)
        for handler in handlers:
            handler.join(timeout)

    def close(self) -> None:
        self._sock.close()
