"""A Docker engine of the test's own, for the suites and benchmarks that follow real containers.

dockerd runs as root with every folder under one short folder in /tmp (containerd's socket path
must stay under about 100 characters, or its start times out), vfs storage, no iptables and no
bridge, listening on a socket of its own; the agent reaches it through DOCKER_HOST. No registry is
reachable, so the one image is made with `docker import` from a root file system that holds a
static busybox and its links. Where the engine cannot run (not root, no dockerd or busybox, no
kernel support), `DockerEngine.start` raises EngineUnavailable with the reason.
"""
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

IMAGE = "zarvo-e2e/busybox:1"
APPLETS = ("sh", "seq", "sleep", "echo", "cat", "printf", "true", "date")


class EngineUnavailable(Exception):
    pass


def _program(name, *folders):
    for folder in folders:
        path = pathlib.Path(folder) / name
        if path.is_file() and os.access(path, os.X_OK):
            return str(path)
    return shutil.which(name)


class DockerEngine:
    """One dockerd and its client. `docker(...)` runs the client against it; `client_dir` holds a
    `docker` link to the same client, to put first on the agent's PATH."""

    def __init__(self):
        self.dockerd = _program("dockerd", "/usr/sbin", "/usr/bin")
        # Debian's client matches Debian's daemon; another client on PATH may be newer.
        self.client = _program("docker", "/usr/bin")
        self.busybox = _program("busybox", "/usr/bin", "/bin")
        self.root = None
        self.proc = None

    @property
    def host(self) -> str:
        return f"unix://{self.root}/docker.sock"

    @property
    def env(self) -> dict:
        return {"DOCKER_HOST": self.host}

    @property
    def client_dir(self) -> str:
        return f"{self.root}/bin"

    def start(self, timeout: float = 30.0) -> "DockerEngine":
        if os.geteuid() != 0:
            raise EngineUnavailable("the Docker engine needs root")
        for name, path in (("dockerd", self.dockerd), ("docker", self.client), ("busybox", self.busybox)):
            if not path:
                raise EngineUnavailable(f"{name} is not installed (scripts/install-deps brings docker.io and busybox-static)")
        if self.root is None:
            self.root = tempfile.mkdtemp(prefix="zd", dir="/tmp")
            os.makedirs(self.client_dir)
            os.symlink(self.client, f"{self.client_dir}/docker")
        self._launch(timeout)
        self._make_image()
        return self

    def _launch(self, timeout):
        log = open(f"{self.root}/dockerd.log", "ab")
        self.proc = subprocess.Popen(
            [self.dockerd, "--data-root", f"{self.root}/d", "--exec-root", f"{self.root}/x",
             "--pidfile", f"{self.root}/dockerd.pid", "--storage-driver", "vfs", "--iptables=false",
             "--ip6tables=false", "--bridge=none", "-H", self.host, "--log-level", "warn",
             "--shutdown-timeout", "2"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        log.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise EngineUnavailable(f"dockerd exited with {self.proc.returncode}: {self.log_tail()}")
            if self.docker("version", check=False, timeout=10).returncode == 0:
                return
            time.sleep(0.1)
        self._halt()
        raise EngineUnavailable(f"dockerd did not answer within {timeout:.0f} s: {self.log_tail()}")

    def _make_image(self):
        if self.docker("image", "inspect", IMAGE, check=False).returncode == 0:
            return
        rootfs = pathlib.Path(self.root) / "rootfs"
        (rootfs / "bin").mkdir(parents=True, exist_ok=True)
        shutil.copy(self.busybox, rootfs / "bin" / "busybox")
        for applet in APPLETS:
            link = rootfs / "bin" / applet
            if not link.exists():
                link.symlink_to("busybox")
        tar = subprocess.run(["tar", "-C", str(rootfs), "-c", "."], capture_output=True, check=True).stdout
        self.docker("import", "-", IMAGE, input=tar)

    def docker(self, *args, check=True, timeout=120, input=None) -> subprocess.CompletedProcess:
        """The client run against this engine; bytes out, text where it decodes."""
        r = subprocess.run([self.client, *args], env={**os.environ, **self.env}, input=input,
                           capture_output=True, timeout=timeout)
        r.stdout = r.stdout.decode(errors="replace")
        r.stderr = r.stderr.decode(errors="replace")
        if check and r.returncode != 0:
            raise RuntimeError(f"docker {' '.join(args)} failed ({r.returncode}): {r.stderr.strip()}")
        return r

    def run(self, name: str, script: str, detach: bool = True, extra=()) -> str:
        """Starts a container of the busybox image running `script` under sh; its full id."""
        args = ["run", "--name", name, *extra]
        if detach:
            args.append("-d")
        r = self.docker(*args, IMAGE, "/bin/sh", "-c", script)
        return r.stdout.strip().splitlines()[-1] if detach else ""

    def container_id(self, name: str) -> str:
        return self.docker("inspect", "--format", "{{.Id}}", name).stdout.strip()

    def wait(self, name: str, timeout: float = 120) -> None:
        self.docker("wait", name, timeout=timeout)

    def logs(self, name: str) -> list:
        """Every line the container wrote, standard output and standard error together."""
        r = self.docker("logs", name)
        return (r.stdout + r.stderr).splitlines()

    def remove_all(self) -> None:
        ids = self.docker("ps", "-aq", check=False).stdout.split()
        if ids:
            self.docker("rm", "-f", *ids, check=False)

    def restart(self, timeout: float = 30.0) -> None:
        """Stops the daemon (which stops its containers) and starts it again on the same folders."""
        self._halt()
        self._launch(timeout)

    def log_tail(self, lines: int = 5) -> str:
        try:
            text = pathlib.Path(self.root, "dockerd.log").read_text(errors="replace")
        except OSError:
            return ""
        return " | ".join(text.strip().splitlines()[-lines:])

    def _halt(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        self.proc = None

    def stop(self) -> None:
        """Ends the daemon and removes its folder."""
        if self.proc is not None and self.proc.poll() is None:
            self.remove_all()
        self._halt()
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None
