import pytest

from devbackend_testing import START_TOKEN, agent_headers, enroll


def test_token_given_at_start_enrolls_once(backend):
    first = backend.call_api("POST", "/ingest/enroll", {"token": START_TOKEN, "hostname": "h1",
                                                       "platform": "windows/amd64"})
    assert first.status == 200
    doc = first.json()
    assert doc["id"] and doc["api_key"].startswith("zk-")

    again = backend.call_api("POST", "/ingest/enroll", {"token": START_TOKEN, "hostname": "h2"})
    assert again.status == 401
    assert again.text  # the agent reports this text in its error

    # Only the first request made an agent, and its host facts are kept.
    (agent,) = backend.agents()
    assert agent["id"] == doc["id"]
    assert agent["api_key"] == doc["api_key"]
    assert agent["enrollment"] == {"hostname": "h1", "platform": "windows/amd64"}


def test_issued_key_authenticates_the_issued_agent(backend):
    agent_id, key = enroll(backend)
    resp = backend.call_api("POST", f"/ingest/{agent_id}/logs", [{"message": "hi"}],
                            headers=agent_headers(agent_id, key))
    assert resp.status == 200
    assert backend.call_api("GET", "/agent/config", headers={"X-API-Key": key}).status == 200


def test_each_token_gives_its_own_identity(backend):
    a = enroll(backend)
    b = enroll(backend)
    assert a[0] != b[0] and a[1] != b[1]


@pytest.mark.parametrize("body", [
    {"token": "enroll_never_issued"},
    {"token": "not_an_enroll_token"},
    {"token": ""},
    {"token": 12},
    {"hostname": "no token at all"},
], ids=["unknown", "wrong-prefix", "empty", "not-text", "missing"])
def test_bad_tokens_are_refused_with_401(backend, body):
    resp = backend.call_api("POST", "/ingest/enroll", body)
    assert resp.status == 401 and resp.text
    assert backend.agents() == []


@pytest.mark.parametrize("raw", [b"not json", b"[\"enroll_start_token\"]"], ids=["not-json", "not-object"])
def test_malformed_enrollment_body_is_400(backend, raw):
    assert backend.call_api("POST", "/ingest/enroll", raw=raw).status == 400
    # The token was not spent by the malformed attempt.
    enroll(backend, START_TOKEN)


def test_admin_token_list_with_a_bad_token_adds_none(backend):
    from devbackend.client import AdminError

    with pytest.raises(AdminError) as err:
        backend.add_tokens("enroll_good", "bad_token")
    assert err.value.status == 400
    assert backend.admin("GET", "/tokens")["unused"] == [START_TOKEN]
