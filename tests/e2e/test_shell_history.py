"""The shell history collector against real shells and a real local user.

bash and zsh rewrite their history file when it has reached its size limit (bash with
HISTFILESIZE, zsh with SAVEHIST), through a new file renamed over the old; the collector must go
on after what it already sent, across a restart of the agent too. A local user whose history path
a mission lists must not be able to aim the root agent at a file of root's, block it with a FIFO
or flood it from a device."""
import os
import pathlib
import pwd
import shutil
import stat
import subprocess
import tempfile

import pytest
from devbackend.client import DevBackend

from e2e_common import history_lines, missions, shell_records, wait_until_tailed
from e2e_support import STARTED, channel_env

COLLECTOR_STARTED = "\u2713 Shell activity collector started (enabled by mission config)"


def shell_missions(*paths):
    return missions("Host", shell_commands={"enabled": True, "paths": [str(p) for p in paths]})


def shell_env(home, histfile, **extra):
    env = {"HOME": str(home), "PATH": "/usr/bin:/bin", "TERM": "dumb", "HISTFILE": str(histfile)}
    env.update({k: str(v) for k, v in extra.items()})
    return env


def bash_session(home, histfile, commands):
    """An interactive bash that runs `commands` and, exiting, writes its history: loaded lines and
    its own, the last 5 kept, each after its "#<seconds>" line."""
    env = shell_env(home, histfile, HISTFILESIZE=5, HISTSIZE=100, HISTTIMEFORMAT="%F %T ", PS1="$ ")
    subprocess.run(["bash", "--norc", "-i"], input="".join(c + "\n" for c in commands), env=env,
                   capture_output=True, text=True, timeout=30, check=True)


def zsh_session(home, histfile, commands):
    """An interactive zsh (no rc files of the user) with extended history: on exit it writes the
    last 5 commands, a command of several lines with a backslash before each line feed."""
    zdot = home / "zdot"
    zdot.mkdir(exist_ok=True)
    env = shell_env(home, histfile, ZDOTDIR=zdot, SAVEHIST=5, HISTSIZE=100)
    subprocess.run(["zsh", "-i", "-o", "EXTENDED_HISTORY"], input="".join(c + "\n" for c in commands),
                   env=env, capture_output=True, text=True, timeout=30, check=True)


def start_agent(channel_agents, backend, agent_env):
    agent = channel_agents(backend, channel_env(agent_env, backend, ZARVO_CONFIG_SYNC_INTERVAL="1s"))
    agent.wait_for_log(COLLECTOR_STARTED, timeout=60)
    return agent


def wait_for_lines(backend, expected, timeout=30):
    backend.wait_for(lambda: len(history_lines(backend)) >= len(expected), timeout=timeout,
                     what=f"{len(expected)} history records")


def test_bash_rewrites_and_agent_restarts_lose_and_repeat_nothing(agent_env, tmp_path, channel_agents):
    home = tmp_path / "home"
    home.mkdir()
    hist, probe = home / ".bash_history", home / "probe"
    probe.write_text("")
    bash_session(home, hist, ["echo before-the-agent"])  # never sent: there before the first look
    with DevBackend(tmp_path / "backend", config=shell_missions(hist, probe)) as backend:
        agent = start_agent(channel_agents, backend, agent_env)
        wait_until_tailed(backend, probe)
        bash_session(home, hist, ["echo s1-a", "echo s1-b", "echo s1-c"])  # 5 kept of 4 + 3: rewritten
        wait_for_lines(backend, ["echo s1-a", "echo s1-b", "echo s1-c"])
        assert agent.stop() == 0, agent.log()

        bash_session(home, hist, ["echo s2-a", "echo s2-b"])  # while the agent is stopped
        agent = start_agent(channel_agents, backend, agent_env)
        wait_for_lines(backend, ["echo s1-a", "echo s1-b", "echo s1-c", "echo s2-a", "echo s2-b"])
        bash_session(home, hist, ["echo s3-a"])
        expected = ["echo s1-a", "echo s1-b", "echo s1-c", "echo s2-a", "echo s2-b", "echo s3-a"]
        wait_for_lines(backend, expected)
        assert agent.stop() == 0, agent.log()
        records = [r for r in shell_records(backend) if r["log.file.path"] == str(hist)]
        lines = history_lines(backend)

    assert lines == expected
    # Each command carries the shell's own time of it, and no time line became a command.
    assert all(r["process.start"].endswith("Z") for r in records)
    assert "rewritten" not in agent.log()
    positions = tmp_path / "data" / "shell_history_positions.json"
    assert stat.S_IMODE(positions.stat().st_mode) == 0o600
    assert b"echo s3-a" not in positions.read_bytes()


