"""Handles on the Windows agent: a child process gets only the handles passed to it on purpose.
A socket it inherited would keep the agent's control connection open after the agent closed it,
and the backend would go on seeing a connection nobody reads."""
from devbackend.client import DevBackend

from e2e_common import REMOTE_MISSIONS, accepted_handshakes, response_to
from wine_support import backend_env, child_program, clean_env


def test_a_running_child_does_not_hold_the_control_connection(agents, tmp_path):
    with DevBackend(tmp_path / "backend", config=REMOTE_MISSIONS, plain=True) as backend:
        agent = agents.start(backend_env(clean_env(tmp_path / "data"), backend))
        backend.wait_for_ws(timeout=60)
        backend.ws_send({"type": "config_updated"})
        agent.wait_for_log("WebSocket: config synced successfully")
        (enrolled,) = backend.agents()
        backend.ws_send({"type": "remote_command", "data": {
            "request_id": "w-sleep", "command": child_program(), "args": ["sleep:20000", "out:done"],
            "timeout_seconds": 60}})
        agent.wait_for_log("WebSocket: remote command received")
        accepted = len(accepted_handshakes(backend))
        # A message that is not JSON makes the agent close this connection while the child sleeps.
        backend.ws_send(raw="not json")
        agent.wait_for_log("WebSocket: disconnected, reconnecting in 5s")
        backend.wait_for(lambda: not backend.ws_connections(enrolled["id"]) or None, timeout=4,
                         what="the closed connection to end at the backend")
        backend.wait_for(lambda: len(accepted_handshakes(backend)) > accepted or None, timeout=60,
                         what="the next handshake")
        assert len(backend.ws_connections(enrolled["id"])) == 1
        # The child ran on; its answer is lost with the connection it came on.
        assert agent.stop() == 0
