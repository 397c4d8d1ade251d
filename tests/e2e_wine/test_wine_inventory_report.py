"""The Windows agent's system inventory report under Wine: no host tool is started (stand-ins of
ps, netstat, dscl, last and softwareupdate first on PATH would have run as SYSTEM), and the
document carries the Uninstall entry and the listening port the test put on the host."""
import shutil
import socket
import subprocess

import pytest
from devbackend.client import DevBackend

from test_wine_collectors import reg
from wine_support import WINE64, backend_env, child_program, clean_env, win_path

UNINSTALL = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\ZarvoReportE2E"
TOOLS = ("ps", "netstat", "dscl", "last", "softwareupdate")


# The TCP table under Wine fails with many sockets about (see test_wine_collectors).
@pytest.mark.alone
def test_inventory_report_runs_no_tool_and_reads_the_host(agents, tmp_path):
    tools = tmp_path / "tools"
    tools.mkdir()
    child = child_program().replace("Z:", "").replace("\\", "/")
    for name in TOOLS:
        shutil.copy(child, tools / f"{name}.exe")
    record = tmp_path / "ran.txt"
    reg("add", UNINSTALL, "/v", "DisplayName", "/t", "REG_SZ", "/d", "Zarvo Report E2E", "/f")
    reg("add", UNINSTALL, "/v", "InstallDate", "/t", "REG_SZ", "/d", "20240506", "/f")
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    try:
        with DevBackend(tmp_path / "backend", plain=True) as backend:
            env = backend_env(clean_env(tmp_path / "data"), backend)
            env["WINEPATH"] = win_path(tools)
            env["ZARVO_TEST_CHILD_RECORD"] = win_path(record)
            env["ZARVO_DEBUG"] = "1"
            # The stand-ins are what a bare name finds with this environment.
            subprocess.run([WINE64, "cmd", "/c", "netstat", "-an"], env=env, capture_output=True, timeout=60,
                           stdin=subprocess.DEVNULL)
            assert "netstat -an" in record.read_text(), "the stand-in is not first on PATH"
            record.unlink()

            run = agents.start(env)
            run.wait_for_log("System inventory sent successfully for agent", timeout=60)
            assert run.stop() == 0, run.log()
            (sent,) = backend.inventory()
            doc = sent["document"]
            assert not record.exists(), record.read_text()
            apps = {a["name"]: a for a in doc["installed_applications"]}
            assert apps["Zarvo Report E2E"].get("install_date") == "2024-05-06", apps.get("Zarvo Report E2E")
            assert {"protocol": "tcp4", "local_address": f"127.0.0.1:{port}", "remote_address": "0.0.0.0:0",
                    "state": "LISTEN"} in doc["network_connections"], doc["network_connections"][:20]
            assert doc["system_users"] == [] and doc["running_processes"] == []
            assert doc["security_info"] == {"firewall_enabled": False, "antivirus_installed": False,
                                            "updates_pending": 0}
    finally:
        listener.close()
        reg("delete", UNINSTALL, "/f")
