"""The Windows agent's control channel under Wine: it connects with its three handshake headers,
reports its status, syncs on a pushed "config_updated", logs an unknown type, answers the
backend's pings (sent without payload, as Wine needs) and dials again after a bad message."""
import pytest
from devbackend.client import DevBackend

from wine_support import backend_env, clean_env


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_channel_connects_and_handles_pushed_messages(agents, tmp_path, scheme):
    with DevBackend(tmp_path / "backend", plain=scheme == "http") as backend:
        env = backend_env(clean_env(tmp_path / "data"), backend)
        agent = agents.start(env, "channel")
        conn = backend.wait_for_ws(timeout=60)
        (enrolled,) = backend.agents()
        assert conn["headers"]["X-Agent-ID"] == enrolled["id"]
        assert conn["headers"]["X-API-Key"] == enrolled["api_key"]
        assert conn["headers"]["Authorization"] == "Bearer " + enrolled["api_key"]
        status = backend.wait_for_ws_message("status", timeout=30)[0]["message"]
        assert (status["status"], status["message"]) == ("connected", "WebSocket connection established")

        backend.ws_server_pings(0.2)
        backend.ws_send({"type": "config_updated"})
        agent.wait_for_log("WebSocket: config synced successfully")
        backend.ws_send({"type": "heartbeat"})
        agent.wait_for_log("WebSocket: unknown message type: heartbeat")
        backend.ws_server_pings(0)

        backend.ws_send(raw="not json")
        agent.wait_for_log("WebSocket: read error: ")
        backend.wait_for(lambda: len(backend.ws_messages("status")) >= 2, timeout=30, what="a second connection")
        assert agent.stop() == 0
        assert enrolled["api_key"] not in agent.log()


def test_deep_and_non_utf8_messages_are_dropped(agents, tmp_path):
    """A message nested 40,000 levels deep would overflow a Windows thread's smaller stack in a
    recursive walk; it and a text that is not UTF-8 are dropped, and the connection goes on."""
    with DevBackend(tmp_path / "backend", plain=True) as backend:
        agent = agents.start(backend_env(clean_env(tmp_path / "data"), backend), "channel")
        backend.wait_for_ws_message("status", timeout=60)
        backend.ws_send(raw='{"type":"remote_command","data":' + "[" * 40000 + "]" * 40000 + "}")
        backend.ws_send(raw="{" * 40000)
        backend.ws_send(raw_bytes=b'{"type":"config_updated","x":"\xff"}')
        backend.ws_send({"type": "config_updated"})
        text = agent.wait_for_log("WebSocket: config synced successfully")
        assert text.count("nested deeper than 64 levels") == 2
        assert "not valid UTF-8" in text
        assert "WebSocket: read error: " not in text
        assert len(backend.ws_messages("status")) == 1
        assert agent.stop() == 0
