"""Security checks end to end: the agent refuses a backend whose certificate names another host
or that speaks only TLS 1.1, without sending a byte of its request; a backend that demands a
client certificate refuses an agent that has none; the status report never shows the key.

Checked elsewhere and not repeated here: a server outside the CA file (test_enrollment), the
client certificate presented (test_enrollment), the key file's 0600 rights (test_enrollment),
an update with a wrong checksum or a version with "../" (test_auto_update), a blocked command
audited (test_remote_work). The conftest scans every agent log of the suite for the keys and
tokens of its backends."""
import json
import socket
import ssl
import subprocess
import threading

import pytest
from devbackend.client import DevBackend

from e2e_support import channel_env, run_agent


class RecordingTlsServer:
    """A TLS server on 127.0.0.1 that records whether handshakes finished and which bytes the
    client sent."""

    def __init__(self, ctx: ssl.SSLContext):
        self._ctx = ctx
        self._sock = socket.create_server(("127.0.0.1", 0))
        self.handshakes = 0
        self.connections = 0
        self.received = b""
        self._lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    @property
    def url(self) -> str:
        return f"https://127.0.0.1:{self._sock.getsockname()[1]}/api/v1"

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn) -> None:
        with self._lock:
            self.connections += 1
        conn.settimeout(10)
        try:
            with self._ctx.wrap_socket(conn, server_side=True) as tls:
                with self._lock:
                    self.handshakes += 1
                while chunk := tls.recv(65536):
                    with self._lock:
                        self.received += chunk
        except (OSError, ssl.SSLError):
            pass

    def close(self) -> None:
        self._sock.close()


def leaf_for_other_host(backend, folder):
    """A server certificate from the backend's own CA, for the name other.example only."""
    state = backend.state_dir
    key, csr, cert, ext = (folder / n for n in ("other-key.pem", "other.csr", "other.pem", "other.ext"))
    ext.write_text("subjectAltName = DNS:other.example\n")
    subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(csr),
                    "-subj", "/CN=other.example"], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(state / "ca.pem"), "-CAkey",
                    str(state / "ca-key.pem"), "-CAcreateserial", "-days", "2", "-out", str(cert), "-extfile", str(ext)],
                   check=True, capture_output=True)
    return cert, key


@pytest.mark.filterwarnings("ignore:ssl.TLSVersion.TLSv1:DeprecationWarning")  # the old server is the point
@pytest.mark.parametrize("case", ["certificate for another host", "TLS 1.1 only"])
def test_refused_tls_servers_get_no_request_byte(agent_env, tmp_path, channel_agents, case):
    with DevBackend(tmp_path / "backend") as backend:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if case == "TLS 1.1 only":
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")  # OpenSSL 3 offers TLS 1.1 only at level 0
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
            ctx.load_cert_chain(backend.state_dir / "server.pem", backend.state_dir / "server-key.pem")
        else:
            ctx.load_cert_chain(*leaf_for_other_host(backend, tmp_path))
        server = RecordingTlsServer(ctx)
        try:
            env = channel_env(agent_env, backend)
            env["API_URL"] = server.url  # the backend's CA is trusted; the server is not the backend
            agent = channel_agents(backend, env)
            agent.wait_for_log("agent register error: ")
            rc = agent.stop()
            text = agent.log()
        finally:
            server.close()
    assert rc == 0, text
    assert server.connections >= 1
    assert server.received == b"", server.received[:200]
    assert server.handshakes == 0 or case == "certificate for another host"
    assert "tls: " in text.split("agent register error: ", 1)[1].splitlines()[0]
    assert not (tmp_path / "data" / "agent.id").exists()


@pytest.mark.parametrize("case", ["no client certificate", "certificate without its key"])
def test_backend_demanding_a_client_certificate_refuses_an_agent_without_one(agent_env, tmp_path, channel_agents,
                                                                            case):
    with DevBackend(tmp_path / "backend", require_client_cert=True) as backend:
        env = channel_env(agent_env, backend)
        env.pop("ZARVO_CLIENT_KEY")
        if case == "no client certificate":
            env.pop("ZARVO_CLIENT_CERT")
        agent = channel_agents(backend, env)
        agent.wait_for_log("agent register error: ")
        assert agent.stop() == 0, agent.log()
        assert backend.agents() == []
    assert not (tmp_path / "data" / "agent.id").exists()


def test_status_report_of_an_enrolled_agent_shows_no_key(agent_env, tmp_path, channel_agents):
    with DevBackend(tmp_path / "backend") as backend:
        env = channel_env(agent_env, backend)
        agent = channel_agents(backend, env)
        agent.wait_for_log("agent registered with id=")
        assert agent.stop() == 0, agent.log()
        (agent,) = backend.agents()
        report = run_agent(["status"], env)
    secrets = (agent["api_key"], env["ZARVO_ENROLLMENT_TOKEN"])
    for output in (report.stdout, report.stderr):
        assert not any(s in output for s in secrets)
    reg = json.loads(report.stdout)["registration"]
    assert reg["agent_id"] == agent["id"]
    assert reg["api_key"].startswith("****") and len(reg["api_key"]) <= 8
