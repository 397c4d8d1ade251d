import json
import signal
import subprocess
from pathlib import Path

import pytest

from devbackend.client import PACKAGE_ROOT, PYTHON


def run_backend(args, cwd=PACKAGE_ROOT, timeout=20):
    return subprocess.run([PYTHON, "-m", "devbackend", *args], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout)


@pytest.mark.parametrize("args, status, message", [
    (["--enroll-token", "abc"], 2, "must begin with 'enroll_'"),
    (["--enroll-token", "enroll_"], 2, "must begin with 'enroll_'"),
    (["--plain", "--require-client-cert"], 2, "needs TLS"),
    (["--api-key", ""], 2, "must not be empty"),
    (["--port", "70000"], 2, "out of range"),
    (["--error-status", "202"], 2, "invalid choice"),
    (["--config-file", "/nonexistent/missions.json"], 1, "cannot load config file"),
], ids=["token-prefix", "token-only-prefix", "mtls-without-tls", "empty-key", "port-range", "error-status",
        "missing-config"])
def test_bad_options_stop_before_listening(tmp_path, args, status, message):
    result = run_backend(["--plain", "--state-dir", str(tmp_path), *args])
    assert result.returncode == status
    assert message in result.stderr
    assert result.stdout == ""  # a reader of the start line sees nothing, not a half-started server
    assert not (tmp_path / "backend.json").exists()


def test_config_file_that_is_not_json_is_refused(tmp_path):
    bad = tmp_path / "missions.json"
    bad.write_text("{missions: []")
    result = run_backend(["--plain", "--state-dir", str(tmp_path), "--config-file", str(bad)])
    assert result.returncode == 1
    assert "cannot load config file" in result.stderr and "Traceback" not in result.stderr


def test_run_script_works_from_any_directory_and_stops_cleanly_on_sigterm(tmp_path):
    proc = subprocess.Popen([PYTHON, str(PACKAGE_ROOT / "run.py"), "--plain", "--quiet",
                             "--state-dir", str(tmp_path / "state")],
                            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        info = json.loads(proc.stdout.readline())
        assert info["status"] == "ready" and info["port"] > 0
        assert Path(info["state_dir"]) == (tmp_path / "state").resolve()
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=10)
    assert proc.returncode == 0
    assert out == "" and "Traceback" not in err
