import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from devbackend.client import DevBackend  # noqa: E402
from devbackend_testing import RECORDED_BODY_CAP, START_TOKEN, STATIC_KEY  # noqa: E402


@pytest.fixture(scope="session")
def plain_server(tmp_path_factory):
    server = DevBackend(tmp_path_factory.mktemp("plain"), plain=True, api_keys=[STATIC_KEY],
                        enroll_tokens=[START_TOKEN],
                        extra_args=["--max-recorded-body", str(RECORDED_BODY_CAP)])
    with server:
        yield server


@pytest.fixture
def backend(plain_server):
    """The shared plain-HTTP backend, as fresh as at its start."""
    plain_server.reset(credentials=True)
    return plain_server


@pytest.fixture(scope="session")
def tls_server(tmp_path_factory):
    with DevBackend(tmp_path_factory.mktemp("tls"), api_keys=[STATIC_KEY]) as server:
        yield server


@pytest.fixture(scope="session")
def mtls_server(tmp_path_factory):
    with DevBackend(tmp_path_factory.mktemp("mtls"), require_client_cert=True, api_keys=[STATIC_KEY]) as server:
        yield server
