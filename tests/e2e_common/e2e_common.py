"""What the end-to-end suites of both builds share: the agent's environment scrubbed of the
caller's setup, queue files, missions documents, and the waits on what the development backend
received. Each suite's support module imports it; nothing here knows how the agent is started."""
import json
import os
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "dev-backend"))

# Variables that would leak the caller's setup into the agent under test.
AGENT_VAR_PREFIXES = ("ZARVO_", "API_URL", "AGENT_TOKEN", "API_KEY", "TRELLVOX_", "BATCH_SIZE",
                      "POLL_INTERVAL", "METRICS_INTERVAL", "TENANT_ID", "OPENSEARCH_URL")


# The agent watches for the stop signal only once its start is over: a stop before that does not
# take the stop path (on Linux SIGTERM ends it at once). This line comes right before the watch.
STARTED = "INFO: All agent tasks started"


def scrubbed_environ() -> dict:
    """The caller's environment without any of the agent's variables."""
    return {k: v for k, v in os.environ.items() if not k.startswith(AGENT_VAR_PREFIXES)}


def missions(name="E2E", **sources) -> dict:
    """A missions document with one mission whose log sources are `sources` (name -> settings)."""
    return {"missions": [{"name": name, "config": {"log_sources": sources}}]}


# A mission that ships the queue (any enabled source does) and nothing more.
SHIPPING_MISSIONS = missions(eventlog={"enabled": True})
# A mission that opens the remote-command gate (and so also makes the agent ship its queue).
REMOTE_MISSIONS = missions("Remote", **{"Remote Commands": {"enabled": True}})


def write_queue(queue, records, extra_lines=(), mode: str = "w", newline: str = "\n") -> None:
    with open(queue, mode, encoding="utf-8", newline="") as f:
        f.writelines(json.dumps(r) + newline for r in records)
        f.writelines(line + newline for line in extra_lines)


def queued_events(backend) -> list:
    """The events that came from the test's queue, in queue order."""
    return sorted((e for e in backend.events() if "e2e.seq" in e), key=lambda e: e["e2e.seq"])


def dead_letters(data) -> list:
    path = pathlib.Path(data) / "queue.bad.jsonl"
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()] if path.exists() else []


LONG_LINE = "x" * 300
# Malformed queue lines: (the line as written to the queue, what the dead letter's "raw" holds).
MALFORMED = [
    ("this line is not json", "this line is not json"),
    ("   [1, 2]   ", "[1, 2]"),
    ('{"a": 1} {"b": 2}', '{"a": 1} {"b": 2}'),
    ("<script>&", "<script>&"),
    ('{"e2e.seq": 99, truncated', '{"e2e.seq": 99, truncated'),
    (LONG_LINE, LONG_LINE),
]


def dead_letter_queue(queue) -> None:
    """A queue of valid records ("e2e.seq" 0 to 5, every other one ending in CRLF), each followed by
    one malformed line of MALFORMED and a blank line."""
    lines = []
    for i, (bad, _) in enumerate(MALFORMED):
        lines.append(json.dumps({"e2e.seq": i, "message": f"good {i}"}) + ("\r\n" if i % 2 else "\n"))
        lines.append(bad + "\n")
        lines.append("   \n")
    pathlib.Path(queue).write_bytes("".join(lines).encode())


def check_dead_letters(backend, data, log: str) -> None:
    """What a run on `dead_letter_queue` must leave: every valid record shipped once, every
    malformed line dead-lettered once in queue order, and a warning for each, cut to 100 bytes."""
    assert [(e["e2e.seq"], e["message"]) for e in queued_events(backend)] == [
        (i, f"good {i}") for i in range(len(MALFORMED))]
    letters = dead_letters(data)
    assert [d["raw"] for d in letters] == [raw for _, raw in MALFORMED]
    for d in letters:
        assert list(d) == ["_error", "_ts", "raw"] and d["_error"] == "invalid_json"
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", d["_ts"])
    # HTML characters are escaped inside "raw".
    assert "\\u003cscript\\u003e\\u0026" in (pathlib.Path(data) / "queue.bad.jsonl").read_text(encoding="utf-8")
    assert "moving to dead letter: this line is not json" in log
    assert "moving to dead letter: " + "x" * 100 + "\n" in log.replace("\r\n", "\n")
    assert "x" * 101 not in log


def response_to(backend, request_id, timeout=60) -> dict:
    """The "data" of the remote command response that answers `request_id`."""
    def find():
        for m in backend.ws_messages("remote_command_response"):
            if m["message"].get("data", {}).get("request_id") == request_id:
                return m["message"]["data"]
        return None
    return backend.wait_for(find, timeout=timeout, what=f"the response to {request_id}")


def audit_records(backend, action=None) -> list:
    return [e for e in backend.events() if e.get("dataset") == "automation" or e.get("event.dataset") == "automation"
            if action is None or e.get("event.action") == action]


def audit_of(backend, request_id, timeout=60) -> dict:
    return backend.wait_for(lambda: [r for r in audit_records(backend, "remote_command")
                                     if r.get("automation.request_id") == request_id],
                            timeout=timeout, what=f"the audit record of {request_id}")[0]


