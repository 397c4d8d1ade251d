"""The data folder: one whose path needs more than ASCII holds the identity and the queue all the
same, reached through the wide-character file and environment calls; one that is a link to
another folder is refused, so nothing the agent writes as SYSTEM lands where a link points."""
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


def test_data_folder_that_is_a_link_is_refused(agents, tmp_path):
    # Wine shows a Unix link to a folder as a reparse point, as Windows shows a junction.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    data = tmp_path / "data"
    data.symlink_to(elsewhere, target_is_directory=True)
    with DevBackend(tmp_path / "backend", plain=True) as backend:
        env = backend_env(clean_env(tmp_path / "unused"), backend)
        env["ZARVO_QUEUE"] = win_path(data / "queue.jsonl")
        env["ZARVO_AGENT_ID_FILE"] = win_path(data / "agent.id")
        run = agents.start(env)
        text = run.wait_for_log("WARNING: Agent credentials not persisted to ")
        assert f"mkdir {win_path(data)}: is a junction or symbolic link; the agent does not write through it" in text
        assert run.stop() == 0, run.log()
    assert list(elsewhere.iterdir()) == []
