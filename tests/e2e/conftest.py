"""Fixtures shared by the end-to-end tests."""
import pytest

from e2e_support import clean_env


@pytest.fixture
def agent_env(tmp_path):
    """An environment with none of the agent's variables set, and its data under tmp_path."""
    return clean_env(tmp_path)