@pytest.mark.skipif(shutil.which("zsh") is None, reason="zsh is not installed (scripts/install-deps installs it)")
def test_zsh_extended_history_through_its_rewrites(agent_env, tmp_path, channel_agents):
    home = tmp_path / "home"
    home.mkdir()
    hist, probe = home / ".zsh_history", home / "probe"
    probe.write_text("")
    zsh_session(home, hist, ["echo before-the-agent"])
    loop = "for i in 1 2; do\necho $i\ndone"
    with DevBackend(tmp_path / "backend", config=shell_missions(hist, probe)) as backend:
        agent = start_agent(channel_agents, backend, agent_env)
        wait_until_tailed(backend, probe)
        expected = []
        for n in (1, 2, 3):
            # Every exit keeps 5 of the file's commands: the loop and voilà of the last session
            # stay in front of this session's.
            zsh_session(home, hist, [f"echo z{n}", *loop.split("\n"), f"echo voilà-{n}"])
            expected += [f"echo z{n}", loop, f"echo voilà-{n}"]
            wait_for_lines(backend, expected)
        assert agent.stop() == 0, agent.log()
        records = [r for r in shell_records(backend) if r["log.file.path"] == str(hist)]
        lines = history_lines(backend)

    assert lines == expected
    assert all(r["process.start"].endswith("Z") for r in records)
    assert "rewritten" not in agent.log()


@pytest.fixture
def user_folder():
    """A folder that a real unprivileged user ("nobody") owns and works in, beside a stand-in for
    /etc/shadow (root's, 0600 in a 0700 folder), all in a fresh temporary folder."""
    if os.geteuid() != 0:
        pytest.skip("the root agent against an unprivileged user needs root: run the suite as root")
    nobody = pwd.getpwnam("nobody")
    top = pathlib.Path(tempfile.mkdtemp(prefix="zarvo-history-"))
    try:
        top.chmod(0o755)
        secret = top / "secret"
        secret.mkdir(mode=0o700)
        (secret / "shadow").write_text("root:$6$planted-secret-hash:19000:0:99999:7:::\n")
        (secret / "shadow").chmod(0o600)
        user = top / "user"
        user.mkdir()
        os.chown(user, nobody.pw_uid, nobody.pw_gid)
        yield user, secret / "shadow", nobody
    finally:
        shutil.rmtree(top, ignore_errors=True)


def as_user(nobody, *argv):
    subprocess.run(["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups", "--", *argv],
                   check=True, timeout=30, env={"PATH": "/usr/bin:/bin"})


def test_a_user_cannot_aim_the_root_agent(agent_env, tmp_path, channel_agents, user_folder):
    user, shadow, nobody = user_folder
    link, fifo, device, good = user / "link_history", user / "fifo_history", user / "urandom_history", user / "history"
    as_user(nobody, "ln", "-s", str(shadow), str(link))
    as_user(nobody, "mkfifo", str(fifo))
    as_user(nobody, "ln", "-s", "/dev/urandom", str(device))
    as_user(nobody, "touch", str(good))
    with DevBackend(tmp_path / "backend", config=shell_missions(link, fifo, device, good)) as backend:
        agent = start_agent(channel_agents, backend, agent_env)
        wait_until_tailed(backend, good)  # the files before it in the list did not stop it
        as_user(nobody, "sh", "-c", f"echo 'id -u' >> {good}")
        backend.wait_for(lambda: "id -u" in history_lines(backend), timeout=30, what="the user's own command")
        with open(shadow, "a") as f:
            f.write("daemon:*:19000:0:99999:7:::\n")  # a line after the first look is no secret either
        wait_until_tailed(backend, good)
        rss_kib = int(next(line.split()[1] for line in open(f"/proc/{agent.proc.pid}/status")
                           if line.startswith("VmRSS:")))
        assert agent.stop(timeout=10) == 0, agent.log()
        lines = [r["process.command_line"] for r in shell_records(backend)]

    log = agent.log()
    assert [line for line in lines if not line.startswith("e2e-probe-")] == ["id -u"]
    for path, why in ((link, "reached through a link of uid 65534 but owned by uid 0"),
                      (fifo, "not a regular file"), (device, "not a regular file")):
        assert log.count(f"WARNING: shellCollector: skipping {path}: open {path}: refused, {why}") == 1, log
    assert rss_kib < 100 * 1024, f"the agent grew to {rss_kib} KiB"
