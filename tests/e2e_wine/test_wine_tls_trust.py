"""The agent trusts only the authority of its CA file: a server signed by another one gets the
handshake and not one byte of any request, so neither the enrollment token nor a key leaks."""
import pytest
from devbackend.certs import ensure_tls_files

from wine_support import CountingTlsServer, clean_env, win_path

TOKEN = "enroll_" + "5e" * 12


@pytest.fixture(scope="module")
def authorities(tmp_path_factory):
    base = tmp_path_factory.mktemp("authorities")
    return {"ours": ensure_tls_files(base / "ours"), "another": ensure_tls_files(base / "another")}


# The server signed by our own authority is the control: it shows the count sees a request.
@pytest.mark.parametrize("signer", ["another", "ours"])
def test_only_a_server_of_the_ca_file_receives_request_bytes(agents, tmp_path, authorities, signer):
    server = CountingTlsServer(authorities[signer].server_cert, authorities[signer].server_key)
    try:
        env = clean_env(tmp_path / "data")
        env.update(API_URL=server.url + "/api/v1", ZARVO_CA_FILE=win_path(authorities["ours"].ca_cert),
                   ZARVO_ENROLLMENT_TOKEN=TOKEN, ZARVO_API_KEY=TOKEN, POLL_INTERVAL="200ms")
        run = agents.start(env)
        text = run.wait_for_log("agent register error: ")
        assert run.stop() == 0, run.log()
        server.settle()
        assert server.connections >= 1, text
        if signer == "another":
            assert "tls: failed to verify certificate" in text
            assert server.received == b""
        else:
            assert server.received.startswith(b"POST /api/v1/ingest/enroll ")
            assert TOKEN.encode() in server.received
        assert not (tmp_path / "data" / "agent.id").exists()
    finally:
        server.close()
