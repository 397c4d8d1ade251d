"""The command policy where the Windows agent differs: program names compare without regard to
case or extension and with their folder removed, cmd /c and powershell -EncodedCommand scripts
are read, an allowlist in the owner's policy file matches without regard to case, request
variables that change how programs are found are refused in any case, and no child sees the
agent's key or token."""
import base64
import json

from devbackend.client import DevBackend

from e2e_common import REMOTE_MISSIONS, audit_of, response_to
from wine_support import backend_env, child_program, clean_env


def encoded(script: str) -> str:
    return base64.b64encode(script.encode("utf-16-le")).decode()


def test_windows_names_scripts_and_the_owners_allowlist(agents, tmp_path):
    data = tmp_path / "data"
    child = child_program()
    data.mkdir(parents=True, exist_ok=True)
    # The owner names the program in another case: Windows names compare without it.
    (data / "policy.json").write_text(json.dumps({"allowlist": [child.upper() + " *"]}))
    with DevBackend(tmp_path / "backend", plain=True, config=REMOTE_MISSIONS) as backend:
        env = backend_env(clean_env(data), backend)
        agent = agents.start(env)
        backend.wait_for_ws(timeout=60)
        backend.ws_server_pings(0.5)  # without a payload, as Wine needs
        backend.ws_send({"type": "config_updated"})
        agent.wait_for_log("WebSocket: config synced successfully")
        assert "INFO: host policy Z:" in agent.log()

        cases = {
            "w-env": (child, ["env:ZARVO_"], {}),
            "w-case": ("SHUTDOWN.EXE", ["/s", "/t", "0"], {}),
            "w-path": ("C:\\Windows\\System32\\shutdown.exe", ["/r"], {}),
            "w-cmd": ("C:\\Windows\\System32\\CMD.EXE", ["/c", "shut^down /s"], {}),
            "w-ps": ("powershell.exe", ["-NoProfile", "-EncodedCommand", encoded("Stop-Computer -Force")], {}),
            "w-other": ("cmd", ["/c", "ver"], {}),
            "w-var": (child, ["out:x"], {"Path": "C:\\evil"}),
        }
        for rid, (command, args, environment) in cases.items():
            backend.ws_send({"type": "remote_command", "data": {
                "request_id": rid, "command": command, "args": args, "environment": environment}})

        ran = response_to(backend, "w-env")
        assert ran["exit_code"] == 0, ran
        assert "ZARVO_QUEUE=" in ran["stdout"]
        # The agent's key and token never reach a child.
        for name in ("ZARVO_API_KEY=", "ZARVO_ENROLLMENT_TOKEN="):
            assert name not in ran["stdout"].upper()
        expected = {
            "w-case": "blocked by policy: shutdown*",
            "w-path": "blocked by policy: shutdown*",
            "w-cmd": "blocked by policy: shutdown*",
            "w-ps": "blocked by policy: Stop-Computer*",
            "w-other": "not in allowlist",
            "w-var": "environment variable Path is not allowed: it changes how programs are loaded or found, "
                     "or is the agent's own setting",
        }
        for rid, error in expected.items():
            answer = response_to(backend, rid)
            assert (answer["exit_code"], answer["error"]) == (-1, error), rid
            assert audit_of(backend, rid)["automation.allowed"] is False
        backend.ws_server_pings(0)
        assert agent.stop() == 0, agent.log()
