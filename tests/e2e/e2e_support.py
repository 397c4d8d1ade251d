"""Helpers for end-to-end tests: the built agent binary, a clean environment, running it."""
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "dev-backend"))


def agent_binary() -> str:
    path = os.environ.get("ZARVO_AGENT_BINARY") or str(ROOT / "build" / "zarvo-agent")
    if not os.path.exists(path):
        pytest.fail(f"agent binary {path} is missing: build it first (make build)")
    return path


# Variables that would leak the caller's setup into the agent under test.
_AGENT_VARS_PREFIXES = ("ZARVO_", "API_URL", "AGENT_TOKEN", "API_KEY", "TRELLVOX_", "BATCH_SIZE",
                        "POLL_INTERVAL", "METRICS_INTERVAL", "TENANT_ID", "OPENSEARCH_URL")


def clean_env(tmp_path):
    """An environment with none of the agent's variables set, and its data under tmp_path/data."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(_AGENT_VARS_PREFIXES)}
    data = tmp_path / "data"
    data.mkdir(exist_ok=True)
    env["ZARVO_QUEUE"] = str(data / "queue.jsonl")
    env["ZARVO_DOCKER_QUEUE"] = str(data / "docker.queue.jsonl")
    env["ZARVO_AGENT_ID_FILE"] = str(data / "agent.id")
    env["ZARVO_DATA_DIR"] = str(data)
    env["HOME"] = str(tmp_path)
    return env


def run_agent(args, env, timeout=30):
    return subprocess.run([agent_binary(), *args], env=env, capture_output=True, text=True, timeout=timeout)
