"""The queue on a tiny file system that fills up: the agent's appends fail with a clear error, it
neither crashes nor spins, stored lines stay whole, a dead letter and a put-back that fail leave
the work file for a later pass, and everything is shipped once space returns.

Needs root for a tmpfs mount; skipped with the reason where mounting is not allowed."""
import json
import os
import subprocess
import time

import pytest
from devbackend.client import DevBackend

from e2e_support import channel_env
from reliability_support import cpu_seconds, delivery

MISSIONS = {"missions": [{"name": "Full", "config": {"log_sources": {"eventlog": {"enabled": True}}}}]}
EVENTS = 60
MALFORMED = "this line is not json"


@pytest.fixture
def small_fs(tmp_path):
    mnt = tmp_path / "small"
    mnt.mkdir()
    try:
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mnt)],
                           capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired) as exc:
        pytest.skip(f"cannot mount a tmpfs here: {exc}")
    if r.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {r.stderr.strip() or r.returncode}")
    try:
        yield mnt
    finally:
        subprocess.run(["umount", "-l", str(mnt)], capture_output=True, timeout=20)


def fill(directory) -> int:
    """Takes every free byte of the file system with a filler file; returns its size."""
    size = 0
    with open(directory / "filler", "wb", buffering=0) as f:
        for chunk in (65536, 4096, 512, 64, 8, 1):
            try:
                while True:
                    size += f.write(b"\0" * chunk)
            except OSError:
                pass
    return size


def whole_lines(path) -> list:
    """The file's lines; fails if one is not a whole JSON object (a torn append)."""
    text = path.read_text() if path.exists() else ""
    assert text == "" or text.endswith("\n"), f"{path} ends inside a line"
    return [json.loads(line) for line in text.splitlines() if line.strip() and line != MALFORMED]


def test_full_queue_disk_fails_clearly_keeps_everything_and_recovers(agent_env, tmp_path, small_fs, channel_agents):
    queue = small_fs / "queue.jsonl"
    work = small_fs / "queue.jsonl.work"
    with DevBackend(tmp_path / "backend", config=MISSIONS) as backend:
        env = channel_env(agent_env, backend, ZARVO_QUEUE=str(queue))
        # Events and a malformed line first in the queue, before the agent holds its missions
        # (nothing is rotated until then); then no byte is left.
        lines = ['{"e2e.seq": %d, "message": "before the disk filled"}' % i for i in range(EVENTS)]
        queue.write_text(MALFORMED + "\n" + "\n".join(lines) + "\n")
        stored = queue.read_bytes()
        agent = channel_agents(backend, env)
        backend.wait_for_ws(timeout=30)
        filled = fill(small_fs)
        backend.ws_send({"type": "config_updated"})

        # The flush meets the malformed line first: its dead letter fails, and so does putting
        # it back with the rest, so the work file stays as it was (our lines, then the agent's
        # own log entries of its start).
        agent.wait_for_log("ERROR: Failed to write dead letter: ", timeout=20)
        agent.wait_for_log("WARNING: cannot queue leftover work file " + str(work), timeout=20)
        kept = work.read_bytes()
        assert kept.startswith(stored)
        whole_lines(work)
        cpu0, t0 = cpu_seconds(agent.proc.pid), time.monotonic()
        time.sleep(10)
        waiting_cpu, waited = cpu_seconds(agent.proc.pid) - cpu0, time.monotonic() - t0
        assert agent.proc.poll() is None, agent.log()
        assert delivery(backend.events(), EVENTS)["received"] == 0
        assert work.read_bytes() == kept
        whole_lines(queue)  # the agent's own appends that failed left no piece of a line

        # Space returns: the leftover goes back to the queue, the events are shipped once each
        # and the malformed line is dead-lettered.
        subprocess.run(["mount", "-o", "remount,size=4m", str(small_fs)], check=True, timeout=20)
        backend.wait_for(lambda: not delivery(backend.events(), EVENTS)["lost"], timeout=90,
                         what="the events kept through the full disk")
        result = delivery(backend.events(), EVENTS)
        text = agent.log()
        assert agent.stop() == 0, text

    print(f"disk full: filler {filled} bytes; CPU {waiting_cpu:.2f} s in {waited:.1f} s while full; "
          f"received {result['received']} of {EVENTS}, duplicates {result['duplicates']}")
    assert "No space left on device" in text
    assert result["duplicates"] == 0 and result["unexpected"] == []
    dead = whole_lines(small_fs / "queue.bad.jsonl")
    assert [d["raw"] for d in dead] == [MALFORMED]
    assert not work.exists()
    whole_lines(queue)
    assert waiting_cpu <= 0.02 * waited, (waiting_cpu, waited)
