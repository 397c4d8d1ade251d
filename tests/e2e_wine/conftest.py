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
