"""Dead letters end to end: malformed queue lines go to queue.bad.jsonl, each as one dead-letter
line holding the trimmed original, and are logged (cut to 100 bytes); the valid lines around them
still reach the backend, once each, CRLF lines included."""
from devbackend.client import DevBackend

from e2e_common import MALFORMED, SHIPPING_MISSIONS, check_dead_letters, dead_letter_queue, dead_letters, queued_events
from e2e_support import channel_env


def test_malformed_lines_are_dead_lettered_and_the_rest_shipped(agent_env, tmp_path, channel_agents):
    data = tmp_path / "data"
    dead_letter_queue(data / "queue.jsonl")
    with DevBackend(tmp_path / "backend", config=SHIPPING_MISSIONS) as backend:
        agent = channel_agents(backend, channel_env(agent_env, backend))
        backend.wait_for(lambda: len(queued_events(backend)) >= len(MALFORMED), timeout=60, what="the valid lines")
        backend.wait_for(lambda: len(dead_letters(data)) >= len(MALFORMED), timeout=30, what="the dead letters")
        assert agent.stop() == 0, agent.log()
        check_dead_letters(backend, data, agent.log())
