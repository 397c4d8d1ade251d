"""Fixtures shared by the end-to-end tests."""
import pytest

from e2e_support import clean_env


@pytest.fixture
def agent_env(tmp_path):
    """An environment with none of the agent's variables set, and its data under tmp_path."""
    return clean_env(tmp_path)


@pytest.fixture
def channel_agents(tmp_path):
    """Starts agents (`start(backend, env, **kw)`) with their logs under tmp_path; stops any
    left running."""
    from e2e_support import ChannelAgent

    started = []

    def start(backend, env, **kw):
        agent = ChannelAgent(backend, env, tmp_path, **kw)
        started.append(agent)
        return agent

    yield start
    for agent in started:
        agent.stop()
