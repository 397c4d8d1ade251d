"""The Windows agent's event log collector under Wine, whose event log is empty and whose Event
Log API answers no channel: a channel that is no classic log is reported, never read as
Application, and the bookmarks are saved when the agent stops, before any 30 s save."""
import json

from devbackend.client import DevBackend

from e2e_common import missions
from wine_support import backend_env, clean_env, win_path

STARTED = "\u2713 Event Log collector started (enabled by mission config)"
SYSMON = "Microsoft-Windows-Sysmon/Operational"


def test_missing_channel_is_reported_and_bookmarks_are_saved_at_stop(agents, tmp_path):
    data = tmp_path / "data"
    config = missions("Host", eventlog={"enabled": True, "paths": ["Application", SYSMON], "interval": "1s"})
    with DevBackend(tmp_path / "backend", config=config) as backend:
        env = backend_env(clean_env(data), backend)
        env["ZARVO_DATA_DIR"] = win_path(data)
        run = agents.start(env)
        run.wait_for_log(STARTED, timeout=60)
        log = run.wait_for_log(f"eventlog: cannot open {SYSMON}: ", count=2, timeout=30)
        bookmarks = data / "eventlog_bookmarks.json"
        assert not bookmarks.exists()  # well before the first 30 s save
        assert run.stop() == 0, run.log()
        log = run.log()
        assert "OpenEventLogW" not in log and "EvtOpenLog" not in log
        assert "eventlog collector starting channels=Application," + SYSMON + " dataset=winlog interval=1s" in log
        doc = json.loads(bookmarks.read_text())
        # Wine's Application log holds nothing, so no bookmark yet; the missing channel has none.
        assert doc["channels"] == {}
        assert doc["updated_at"].endswith("Z")
