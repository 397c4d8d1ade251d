"""Enrollment of the Windows agent: the first start enrolls and keeps its identity where
ZARVO_AGENT_ID_FILE points, with the key stored encrypted; a second start uses the stored identity
without enrolling again. Over plain HTTP, HTTPS with the private CA, and with a client certificate."""
import base64
import json

import pytest
from devbackend.client import DevBackend

from e2e_common import STARTED
from wine_support import backend_env, clean_env, win_path


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_enrolls_and_restarts_enrolled(agents, tmp_path, scheme):
    data = tmp_path / "data"
    with DevBackend(tmp_path / "backend", plain=scheme == "http") as backend:
        env = backend_env(clean_env(data), backend)
        assert env["API_URL"].startswith(scheme + "://")
        token = env["ZARVO_ENROLLMENT_TOKEN"]
        key_file = data / "agent.key"

        first = agents.start(env, "first")
        text = first.wait_for_log("agent registered with id=", timeout=60, fail_on=("agent register error",))
        (agent,) = backend.agents()
        assert (data / "agent.id").read_text() == agent["id"]  # as received, no line end
        assert f"Agent API key persisted to {win_path(key_file)}" in text
        # Stored encrypted: nonce, key, tag.
        raw = base64.b64decode(key_file.read_text(), validate=True)
        assert len(raw) == 12 + len(agent["api_key"]) + 16
        assert agent["api_key"].encode() not in raw
        assert agent["api_key"] not in text and token not in text
        (enroll,) = backend.requests(route="enroll")
        assert json.loads(enroll["body"])["platform"] == "windows/amd64"
        # A stop before the start is over would not take the stop path: wait for its end.
        first.wait_for_log(STARTED)
        assert first.stop() == 0, first.log()

        second = agents.start(env, "second")
        text = second.wait_for_log(f"agent registered with id={agent['id']}", timeout=60)
        assert f"Agent already enrolled: {agent['id']}" in text
        assert f"Agent token loaded and decrypted from {win_path(key_file)}" in text
        assert len(backend.requests(route="enroll")) == 1
        assert agent["api_key"] not in text
        second.wait_for_log(STARTED)
        assert second.stop() == 0, second.log()


def test_enrolls_with_a_client_certificate_where_the_backend_demands_one(agents, tmp_path):
    with DevBackend(tmp_path / "backend", require_client_cert=True) as backend:
        env = backend_env(clean_env(tmp_path / "data"), backend)
        assert env["ZARVO_CLIENT_KEY"].startswith("Z:")
        run = agents.start(env)
        run.wait_for_log("agent registered with id=", timeout=60, fail_on=("agent register error",))
        assert len(backend.agents()) == 1
        run.wait_for_log(STARTED)
        assert run.stop() == 0, run.log()
