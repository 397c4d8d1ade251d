"""A data folder whose path needs more than ASCII: the identity and the queue live there all the
same, reached through the wide-character file and environment calls."""
from devbackend.client import DevBackend

from wine_support import backend_env, clean_env, queued_events, win_path, write_queue


def test_data_folder_with_a_space_and_a_non_ascii_name(agents, tmp_path):
    data = tmp_path / "dätä dir"
    with DevBackend(tmp_path / "backend", plain=True) as backend:
        env = backend_env(clean_env(data), backend)
        write_queue(data / "queue.jsonl", [{"e2e.seq": i, "message": f"ü {i}"} for i in range(3)])

        first = agents.start(env, "first")
        text = first.wait_for_log("agent registered with id=", fail_on=("agent register error",))
        assert first.stop() == 0, first.log()
        (agent,) = backend.agents()
        assert (data / "agent.id").read_text() == agent["id"]
        assert f"Agent API key persisted to {win_path(data / 'agent.key')}" in text

        # The second start finds its identity there and ships the queue from there.
        second = agents.start(env, "second")
        text = second.wait_for_log(f"Agent already enrolled: {agent['id']}", fail_on=("agent register error",))
        assert f"Agent token loaded and decrypted from {win_path(data / 'agent.key')}" in text
        second.wait_until(lambda: len(queued_events(backend)) >= 3, timeout=40, what="the queued events")
        assert second.stop() == 0, second.log()
        assert [e["message"] for e in queued_events(backend)] == ["ü 0", "ü 1", "ü 2"]
        assert len(backend.requests(route="enroll")) == 1
