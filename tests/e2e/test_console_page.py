"""The console page in a real headless browser (Debian's chromium, driven by playwright-core):
a fresh agent against a fresh backend shows up on the page, answers a remote command typed into
it, runs a sample playbook, and the dataset filter narrows the event list; a page of another
site, and one under a DNS name rebound to 127.0.0.1, change nothing through the admin port. And
`scripts/demo` itself: it prints the console's URL, its agent connects, Ctrl+C leaves nothing
running."""
import http.server
import json
import os
import pathlib
import shutil
import signal
import sqlite3
import subprocess
import threading
import time
import urllib.request

import pytest
from devbackend.client import DevBackend
from devbackend.store import STATE_FILE_NAME

from e2e_support import REMOTE_MISSIONS, ROOT, agent_binary, channel_env, open_remote_gate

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



class AttackPageServer:
    """Another site's page on 127.0.0.1 (a port of its own is an origin of its own)."""

    def __init__(self, page: pathlib.Path):
        body = page.read_bytes()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/attack.html"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_a_page_of_another_site_cannot_drive_the_admin_side(tmp_path):
    browser_ready()
    with DevBackend(tmp_path / "backend", plain=True) as backend:
        before = {"config": backend.admin("GET", "/config"), "tokens": backend.admin("GET", "/tokens"),
                  "agents": backend.admin("GET", "/agents")}
        admin_base = backend.admin_url.rsplit("/admin", 1)[0]
        attacker = AttackPageServer(BROWSER_TEST / "cross-site-page.html")
        try:
            run = subprocess.run(["node", str(BROWSER_TEST / "cross-site-check.js"), f"{attacker.url}?admin={admin_base}",
                                  admin_base], cwd=BROWSER_TEST, capture_output=True, text=True, timeout=120)
        finally:
            attacker.close()
        assert run.returncode == 0, run.stderr
        seen = json.loads(run.stdout.strip().splitlines()[-1])
        after = {"config": backend.admin("GET", "/config"), "tokens": backend.admin("GET", "/tokens"),
                 "agents": backend.admin("GET", "/agents")}
        assert after == before, seen
        # The simple requests reached the port (refused there: not JSON); the JSON one never left
        # the browser, which the port gives no leave for; under a rebound name even reading, and
        # the page that carries the token, are refused.
        assert seen["cross_site"]["JSON fetch to /admin/api-keys"].startswith("blocked by the browser"), seen
        assert seen["cross_site"]["text/plain form to /admin/config"] == "submitted", seen
        assert seen["rebound"] == {"console_page": 403, "read_agents": 403, "put_config": 403}, seen


class DemoRun:
    """`scripts/demo` in a process group of its own (a SIGINT to the group is the terminal's
    Ctrl+C), its output gathered by a thread."""

    def __init__(self, build, env):
        self.proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "demo"), str(build)], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, start_new_session=True)
        self.lines = []
        self.reader = threading.Thread(target=lambda: self.lines.extend(iter(self.proc.stdout.readline, "")))
        self.reader.start()

    def output(self):
        return "".join(self.lines)

    def console_url(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            for line in list(self.lines):
                if "Open the console:" in line:
                    return line.split("Open the console:", 1)[1].strip()
            time.sleep(0.1)
        raise AssertionError("the demo printed no console URL:\n" + self.output())

    def interrupt(self):
        """Ctrl+C; answers the processes of the group still running afterwards."""
        os.killpg(self.proc.pid, signal.SIGINT)
        self.proc.wait(30)
        self.reader.join(10)
        return subprocess.run(["pgrep", "-g", str(self.proc.pid)], capture_output=True, text=True).stdout.split()


def connected_agents(url):
    with urllib.request.urlopen(url + "api/agents", timeout=5) as resp:
        return [a["id"] for a in json.load(resp)["agents"] if a["connected"]]


def enrolled_agents(state_dir):
    """The agents in the demo backend's state database, read once the backend has stopped."""
    db = sqlite3.connect(f"file:{state_dir / STATE_FILE_NAME}?mode=ro", uri=True)
    try:
        return [row[0] for row in db.execute("SELECT id FROM agents")]
    finally:
        db.close()


def test_demo_prints_the_console_and_ctrl_c_leaves_nothing_running(agent_env, tmp_path):
    build = tmp_path / "build"
    build.mkdir()
    (build / "zarvo-agent").symlink_to(agent_binary())
    env = {k: v for k, v in agent_env.items() if not k.startswith("ZARVO_")}
    connected = []
    for _ in range(2):
        demo = DemoRun(build, env)
        try:
            url = demo.console_url()
            assert url.startswith("http://127.0.0.1:") and url.endswith("/console/")
            deadline = time.monotonic() + 30
            while not connected_agents(url):
                assert time.monotonic() < deadline, "no agent connected:\n" + demo.output()
                time.sleep(0.3)
            connected.append(connected_agents(url))
        finally:
            left = demo.interrupt()
        assert left == [], f"processes left running after Ctrl+C: {left}"
        assert "demo: stopped" in demo.output()
    # The second start keeps the first one's folders, the backend's state database among them:
    # the same agent connects again with its stored identity, without enrolling a second time.
    data = build / "demo" / "data"
    assert (data / "agent.id").read_text().strip() == connected[0][0]
    assert connected[0] == connected[1]
    assert not (data / "agent.id.stale").exists()
    assert len(enrolled_agents(build / "demo" / "backend")) == 1


def test_demo_pushes_signed_updates_that_its_agent_checks(agent_env, tmp_path):
    """The demo makes an update signing key: the backend signs what the console pushes, and the
    demo's agent, given the public key, installs it."""
    build = tmp_path / "build"
    build.mkdir()
    (build / "zarvo-agent").symlink_to(agent_binary())
    env = {k: v for k, v in agent_env.items() if not k.startswith("ZARVO_")}
    demo = DemoRun(build, env)
    try:
        url = demo.console_url()
        deadline = time.monotonic() + 30
        while not connected_agents(url):
            assert time.monotonic() < deadline, "no agent connected:\n" + demo.output()
            time.sleep(0.3)
        (agent_id,) = connected_agents(url)
        token = json.loads((build / "demo" / "backend" / "backend.json").read_text())["admin_token"]
        req = urllib.request.Request(url + "api/update", method="POST",
                                     headers={"Content-Type": "application/json", "X-Admin-Token": token},
                                     data=json.dumps({"agent_id": agent_id, "version": "9.9.9",
                                                      "file": "zarvo-agent-linux"}).encode())
        with urllib.request.urlopen(req, timeout=10) as resp:
            pushed = json.load(resp)
        assert pushed["signature"]
        log = build / "demo" / "agent.log"
        deadline = time.monotonic() + 60
        while "Auto-Update: attempting exec restart..." not in log.read_text(errors="replace"):
            assert time.monotonic() < deadline, "no update:\n" + log.read_text(errors="replace")
            time.sleep(0.3)
    finally:
        left = demo.interrupt()
    assert left == []
    text = log.read_text(errors="replace")
    assert "INFO: Auto-Update: updates must be signed by the key in " + str(build / "demo" / "backend" /
                                                                           "update-public-key.pem") in text
    assert "Auto-Update: checksum verified" in text
