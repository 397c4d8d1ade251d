"""Fixtures shared by the end-to-end tests of the Windows agent."""
import pytest

from wine_support import Agents


@pytest.fixture
def agents(tmp_path):
    """Starts agent runs with their logs under tmp_path; stops any left running."""
    started = Agents(tmp_path)
    yield started
    started.close()


def pytest_configure(config):
    # scripts/wine-e2e runs these first, by themselves, then the rest with several workers.
    config.addinivalue_line("markers", "alone: needs the host quiet; run apart from the parallel workers")

@pytest.fixture(autouse=True)
def no_secret_in_agent_logs(tmp_path):
    """After every test: no key or token of the development backends it used appears in any
    agent log or output file under its folder."""
    import os
    import sys

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
    from secret_scan import watch_backends

    with watch_backends() as secrets:
        yield
    leaks = secrets.leaks(tmp_path)
    assert not leaks, "secrets in agent logs:\n" + "\n".join(leaks)
