"""No key or token in the agent's logs: every development backend a test stops first tells which
enrollment tokens and API keys it handed out or accepted, and at the test's end every agent log
and output file under the test's folder is searched for them.

Used by the conftest of tests/e2e and of tests/e2e_wine."""
import contextlib
import pathlib

from devbackend.client import DevBackend

# What the agent writes: its plain log (*.log) and, under Wine, its standard output (*.out). The
# backend's own log may name what it issued.
_AGENT_FILES = ("*.log", "*.out")
_NOT_AGENT = {"backend.log"}
_SHORTEST = 8  # shorter texts would match by chance


class Secrets:
    def __init__(self):
        self.values = set()

    def add_from(self, backend: DevBackend) -> None:
        info = backend.info or {}
        self.values.update(info.get("enroll_tokens") or [])
        self.values.update(info.get("api_keys") or [])
        if backend.proc is None or backend.proc.poll() is not None:
            return
        try:
            listing = backend.admin("GET", "/agents")
            tokens = backend.admin("GET", "/tokens")
            tokens = list(tokens.get("unused", [])) + list(tokens.get("used", {}))
        except Exception:  # a backend that already failed has nothing more to say
            return
        for agent in listing.get("agents", []):
            self.values.update(v for v in (agent.get("api_key"), agent.get("token")) if isinstance(v, str))
        self.values.update(k for k in listing.get("api_keys", []) if isinstance(k, str))
        self.values.update(t for t in tokens if isinstance(t, str))

    def leaks(self, folder: pathlib.Path) -> list:
        found = []
        secrets = [s for s in self.values if isinstance(s, str) and len(s) >= _SHORTEST]
        if not secrets:
            return found
        for pattern in _AGENT_FILES:
            for path in folder.rglob(pattern):
                if path.name in _NOT_AGENT or not path.is_file():
                    continue
                text = path.read_text(errors="replace")
                found += [f"{path}: {s[:6]}... ({len(s)} characters)" for s in secrets if s in text]
        return found


@contextlib.contextmanager
def watch_backends():
    """Collects the secrets of every DevBackend stopped inside the block."""
    secrets = Secrets()
    original = DevBackend.stop

    def stop(self, *args, **kwargs):
        secrets.add_from(self)
        return original(self, *args, **kwargs)

    DevBackend.stop = stop
    try:
        yield secrets
    finally:
        DevBackend.stop = original
