"""The console page in a real headless browser (Debian's chromium, driven by playwright-core):
a fresh agent against a fresh backend shows up on the page, answers a remote command typed into
it, and the dataset filter narrows the event list."""
import json
import pathlib
import shutil
import subprocess

import pytest
from devbackend.client import DevBackend

from e2e_support import REMOTE_MISSIONS, ROOT, channel_env, open_remote_gate

BROWSER_TEST = ROOT / "tools" / "dev-backend" / "browser-test"


def browser_ready():
    missing = [what for what, ok in (
        ("/usr/bin/chromium", pathlib.Path("/usr/bin/chromium").exists()),
        ("node", shutil.which("node") is not None),
        ("playwright-core (npm ci)", (BROWSER_TEST / "node_modules" / "playwright-core").is_dir()),
    ) if not ok]
    if missing:
        pytest.fail("missing for the browser test: " + ", ".join(missing) + "; run scripts/install-deps")


def test_console_shows_agent_runs_command_and_filters(agent_env, tmp_path, channel_agents):
    browser_ready()
    with DevBackend(tmp_path / "backend", config=REMOTE_MISSIONS) as backend:
        # The sample records give the filter datasets to tell apart.
        agent = channel_agents(backend, channel_env(agent_env, backend, ZARVO_EMIT_SAMPLES="1"))
        open_remote_gate(backend, agent)
        url = backend.info["admin_url"].rsplit("/admin", 1)[0] + "/console/"
        shot = tmp_path / "console.png"
        run = subprocess.run(["node", str(BROWSER_TEST / "console-check.js"), url, str(shot)],
                             cwd=BROWSER_TEST, capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr + "\n--- agent log ---\n" + agent.log()[-3000:]
        seen = json.loads(run.stdout.strip().splitlines()[-1])

        (enrolled,) = backend.agents()
        assert enrolled["id"] in seen["agent_row"]
        assert "exit code 0" in seen["command_output"]
        assert "hello" in seen["command_output"].splitlines()
        assert seen["playbook_result"].splitlines()[0].startswith("rollback-demo: rolled_back")
        assert "rolled back" in seen["playbook_result"]
        # Exactly one sample alert per start; the rest of the list is of other datasets.
        assert seen["count_filtered"] == seen["rows_filtered"] == 1
        assert seen["count_all"] > seen["count_filtered"]
        assert seen["page_errors"] == []
        assert shot.stat().st_size > 10_000
        assert agent.stop() == 0
