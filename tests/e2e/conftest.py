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


@pytest.fixture(autouse=True)
def no_secret_in_agent_logs(tmp_path):
    """After every test: no key or token of the development backends it used appears in any
    agent log or output file under its folder."""
    from secret_scan import watch_backends

    with watch_backends() as secrets:
        yield
    leaks = secrets.leaks(tmp_path)
    assert not leaks, "secrets in agent logs:\n" + "\n".join(leaks)
