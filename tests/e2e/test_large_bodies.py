"""Large response bodies end to end: a playbook's api_call step keeps its 32,768 bytes and lets
the rest go unread. The server here announces 400 MB, sends 64 KiB and then nothing: a client
that read the whole body would wait out the step's limit; the agent answers at once."""
import socket
import threading
import time

from devbackend.client import DevBackend

from e2e_common import playbook_result
from e2e_support import channel_env


class StallingServer:
    """Announces a 400 MB body, sends 64 KiB of it, then waits until the client closes."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.closed_by_client = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.sock.getsockname()[1]}/big"

    def _serve(self):
        conn, _ = self.sock.accept()
        with conn:
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 400000000\r\n\r\n" + b"a" * 65536)
            conn.settimeout(60)
            try:
                if conn.recv(1) == b"":
                    self.closed_by_client.set()
            except OSError:
                self.closed_by_client.set()

    def close(self):
        self.sock.close()


def test_api_call_reads_only_what_it_keeps(agent_env, tmp_path, channel_agents):
    server = StallingServer()
    try:
        with DevBackend(tmp_path / "backend") as backend:
            agent = channel_agents(backend, channel_env(agent_env, backend))
            backend.wait_for_ws_message("status", timeout=30)
            t0 = time.monotonic()
            backend.ws_send({"type": "run_playbook", "data": {"playbook": {"id": "big", "name": "big", "steps": [
                {"name": "fetch", "action": "api_call", "params": {"url": server.url}}]}}})
            run = playbook_result(backend, timeout=60)
            step = run["steps"][0]
            assert (step["status"], step["output"]) == ("success", "a" * 32768), step
            # Well before the step's 30 s limit, and the connection was closed, not drained.
            assert time.monotonic() - t0 < 20
            assert server.closed_by_client.wait(10)
            assert agent.stop() == 0
    finally:
        server.close()
