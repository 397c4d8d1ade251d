"""Enrollment of the built agent against the development backend over HTTPS with its private CA:
the first start enrolls and stores the identity, the next start uses it without any request."""
import base64
import json
import math
import stat

import pytest
from devbackend.client import DevBackend

from e2e_support import channel_env, run_until


def test_first_start_enrolls_and_the_second_uses_the_stored_identity(agent_env, tmp_path):
    with DevBackend(tmp_path / "backend") as backend:
        env = channel_env(agent_env, backend)
        token = env["ZARVO_ENROLLMENT_TOKEN"]
        id_file = tmp_path / "data" / "agent.id"
        key_file = tmp_path / "data" / "agent.key"

        rc, first = run_until(backend, env, tmp_path, "agent registered with id=", name="first")
        assert rc == 0, first
        (agent,) = backend.agents()
        assert id_file.read_text() == agent["id"]  # as received, no line end
        assert agent["api_key"].startswith("zk-")
        assert f"Agent API key persisted to {key_file}" in first

        # The key is stored encrypted, for the owner only, and never shown.
        assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
        stored = key_file.read_text()
        raw = base64.b64decode(stored, validate=True)
        assert len(raw) == 12 + len(agent["api_key"]) + 16
        assert len(stored) == 4 * math.ceil((len(agent["api_key"]) + 28) / 3)
        assert agent["api_key"] not in stored
        assert agent["api_key"] not in first and token not in first

        (enroll,) = backend.requests(route="enroll")
        assert enroll["headers"]["Content-Type"] == "application/json"
        assert "X-API-Key" not in enroll["headers"]
        body = json.loads(enroll["body"])
        assert list(body) == sorted(body)
        assert body["token"] == token and body["platform"] == "linux/amd64"

        rc, second = run_until(backend, env, tmp_path, f"agent registered with id={agent['id']}", name="second")
        assert rc == 0, second
        assert f"Agent token loaded and decrypted from {key_file}" in second
        assert f"Agent already enrolled: {agent['id']}" in second
        assert len(backend.requests(route="enroll")) == 1
        assert agent["api_key"] not in second


@pytest.mark.parametrize("case", ["upper-case scheme", "client certificate"])
def test_enrollment_over_the_tls_variants(agent_env, tmp_path, case):
    mtls = case == "client certificate"
    with DevBackend(tmp_path / "backend", require_client_cert=mtls) as backend:
        env = channel_env(agent_env, backend)
        if not mtls:
            env["API_URL"] = "HTTPS" + env["API_URL"][len("https"):]
        rc, text = run_until(backend, env, tmp_path, "agent registered with id=")
        assert rc == 0, text
        assert len(backend.agents()) == 1


def test_server_outside_the_ca_file_gets_no_enrollment(agent_env, tmp_path):
    with DevBackend(tmp_path / "backend") as backend, DevBackend(tmp_path / "other") as other:
        env = channel_env(agent_env, backend)
        env["ZARVO_CA_FILE"] = other.ca_file  # trusts only another authority
        rc, text = run_until(backend, env, tmp_path, "agent register error: ")
        assert rc == 0, text
        assert "tls: failed to verify certificate" in text
        assert backend.requests(route="enroll") == []
        assert not (tmp_path / "data" / "agent.id").exists()
