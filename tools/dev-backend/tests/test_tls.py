import json
import ssl
import subprocess
import urllib.request
from pathlib import Path

import pytest

from devbackend_testing import STATIC_KEY
from devbackend.client import DevBackend

CONFIG_HEADERS = {"X-API-Key": STATIC_KEY}


def cause(resp):
    """The exception beneath urllib's wrapper."""
    return getattr(resp.error, "reason", resp.error)


def test_start_line_describes_the_running_backend(tls_server):
    info = tls_server.info
    port = info["port"]
    assert info["api_url"] == f"https://127.0.0.1:{port}/api/v1"
    assert info["admin_url"] == f"http://127.0.0.1:{info['admin_port']}/admin"
    assert info["ws_base_url"] == f"wss://127.0.0.1:{port}"
    assert port != info["admin_port"]
    for key in ("ca_file", "client_ca_file", "client_cert_file", "client_key_file"):
        assert Path(info[key]).is_file()
    assert Path(info["ca_file"]) == tls_server.state_dir.resolve() / "ca.pem"
    assert json.loads((tls_server.state_dir / "backend.json").read_text()) == info
    assert tls_server.admin("GET", "/info") == info
    # What an agent needs, ready to merge into its environment.
    assert info["agent_env"] == {"API_URL": info["api_url"], "ZARVO_CA_FILE": info["ca_file"],
                                 "ZARVO_ENROLLMENT_TOKEN": info["enroll_tokens"][0]}


def test_plain_start_line_has_no_tls_files(plain_server):
    info = plain_server.info
    assert info["api_url"].startswith("http://127.0.0.1:") and not info["tls"]
    assert info["ca_file"] is None and "ZARVO_CA_FILE" not in info["agent_env"]


def seen(server):
    return server.admin("GET", "/requests")["seen"]


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_client_trusting_only_the_generated_ca_connects(tls_server, host):
    # A context made with a cafile trusts that file alone, not the system roots.
    ctx = ssl.create_default_context(cafile=tls_server.ca_file)
    url = tls_server.api_url.replace("127.0.0.1", host) + "/agent/config"
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=ctx))
    with opener.open(urllib.request.Request(url, headers=CONFIG_HEADERS), timeout=10) as resp:
        assert resp.status == 200
        assert "missions" in json.loads(resp.read())


def test_client_with_default_trust_is_refused(tls_server):
    before = seen(tls_server)
    resp = tls_server.call_api("GET", "/agent/config", headers=CONFIG_HEADERS,
                               context=ssl.create_default_context())
    assert resp.status is None
    assert isinstance(cause(resp), ssl.SSLCertVerificationError)
    assert seen(tls_server) == before  # the refused handshake never became a request


def test_client_ca_does_not_vouch_for_the_server(tls_server):
    ctx = ssl.create_default_context(cafile=tls_server.info["client_ca_file"])
    resp = tls_server.call_api("GET", "/agent/config", headers=CONFIG_HEADERS, context=ctx)
    assert isinstance(cause(resp), ssl.SSLCertVerificationError)


def test_certificates_survive_a_restart(tmp_path):
    with DevBackend(tmp_path, api_keys=[STATIC_KEY]) as first:
        ca = Path(first.ca_file).read_bytes()
        server_cert = (tmp_path / "server.pem").read_bytes()
    with DevBackend(tmp_path, api_keys=[STATIC_KEY]) as second:
        assert Path(second.ca_file).read_bytes() == ca
        assert (tmp_path / "server.pem").read_bytes() == server_cert
        assert second.call_api("GET", "/agent/config", headers=CONFIG_HEADERS).status == 200


# ----- mutual TLS -------------------------------------------------------------

def test_required_client_cert_admits_the_issued_one(mtls_server):
    assert mtls_server.agent_env["ZARVO_CLIENT_CERT"] == mtls_server.client_cert
    resp = mtls_server.call_api("GET", "/agent/config", headers=CONFIG_HEADERS, client_cert=True)
    assert resp.status == 200, resp


def test_required_client_cert_refuses_a_client_without_one(mtls_server):
    resp = mtls_server.call_api("GET", "/agent/config", headers=CONFIG_HEADERS)
    assert resp.status is None and resp.error is not None


@pytest.fixture(scope="module")
def cert_from_server_ca(tmp_path_factory, mtls_server):
    """A client certificate signed by the server CA, which must not count for clients."""
    d = tmp_path_factory.mktemp("foreign")
    state = mtls_server.state_dir
    key, csr, cert = d / "key.pem", d / "req.csr", d / "cert.pem"
    run = lambda *a: subprocess.run(["openssl", *map(str, a)], check=True, capture_output=True)
    run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-subj", "/CN=intruder", "-out", csr)
    run("x509", "-req", "-in", csr, "-CA", state / "ca.pem", "-CAkey", state / "ca-key.pem",
        "-set_serial", "7", "-days", "1", "-out", cert)
    return cert, key


def test_required_client_cert_refuses_one_from_another_ca(mtls_server, cert_from_server_ca):
    ctx = mtls_server.ssl_context()
    ctx.load_cert_chain(*cert_from_server_ca)
    resp = mtls_server.call_api("GET", "/agent/config", headers=CONFIG_HEADERS, context=ctx)
    assert resp.status is None and resp.error is not None
