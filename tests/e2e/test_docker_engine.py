"""The Docker collectors against a real Docker engine that the suite starts itself (one daemon for
the whole module, see tests/e2e_common/docker_engine.py): every line a container writes, on either
stream, reaches the backend exactly once as a "container.log" record, whether the container was
running before the agent, lives less than a second, or writes 5,000 lines at once; in stream mode
also across a restart of the agent, of the engine and of the container. Where no engine can run
here (not root, no docker.io), the module is skipped with the reason."""
import collections
import os
import time

import pytest

from e2e_common import missions
from e2e_support import channel_env
from devbackend.client import DevBackend
from docker_engine import DockerEngine, EngineUnavailable

# One daemon for the module: its tests run on one worker.
pytestmark = pytest.mark.xdist_group("docker_engine")

DOCKER_MISSIONS = missions("Containers", **{"Docker Logs": {"enabled": True}})


def numbered(prefix: str, n: int, pause: str = "0.05", err_every: int = 5) -> str:
    """A script writing `n` numbered lines ("PREFIX run R line I"), every `err_every`-th on
    standard error; R counts the container's runs, so a restarted container writes new lines."""
    return ("trap 'exit 0' TERM; r=$(cat /run.n 2>/dev/null || echo 0); r=$((r+1)); echo $r > /run.n; "
            f"i=0; while [ $i -lt {n} ]; do i=$((i+1)); "
            f"if [ $((i % {err_every})) -eq 0 ]; then echo \"{prefix} run $r line $i\" >&2; "
            f"else echo \"{prefix} run $r line $i\"; fi; sleep {pause}; done")


@pytest.fixture(scope="module")
def shared_engine():
    e = DockerEngine()
    try:
        e.start()
    except EngineUnavailable as why:
        pytest.skip(f"no Docker engine can run here: {why}")
    yield e
    e.stop()


@pytest.fixture
def engine(shared_engine):
    """The module's engine, with no container left behind by the test."""
    yield shared_engine
    shared_engine.remove_all()


def docker_env(env, backend, engine, **extra):
    return channel_env(env, backend, ZARVO_ENABLE_DOCKER_LOGS="1",
                       PATH=engine.client_dir + os.pathsep + env.get("PATH", ""), **engine.env, **extra)


def start_collecting(backend, agent):
    """Has the connected agent fetch its missions now rather than at its first timed sync."""
    backend.wait_for_ws(timeout=30)
    backend.ws_send({"type": "config_updated"})
    agent.wait_for_log("Docker collectors started", timeout=60)


def container_records(backend, name) -> list:
    return [e for e in backend.events() if e.get("dataset") == "container.log" and e.get("container.name") == name]


def written(engine, name) -> collections.Counter:
    """Every line the container wrote, with the stream it went to."""
    r = engine.docker("logs", name)
    return collections.Counter([(line, "stdout") for line in r.stdout.splitlines()] +
                               [(line, "stderr") for line in r.stderr.splitlines()])


def received(backend, name) -> collections.Counter:
    return collections.Counter((e["message"], e.get("stream")) for e in container_records(backend, name))


def wait_received(backend, engine, names, timeout=60):
    """Waits until the backend holds at least every line the stopped containers wrote."""
    want = {name: written(engine, name) for name in names}

    def done():
        return all(not (want[n] - received(backend, n)) for n in names)
    try:
        backend.wait_for(done, timeout=timeout, interval=0.5, what="every container line")
    except TimeoutError:
        pass  # the assertions below say what is missing


def assert_each_line_once(backend, engine, name):
    want, got = written(engine, name), received(backend, name)
    missing, extra = want - got, got - want
    assert not missing and not extra, (
        f"{name}: {sum(want.values())} lines written, {sum(got.values())} records; "
        f"missing {sorted(missing)[:5]} ({sum(missing.values())}), extra {sorted(extra)[:5]} ({sum(extra.values())})")


def agent_logs(backend, message) -> list:
    return [e for e in backend.events() if e.get("dataset") == "agent.log" and e.get("message") == message]


