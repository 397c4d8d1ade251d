"""Fixtures shared by the end-to-end tests of the Windows agent."""
import pytest

from wine_support import Agents


@pytest.fixture
def agents(tmp_path):
    """Starts agent runs with their logs under tmp_path; stops any left running."""
    started = Agents(tmp_path)
    yield started
    started.close()
