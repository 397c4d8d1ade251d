"""The control channel end to end: the agent holds a WebSocket to the development backend over
TLS signed by the backend's private CA, reports its status and answers pushed messages."""
from devbackend.client import DevBackend

from e2e_common import REMOTE_MISSIONS, accepted_handshakes, error_reports, response_to
from e2e_support import channel_env, open_remote_gate


def test_channel_connects_reports_status_and_handles_pushed_messages(agent_env, tmp_path, channel_agents):
    with DevBackend(tmp_path / "backend") as backend:
        channel = channel_agents(backend, channel_env(agent_env, backend))
        conn = backend.wait_for_ws(timeout=30)
        agent = backend.agents()[0]
        key = agent["api_key"]
        assert conn["agent_id"] == agent["id"]
        assert conn["headers"]["X-Agent-ID"] == agent["id"]
        assert conn["headers"]["X-API-Key"] == key
        assert conn["headers"]["Authorization"] == "Bearer " + key

        status = backend.wait_for_ws_message("status", timeout=30)[0]
        assert status["raw"].endswith("\n")
        msg = status["message"]
        assert (msg["agent_id"], msg["status"], msg["message"]) == (
            agent["id"], "connected", "WebSocket connection established")
        assert msg["timestamp"].endswith("Z")

        configs_before = len(backend.requests(route="config"))
        backend.ws_send({"type": "config_updated"})
        channel.wait_for_log("WebSocket: config synced successfully")
        assert len(backend.requests(route="config")) > configs_before

        backend.ws_send({"type": "heartbeat"})
        channel.wait_for_log("WebSocket: unknown message type: heartbeat")

        # No mission enables remote commands: refused at once on the same connection.
        backend.ws_send({"type": "remote_command", "data": {"request_id": "r1", "command": "echo"}})
        refusal = backend.wait_for_ws_message("remote_command_response", timeout=30)[0]["message"]
        assert refusal == {"type": "remote_command_response",
                           "data": {"error": "remote commands not enabled by mission config"}}

        # The rest of the incoming set, through the process's own wiring. The update names no
        # checksum and the rotation an empty key: both are refused before anything is fetched or
        # written (a real rotation here would write the system-wide environment file as root;
        # the update and rotation roads have tests of their own).
        backend.ws_send({"type": "auto_update", "data": {"version": "9.9.9",
                                                         "download_url": backend.api_url + "/files/none"}})
        updates = backend.wait_for_ws_message("auto_update_status", count=2, timeout=30)
        assert [(u["message"]["status"], u["message"]["version"]) for u in updates] == [
            ("in_progress", "9.9.9"), ("failed", "9.9.9")]
        assert updates[0]["message"]["message"] == "Download and installation started"
        assert updates[1]["message"]["agent_id"] == agent["id"]
        assert updates[1]["message"]["message"] == "missing required update fields"
        backend.ws_send({"type": "api_key_rotation", "data": {"api_key": "", "version": 2}})
        backend.ws_send({"type": "api_key_expiration_warning", "data": {"days_remaining": 3, "expires_at": "soon"}})
        backend.ws_send({"type": "cancel_playbook", "data": {"execution_id": "e1"}})
        backend.ws_send({"type": "run_playbook", "data": {"playbook": {}, "variables": {"a": 1}}})
        for line in ("WebSocket: rotating API key to version 2 (expires: )",
                     "WebSocket: API key rotation failed: new API key is empty",
                     "WARNING: API key expires in 3 days (soon) - will be rotated automatically",
                     "WebSocket: cancel playbook e1: false", "WebSocket: run playbook received"):
            channel.wait_for_log(line)
        # Error reports go out at most once a minute: the update's failure is the first.
        backend.wait_for(lambda: error_reports(backend, "auto_update_failed"), timeout=30,
                         what="the auto-update failure report")

        # A message that is not a JSON object ends the connection; the agent dials again.
        accepted = len(accepted_handshakes(backend))
        backend.ws_send(raw="this is not json")
        channel.wait_for_log("WebSocket: read error: ")
        backend.wait_for(lambda: len(accepted_handshakes(backend)) > accepted, timeout=30, what="a new handshake")
        backend.wait_for(lambda: len(backend.ws_messages("status")) >= 2, timeout=30)
        rc = channel.stop()
        text = channel.log()
        assert rc == 0, text
        assert "WebSocket: connected successfully" in text
        assert "WebSocket: disconnected, reconnecting in 5s" in text
        assert key not in text


def test_hostile_messages_are_dropped_and_the_connection_stays(agent_env, tmp_path, channel_agents):
    """A message nested 40,000 levels deep, one whose text is not UTF-8 and numbers written with a
    fraction: none of them ends the connection or the agent."""
    with DevBackend(tmp_path / "backend", config=REMOTE_MISSIONS) as backend:
        agent = channel_agents(backend, channel_env(agent_env, backend))
        open_remote_gate(backend, agent)
        accepted = len(accepted_handshakes(backend))

        deep = "[" * 40000 + "]" * 40000
        backend.ws_send(raw='{"type":"remote_command","data":{"request_id":"r-deep","command":"echo","args":'
                        + deep + "}}")
        backend.ws_send(raw="{" * 40000)
        backend.ws_send(raw_bytes=b'{"type":"config_updated","note":"\xff\xfe"}')
        # Whole numbers with a fraction are whole numbers; a real fraction drops the command.
        backend.ws_send({"type": "remote_command", "data": {
            "request_id": "r-float", "command": "echo", "args": ["float"], "timeout_seconds": 30.0,
            "max_output_bytes": 3.0}})
        backend.ws_send({"type": "remote_command", "data": {
            "request_id": "r-fraction", "command": "echo", "args": ["x"], "timeout_seconds": 30.5}})
        answer = response_to(backend, "r-float")
        assert (answer["exit_code"], answer["stdout"], answer["truncated"]) == (0, "flo", True)

        configs = len(backend.requests(route="config"))
        backend.ws_send({"type": "config_updated"})
        agent.wait_for_log("WebSocket: config synced successfully", count=2)
        assert len(backend.requests(route="config")) > configs
        log = agent.log()
        assert log.count("nested deeper than 64 levels") == 2
        assert "WebSocket: dropped a message of 37 bytes: not valid UTF-8" in log
        assert ("WebSocket: remote command dropped: json: cannot unmarshal number 30.5 into field "
                "timeout_seconds of type int") in log
        assert "WebSocket: read error: " not in log
        assert len(accepted_handshakes(backend)) == accepted
        assert [m["message"]["data"].get("request_id") for m in backend.ws_messages("remote_command_response")] == [
            "r-float"]
        assert agent.proc.poll() is None
        assert agent.stop() == 0
