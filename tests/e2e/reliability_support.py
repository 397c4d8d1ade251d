"""Helpers for the reliability suites: a producer of numbered events, a TCP relay that can refuse
connections, the agent's figures from /proc, and a scan of logs for secrets."""
import collections
import os
import pathlib
import socket
import threading
import time

SEQ = "e2e.seq"


class Producer:
    """Appends numbered events to a queue file at a steady rate, each line in one append-mode
    write, as the agent's own appenders do."""

    def __init__(self, queue, rate: float, start: int = 0):
        self.queue = str(queue)
        self.interval = 1.0 / rate
        self.next_seq = start
        self.errors = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self) -> "Producer":
        self._thread.start()
        return self

    def _run(self) -> None:
        due = time.monotonic()
        while not self._stop.is_set():
            line = ('{"%s": %d, "message": "numbered event %d"}\n' % (SEQ, self.next_seq, self.next_seq)).encode()
            try:
                fd = os.open(self.queue, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
                try:
                    os.write(fd, line)
                finally:
                    os.close(fd)
                self.next_seq += 1
            except OSError:
                self.errors += 1
            due += self.interval
            self._stop.wait(max(0.0, due - time.monotonic()))

    def stop(self) -> int:
        """Stops and returns the number of events written (their numbers are 0 .. n-1)."""
        self._stop.set()
        self._thread.join(10)
        return self.next_seq


def seq_counts(events) -> collections.Counter:
    return collections.Counter(e[SEQ] for e in events if SEQ in e)


def delivery(events, produced: int) -> dict:
    """lost, duplicates (extra copies) and unexpected numbers among the events of a producer."""
    counts = seq_counts(events)
    return {"produced": produced,
            "received": sum(counts.values()),
            "lost": sorted(set(range(produced)) - set(counts)),
            "duplicates": sum(c - 1 for c in counts.values() if c > 1),
            "duplicated": sorted(n for n, c in counts.items() if c > 1),
            "unexpected": sorted(n for n in counts if not 0 <= n < produced)}


def cpu_seconds(pid: int) -> float:
    """User plus system time the process has used."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


class Relay:
    """A TCP relay on 127.0.0.1 in front of a backend port. `down()` closes the listener and
    every connection through it, so new connections are refused; `up()` listens again on the
    same port."""

    def __init__(self, target_port: int):
        self.target = ("127.0.0.1", target_port)
        self.port = 0
        self._lock = threading.Lock()
        self._conns = []
        self._listener = None
        self.up()

    def up(self) -> None:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", self.port))
        sock.listen(64)
        self.port = sock.getsockname()[1]
        self._listener = sock
        threading.Thread(target=self._accept, args=(sock,), daemon=True).start()

    def down(self) -> None:
        with self._lock:
            listener, self._listener = self._listener, None
            conns, self._conns = self._conns, []
        if listener is not None:
            listener.close()
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    def _accept(self, listener) -> None:
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target, timeout=5)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            with self._lock:
                if self._listener is not listener:  # went down meanwhile
                    client.close()
                    server.close()
                    return
                self._conns += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst) -> None:
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def log_lines_with(text: str, needle: str) -> list:
    """The lines holding `needle`, without the plain log's date and time prefix."""
    out = []
    for line in text.splitlines():
        at = line.find(needle)
        if at >= 0:
            out.append(line[at:])
    return out
