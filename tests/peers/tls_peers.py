#!/usr/bin/python3
"""TLS peers for the TLS layer tests of both builds: a set of HTTPS servers on 127.0.0.1, each
with one kind of certificate or behaviour, and a plain HTTP control port that tells how many
connections, finished handshakes and application bytes each server has seen.

    tls_peers.py start --dir D   makes the certificates in D, starts the servers in the
                                 background, returns once D/peers.json is written
    tls_peers.py stop --dir D    stops them

The servers run as a daemon detached from the caller's pipes (CTest waits for those), and stop by
themselves after --lifetime seconds. The Windows tests run under Wine on the same machine, so the
manifest carries every file path also in its Z: drive form.
"""
import argparse
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CLIENT_CN = "zarvo-test-agent"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(d):
    def ca(name, cn):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem",
                "-days", "30", "-subj", f"/CN={cn}", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)

    def leaf(name, key, issuer, cn, ext):
        with open(os.path.join(d, f"{name}.ext"), "w") as f:
            f.write(ext)
        openssl("req", "-new", "-key", key, "-out", f"{name}.csr", "-subj", f"/CN={cn}", cwd=d)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.pem", "-CAkey", f"{issuer}.key",
                "-CAcreateserial", "-out", f"{name}.pem", "-days", "30", "-extfile", f"{name}.ext", cwd=d)

    ca("ca", "Zarvo Test CA")
    ca("other", "Other Test CA")
    for key in ("server.key", "client.key", "stranger.key"):
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key, cwd=d)
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "client-ec.key", cwd=d)
    server = ("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=")
    leaf("server", "server.key", "ca", "localhost", server + "IP:127.0.0.1,DNS:localhost\n")
    leaf("server-other", "server.key", "other", "localhost", server + "IP:127.0.0.1,DNS:localhost\n")
    leaf("server-wrongname", "server.key", "ca", "elsewhere.test", server + "IP:127.0.0.2,DNS:elsewhere.test\n")
    client = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=clientAuth\n"
    leaf("client", "client.key", "ca", CLIENT_CN, client)
    leaf("client-ec", "client-ec.key", "ca", CLIENT_CN + "-ec", client)
    # The same keys in the other PEM forms a client may be given.
    openssl("pkey", "-in", "client.key", "-traditional", "-out", "client-rsa.key", cwd=d)
    openssl("ec", "-in", "client-ec.key", "-out", "client-ec-sec1.key", cwd=d)
    openssl("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der", cwd=d)


class Listener:
    def __init__(self, name, context, stall=False):
        self.name = name
        self.context = context
        self.stall = stall
        self.connections = 0
        self.handshakes = 0
        self.bytes = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def stats(self):
        with self.lock:
            return {"connections": self.connections, "handshakes": self.handshakes, "bytes": self.bytes}

    def accept_loop(self):
        while True:
            raw, _ = self.sock.accept()
            with self.lock:
                self.connections += 1
            threading.Thread(target=self.serve, args=(raw,), daemon=True).start()

    def serve(self, raw):
        try:
            raw.settimeout(60)
            s = self.context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        with self.lock:
            self.handshakes += 1
        peer = s.getpeercert()
        client = dict(x[0] for x in peer["subject"]).get("commonName", "") if peer else ""
        buf = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return
                with self.lock:
                    self.bytes += len(chunk)
                if self.stall:
                    continue
                buf += chunk
                while b"\r\n\r\n" in buf:
                    head, rest = buf.split(b"\r\n\r\n", 1)
                    length = 0
                    for line in head.split(b"\r\n")[1:]:
                        k, _, v = line.partition(b":")
                        if k.strip().lower() == b"content-length":
                            length = int(v.strip())
                    if len(rest) < length:
                        break
                    buf = rest[length:]
                    path = head.split(b"\r\n")[0].split(b" ")[1].decode()
                    body = json.dumps({"listener": self.name, "client": client, "path": path}).encode()
                    s.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                              + str(len(body)).encode() + b"\r\n\r\n" + body)
        except (OSError, ssl.SSLError):
            pass
        finally:
            s.close()


def server_context(d, cert, max_version=None, client_ca=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if max_version is not None:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = max_version
    ctx.load_cert_chain(os.path.join(d, cert), os.path.join(d, "server.key"))
    if client_ca:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(os.path.join(d, client_ca))
    return ctx


def serve(d, lifetime):
    make_certificates(d)
    listeners = {
        "good": Listener("good", server_context(d, "server.pem")),
        "impostor": Listener("impostor", server_context(d, "server-other.pem")),
        "other": Listener("other", server_context(d, "server-other.pem")),
        "wrongname": Listener("wrongname", server_context(d, "server-wrongname.pem")),
        "tls11": Listener("tls11", server_context(d, "server.pem", max_version=ssl.TLSVersion.TLSv1_1)),
        "mtls": Listener("mtls", server_context(d, "server.pem", client_ca="ca.pem")),
        "stall": Listener("stall", server_context(d, "server.pem"), stall=True),
    }

    class Control(BaseHTTPRequestHandler):
        def do_GET(self):
            name = self.path.rsplit("/", 1)[-1]
            if name not in listeners:
                self.send_error(404)
                return
            body = json.dumps(listeners[name].stats()).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    control = ThreadingHTTPServer(("127.0.0.1", 0), Control)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    names = sorted(f for f in os.listdir(d) if f.endswith((".pem", ".key", ".der")))
    manifest = {
        "control": control.server_address[1],
        "ports": {n: l.port for n, l in listeners.items()},
        "client_cn": CLIENT_CN,
        "files": {n: os.path.join(d, n) for n in names},
        "windows_files": {n: "Z:" + os.path.join(d, n).replace("/", "\\") for n in names},
    }
    tmp = os.path.join(d, "peers.json.tmp")
    with open(tmp, "w") as f:
        json.dump(manifest, f)
    os.replace(tmp, os.path.join(d, "peers.json"))
    time.sleep(lifetime)


def start(d, lifetime):
    os.makedirs(d, exist_ok=True)
    stop(d)
    for stale in ("peers.json", "peers.pid"):
        if os.path.exists(os.path.join(d, stale)):
            os.remove(os.path.join(d, stale))
    with open(os.devnull, "rb") as null_in, open(os.path.join(d, "peers.log"), "wb") as log:
        proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", "--dir", d, "--lifetime", str(lifetime)],
                                stdin=null_in, stdout=log, stderr=log, start_new_session=True, close_fds=True)
    with open(os.path.join(d, "peers.pid"), "w") as f:
        f.write(str(proc.pid))
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if os.path.exists(os.path.join(d, "peers.json")):
            return 0
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    sys.stderr.write("tls peers did not start; see " + os.path.join(d, "peers.log") + "\n")
    return 1


def stop(d):
    pid_file = os.path.join(d, "peers.pid")
    try:
        with open(pid_file) as f:
            os.kill(int(f.read()), signal.SIGTERM)
    except (OSError, ValueError):
        pass
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("command", choices=["start", "stop", "serve"])
    p.add_argument("--dir", required=True)
    p.add_argument("--lifetime", type=float, default=1800)
    a = p.parse_args()
    d = os.path.abspath(a.dir)
    if a.command == "start":
        return start(d, a.lifetime)
    if a.command == "stop":
        return stop(d)
    serve(d, a.lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main())