def rollback_playbook(greet: dict, fail: dict, marker: str) -> dict:
    """A playbook "deploy" whose second step fails: `greet` and `fail` are the params of its two
    shell steps (a third is never reached); its rollback writes `marker`, then asserts it exists,
    which passes only when the rollback runs in its order."""
    return {
        "name": "deploy",
        "variables": {"greeting": "hello"},
        "steps": [
            {"name": "greet", "action": "shell", "params": greet},
            {"name": "break", "action": "shell", "params": fail},
            {"name": "never", "action": "file_write", "params": {"path": marker + ".never", "content": "x"}},
        ],
        "on_failure": [
            {"name": "undo-write", "action": "file_write", "params": {"path": marker, "content": "undone"}},
            {"name": "undo-check", "action": "assert", "params": {"file_exists": marker}},
        ],
    }


def check_rolled_back(backend, run: dict, greeting: str, failure: str) -> list:
    """The result and the audit trail of a run of `rollback_playbook` with {"who": "world"}; returns
    the audit records of the shell steps' commands."""
    assert run["playbook_name"] == "deploy"
    assert run["status"] == "rolled_back"
    assert [(s["name"], s["status"]) for s in run["steps"]] == [
        ("greet", "success"), ("break", "failed"), ("undo-write", "success"), ("undo-check", "success")]
    assert run["steps"][0]["output"] == greeting
    assert run["steps"][1]["error"] == failure
    assert run["variables"] == {"greeting": "hello", "who": "world"}
    # The audits reach the ingest endpoint in the order the engine wrote them.
    records = playbook_audits(backend, run["id"])
    assert [(r["event.action"], r.get("automation.playbook.step")) for r in records] == [
        ("playbook_started", None), ("playbook_step", "greet"), ("playbook_step", "break"),
        ("rollback_started", None), ("playbook_step", "undo-write"), ("playbook_step", "undo-check"),
        ("playbook_completed", None)]
    assert records[-1]["message"] == "Playbook deploy: playbook_completed (status: rolled_back)"
    return backend.wait_for(lambda: (lambda r: r if len(r) >= 2 else None)(audit_records(backend, "remote_command")),
                            timeout=60, what="the shell steps' audit records")


def playbook_result(backend, timeout=60) -> dict:
    """The "data" of the one playbook result on the channel."""
    (result,) = backend.wait_for_ws_message("playbook_result", timeout=timeout)
    return result["message"]["data"]


def playbook_audits(backend, execution_id, timeout=60) -> list:
    """The audit records of one playbook run, in arrival order, once its last one is in."""
    def complete():
        records = [r for r in backend.events() if r.get("automation.playbook.execution_id") == execution_id]
        return records if records and records[-1]["event.action"] == "playbook_completed" else None
    return backend.wait_for(complete, timeout=timeout, what="the playbook's audit records")


def error_reports(backend, error_type=None) -> list:
    """The error reports received (their whole record), of one type if given."""
    return [e for e in backend.errors() if isinstance(e["report"], dict)
            if error_type is None or e["report"].get("error_type") == error_type]


def accepted_handshakes(backend) -> list:
    return [h for h in backend.ws_handshakes() if h.get("status") == 101]


def update_statuses(backend, count, timeout=60) -> list:
    """(status, version, message) of the first `count` auto-update status messages."""
    msgs = backend.wait_for_ws_message("auto_update_status", count=count, timeout=timeout)
    return [(m["message"]["status"], m["message"]["version"], m["message"]["message"]) for m in msgs]


def shell_records(backend) -> list:
    return [e for e in backend.events() if e.get("event.dataset") == "shell_commands"]


PROBE = "e2e-probe-"


def wait_until_tailed(backend, history, timeout=60) -> None:
    """Waits until the shell history collector reports lines appended to `history`.

    Its first pass only takes the file's end, silently; so a probe line goes in at each poll until
    one of this call's probes comes back. The caller's later lines are then surely read. Probe
    records are left out by `history_lines`."""
    wait_until_tailed.calls = getattr(wait_until_tailed, "calls", 0) + 1
    mine = f"{PROBE}{wait_until_tailed.calls}-"
    written = [0]

    def probe_back():
        if any(r["process.command_line"].startswith(mine) for r in shell_records(backend)):
            return True
        written[0] += 1
        with open(history, "a", encoding="utf-8", newline="") as f:
            f.write(f"{mine}{written[0]}\n")
        return False
    backend.wait_for(probe_back, timeout=timeout, interval=1.0, what="the history collector's first lines")


def history_lines(backend) -> list:
    """The command lines the shell history collector reported, probes left out."""
    return [r["process.command_line"] for r in shell_records(backend)
            if not r["process.command_line"].startswith(PROBE)]


def update_signing_key(folder) -> tuple:
    """A new ECDSA P-256 key pair in `folder`, made the way the README tells operators to:
    returns (private key path, public key path)."""
    import subprocess
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    private, public = folder / "update-signing-key.pem", folder / "update-public-key.pem"
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", str(private)],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "ec", "-in", str(private), "-pubout", "-out", str(public)],
                   check=True, capture_output=True)
    return private, public


def sign_update(private_key, version: str, sha256: str) -> str:
    """The "signature" member of an update: `openssl dgst -sha256 -sign` over the signed text."""
    import base64
    import subprocess
    text = f"zarvo-update\n{version}\n{sha256}\n".encode()
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(private_key)], input=text,
                               check=True, capture_output=True).stdout
    return base64.b64encode(signature).decode()
