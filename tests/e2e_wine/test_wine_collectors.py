"""The Windows agent's inventory collector and vulnerability scanner under Wine: missions enable
them, and their records reach the development backend with what the test put on the host (an
Uninstall entry in Wine's registry, a listening port) and what Wine itself has (services, the
operating system, its one update)."""
import os
import socket
import subprocess

import pytest
from devbackend.client import DevBackend

from wine_support import WINE64, backend_env, clean_env, win_path

MISSIONS = {"missions": [{"name": "Inventory", "config": {"log_sources": {
    "inventory": {"enabled": True},
    "vulnerability": {"enabled": True},
}}}]}

UNINSTALL = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\ZarvoE2EApp"
USER_UNINSTALL = r"HKCU\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\ZarvoE2EUserApp"


def reg(*args):
    subprocess.run([WINE64, "reg", *args], check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env={**os.environ, "WINEDEBUG": "-all"}, timeout=60)


@pytest.fixture
def uninstall_entries():
    values = {"DisplayName": "Zarvo E2E App", "DisplayVersion": "1.2.3", "Publisher": "Zarvo Test",
              "InstallDate": "20240506", "UninstallString": "MsiExec.exe /X{00000000-0000-0000-0000-000000000001}"}
    for name, value in values.items():
        reg("add", UNINSTALL, "/v", name, "/t", "REG_SZ", "/d", value, "/f")
    reg("add", USER_UNINSTALL, "/v", "DisplayName", "/t", "REG_SZ", "/d", "Zarvo E2E User App", "/f")
    reg("add", USER_UNINSTALL, "/v", "UninstallString", "/t", "REG_SZ", "/d", r"C:\Apps\uninst.exe", "/f")
    yield
    for key in (UNINSTALL, USER_UNINSTALL):
        reg("delete", key, "/f")


def by_action(events, action):
    return [e for e in events if e.get("event.action") == action]


# Under Wine the TCP table query fails (ERROR_OUTOFMEMORY) once the host holds more than about a
# thousand TCP sockets, which parallel tests leave behind in TIME_WAIT: so this one runs alone.
@pytest.mark.alone
def test_inventory_and_vulnerability_records_reach_the_backend(agents, tmp_path, uninstall_entries):
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    data = tmp_path / "data"
    try:
        with DevBackend(tmp_path / "backend", plain=True, config=MISSIONS) as backend:
            env = backend_env(clean_env(data), backend)
            env["ZARVO_DATA_DIR"] = win_path(data)
            run = agents.start(env)

            def complete():
                events = backend.events()
                ready = (by_action(events, "inventory_os") and by_action(events, "scan_completed")
                         and any(e.get("software.name") == "Zarvo E2E App" for e in events))
                return events if ready else None

            # The first configuration sync comes 10 s after start; both first scans follow it.
            events = run.wait_until(complete, timeout=150, what="inventory and vulnerability records",
                                    fail_on=("could not be started",))
            text = run.log()
            assert "\u2713 Inventory collector started (enabled by mission config)" in text
            assert "\u2713 Vulnerability scanner started (enabled by mission config)" in text
            assert "windows inventory collector starting dataset=host interval=15m0s" in text
            assert "windows vulnerability scanner starting dataset=vulnerability interval=24h0m0s" in text

            # Inventory: the registry entries, Wine's services, its update and the OS.
            software = {e["software.name"]: e for e in by_action(events, "inventory_software")}
            app = software["Zarvo E2E App"]
            assert (app["software.version"], app["software.vendor"], app["software.install_date"]) == (
                "1.2.3", "Zarvo Test", "20240506")
            assert software["Zarvo E2E User App"]["software.version"] is None
            services = by_action(events, "inventory_service")
            assert services and all(e["service.name"] and e["service.state"] for e in services)
            assert any(e["service.state"] == "Running" for e in services)
            (os_record,) = by_action(events, "inventory_os")
            assert "Windows" in os_record["host.os.name"] and os_record["host.os.version"]
            patches = by_action(events, "inventory_patch")
            assert patches and patches[0]["host.patch.hotfix_id"]
            # Wine writes the date day first ("22/2/2022"): read as a plain date.
            assert patches[0]["host.patch.installed_on"] == "2022-02-22T00:00:00Z"
            assert all(e["dataset"] == "host" and e["event.module"] == "windows_inventory"
                       for e in by_action(events, "inventory_software"))

            # Vulnerability scan: bracketed, one scan id, the port the test listens on.
            scan = [e for e in events if e.get("event.module") == "windows_vulnerability_scanner"]
            assert scan[0]["event.action"] == "scan_started" and scan[-1]["event.action"] == "scan_completed"
            assert len({e["vulnerability.scan_id"] for e in scan}) == 1
            (facts,) = by_action(scan, "system_inventory")
            assert "Windows" in facts["host.os.name"] and facts["host.architecture"] == "x64"
            assert facts["host.ip"] is None or isinstance(facts["host.ip"], list)
            packages = {e["package.name"]: e for e in by_action(scan, "software_inventory")}
            assert packages["Zarvo E2E App"]["package.type"] == "msi"
            assert packages["Zarvo E2E App"]["package.vendor"] == "Zarvo Test"
            assert packages["Zarvo E2E User App"]["package.type"] == "exe"
            all_ports = by_action(scan, "port_scan")
            ports = [e for e in all_ports if e["destination.port"] == port]
            assert ports, f"port {port} not among {[(e['network.transport'], e['destination.port']) for e in all_ports]}"
            assert [(e["network.transport"], e["network.connection_state"], e["service.name"]) for e in ports] == [
                ("tcp", "LISTEN", "Unknown")]
            assert ports[0]["process.pid"] == 0  # Wine names no owner
            assert by_action(scan, "patch_inventory")[0]["package.install_date"] == "2022-02-22T00:00:00Z"
            assert "windows vulnerability scanner: completed scan " + scan[0]["vulnerability.scan_id"] in text
            assert run.stop() == 0, run.log()
    finally:
        listener.close()
