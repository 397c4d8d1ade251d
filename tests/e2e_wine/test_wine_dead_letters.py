"""Dead letters on the Windows agent: the same malformed lines as on Linux go to queue.bad.jsonl
in its data folder, and the valid lines around them (CRLF ones included) still ship once each."""
from devbackend.client import DevBackend

from e2e_common import MALFORMED, SHIPPING_MISSIONS, check_dead_letters, dead_letter_queue, dead_letters
from wine_support import backend_env, clean_env, queued_events


def test_malformed_lines_are_dead_lettered_and_the_rest_shipped(agents, tmp_path):
    data = tmp_path / "data"
    with DevBackend(tmp_path / "backend", plain=True, config=SHIPPING_MISSIONS) as backend:
        env = backend_env(clean_env(data), backend)
        dead_letter_queue(data / "queue.jsonl")
        run = agents.start(env)
        run.wait_until(lambda: min(len(queued_events(backend)), len(dead_letters(data))) >= len(MALFORMED),
                       timeout=90, what="the valid lines and the dead letters")
        assert run.stop() == 0, run.log()
        check_dead_letters(backend, data, run.log())