def test_burst_mode_reads_each_container_start_from_its_first_line(engine, agent_env, tmp_path, channel_agents):
    with DevBackend(tmp_path / "backend", config=DOCKER_MISSIONS) as backend:
        agent = channel_agents(backend, docker_env(agent_env, backend, engine))
        backend.wait_for_ws(timeout=30)
        engine.run("early", numbered("early", 100))  # running before the collectors: found by their scan
        start_collecting(backend, agent)
        engine.run("ticker", numbered("ticker", 60))
        engine.run("bulk", "seq 1 5000")
        engine.run("brief", numbered("brief", 10, pause="0"))  # gone within a second
        for name in ("early", "ticker", "bulk", "brief"):
            engine.wait(name)
        wait_received(backend, engine, ["early", "ticker", "bulk", "brief"])
        for name in ("early", "ticker", "bulk", "brief"):
            assert_each_line_once(backend, engine, name)

        # The container starts again: one more burst, with only the new run's lines.
        engine.docker("start", "brief")
        engine.wait("brief")
        wait_received(backend, engine, ["brief"])
        assert_each_line_once(backend, engine, "brief")
        assert agent.stop() == 0

        events = backend.events()
        ids = {n: engine.container_id(n) for n in ("early", "ticker", "bulk", "brief")}
        starts = collections.Counter(e["container.id"] for e in agent_logs(backend, "starting docker log follower"))
        assert {n: starts[i] for n, i in ids.items()} == {"early": 1, "ticker": 1, "bulk": 1, "brief": 2}
        assert all(len(e["container.id"]) == 64 for e in events if e.get("dataset") == "docker.event")
        assert not agent_logs(backend, "docker.logs stderr"), agent_logs(backend, "docker.logs stderr")
        assert not agent_logs(backend, "docker.logs stream ended; will retry")


def test_stream_mode_is_complete_across_agent_engine_and_container_restarts(engine, agent_env, tmp_path, channel_agents):
    with DevBackend(tmp_path / "backend", config=DOCKER_MISSIONS) as backend:
        env = docker_env(agent_env, backend, engine, ZARVO_DOCKER_FOLLOW_MODE="stream")
        agent = channel_agents(backend, env)
        backend.wait_for_ws(timeout=30)
        engine.run("before", numbered("before", 100))
        start_collecting(backend, agent)
        engine.run("ticker", numbered("ticker", 200))
        engine.run("bulk", "seq 1 5000")
        engine.run("brief", numbered("brief", 10, pause="0"))

        def ticker_lines():
            return len(container_records(backend, "ticker"))

        # The agent restarts while the ticker writes: it resumes from the state file.
        backend.wait_for(lambda: ticker_lines() >= 30, timeout=60, interval=0.2, what="the ticker's first lines")
        assert agent.stop() == 0
        time.sleep(1)  # lines written while no agent runs
        backend.wait_for(lambda: not backend.ws_connections(), timeout=30, what="the first agent's channel closed")
        agent = channel_agents(backend, env, name="agent-2")
        start_collecting(backend, agent)

        # The engine restarts (stopping the ticker), then the ticker starts again.
        backend.wait_for(lambda: ticker_lines() >= 80, timeout=60, interval=0.2, what="the ticker's lines after the restart")
        engine.restart()
        engine.docker("start", "ticker")
        for name in ("before", "ticker", "bulk", "brief"):
            engine.wait(name)
        wait_received(backend, engine, ["before", "ticker", "bulk", "brief"], timeout=90)
        for name in ("before", "ticker", "bulk", "brief"):
            assert_each_line_once(backend, engine, name)
        assert {line.split(" line ")[0] for line, _ in written(engine, "ticker")} == {"ticker run 1", "ticker run 2"}
        assert agent.stop() == 0
        assert (tmp_path / "data" / "docker_log_positions.json").exists()

        # The engine going away: the events client's last words kept under their label, and
        # the cause in the stream-ended record.
        assert any(e.get("stderr") == "unexpected EOF" for e in agent_logs(backend, "docker.events stderr"))
        ended = agent_logs(backend, "docker.events stream ended; will retry")
        assert ended and all(e.get("error") for e in ended)
        assert all(e.get("error") for e in agent_logs(backend, "docker.logs stream ended; will retry"))
        # No follower goes on for a container that stopped or is gone.
        assert not [e for e in agent_logs(backend, "docker.logs stderr") if "No such container" in e.get("stderr", "")]
