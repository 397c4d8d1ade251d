"""The Docker collectors driven by a mission, against a fake "docker" program first on the search
path: container events and container logs reach the backend, and no client outlives the agent."""
import datetime
import json
import os
import pathlib

from devbackend.client import DevBackend

from e2e_common import ROOT, missions
from e2e_support import channel_env

FAKE_DOCKER = ROOT / "tests" / "fake_docker"


def stamp(seconds_ago: float) -> str:
    t = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=seconds_ago)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%f000Z")


def test_docker_collectors_ship_events_and_container_logs(agent_env, tmp_path, channel_agents):
    scenario = tmp_path / "docker-scenario.json"
    cid = "c0ffee" + "0" * 57 + "1"
    hello = stamp(5)
    scenario.write_text(json.dumps({
        "events": [{"lines": [{"action": "start", "id": cid, "name": "web"}], "end": "hang"}],
        "containers": {cid: {"name": "web", "logs": [hello + " hello"], "errlogs": [stamp(4) + " oops"],
                             "follow": [stamp(1) + " live"]}},
    }))
    with DevBackend(tmp_path / "backend", config=missions("Containers", **{"Docker Events": {"enabled": True}})) as backend:
        # The scan's backlog reaches back to the lines written before the agent started.
        env = channel_env(agent_env, backend, ZARVO_ENABLE_DOCKER_LOGS="1", TENANT_ID="tenant-7",
                          ZARVO_DOCKER_ATTACH_EXISTING_SINCE="10m",
                          PATH=str(FAKE_DOCKER) + os.pathsep + agent_env.get("PATH", ""),
                          FAKE_DOCKER_SCENARIO=scenario, FAKE_DOCKER_LOG=tmp_path / "docker-calls.jsonl")
        agent = channel_agents(backend, env)

        def datasets():
            return [e.get("dataset") for e in backend.events()]
        backend.wait_for(lambda: datasets().count("container.log") == 3 and "docker.event" in datasets(), timeout=60,
                         what="a docker event and the container's three lines")
        assert agent.stop() == 0, agent.log()
        assert "\u2713 Docker collectors started (enabled by mission config)" in agent.log()
        events = [e for e in backend.events() if e.get("dataset") == "docker.event"]
        assert events[0]["container.name"] == "web" and events[0]["tenant_id"] == "tenant-7"
        logs = {e["message"]: e for e in backend.events() if e.get("dataset") == "container.log"}
        assert logs["hello"]["@timestamp"] == hello[:19] + "Z" and logs["hello"]["stream"] == "stdout"
        assert logs["oops"]["stream"] == "stderr" and logs["oops"]["container.id"] == cid
    # No client outlived the agent (other tests may run fake clients of their own at the same time).
    assert clients_of(scenario) == []


def clients_of(scenario) -> list:
    """The pids of running fake docker clients started with this scenario."""
    pids = []
    for proc in pathlib.Path("/proc").iterdir():
        try:
            if (str(FAKE_DOCKER).encode() in (proc / "cmdline").read_bytes()
                    and str(scenario).encode() in (proc / "environ").read_bytes()):
                pids.append(int(proc.name))
        except (OSError, ValueError):
            continue  # not a process, or gone
    return pids
