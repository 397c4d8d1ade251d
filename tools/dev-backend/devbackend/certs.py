"""Private certificate authorities for the development backend, made with the
openssl command.

Two authorities, so that trusting one never implies the other: the server CA
signs the HTTPS certificate of 127.0.0.1/localhost, the client CA signs the
certificate the agent presents for mutual TLS. Files already present and valid
for another day are kept, which makes restarts on the same state directory fast
and lets an agent keep its CA file.
"""

from __future__ import annotations

import os
import secrets
import subprocess
from dataclasses import dataclass
from pathlib import Path

OPENSSL = "openssl"
CA_DAYS = 3650
LEAF_DAYS = 825  # the longest lifetime common TLS clients accept for a leaf

_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
[ca_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


class CertError(RuntimeError):
    pass


@dataclass(frozen=True)
class TlsFiles:
    ca_cert: Path
    ca_key: Path
    server_cert: Path
    server_key: Path
    client_ca_cert: Path
    client_ca_key: Path
    client_cert: Path
    client_key: Path

    @classmethod
    def in_dir(cls, directory: Path) -> "TlsFiles":
        return cls(
            ca_cert=directory / "ca.pem",
            ca_key=directory / "ca-key.pem",
            server_cert=directory / "server.pem",
            server_key=directory / "server-key.pem",
            client_ca_cert=directory / "client-ca.pem",
            client_ca_key=directory / "client-ca-key.pem",
            client_cert=directory / "client.pem",
            client_key=directory / "client-key.pem",
        )


def ensure_tls_files(directory: Path) -> TlsFiles:
    """Makes (or keeps) both authorities and their leaf certificates."""
    directory.mkdir(parents=True, exist_ok=True)
    files = TlsFiles.in_dir(directory)
    config = directory / "openssl.cnf"
    config.write_text(_CONFIG)

    # A new authority invalidates everything it signed, so leaves follow it.
    new_ca = _ensure_ca(config, files.ca_cert, files.ca_key, "ZARVO Brevanter Dev Server CA")
    _ensure_leaf(config, files.server_cert, files.server_key, files.ca_cert, files.ca_key,
                 "localhost", "server_ext", force=new_ca)
    new_client_ca = _ensure_ca(config, files.client_ca_cert, files.client_ca_key, "ZARVO Brevanter Dev Client CA")
    _ensure_leaf(config, files.client_cert, files.client_key, files.client_ca_cert, files.client_ca_key,
                 "zarvo-dev-agent", "client_ext", force=new_client_ca)
    return files


def _ensure_ca(config: Path, cert: Path, key: Path, name: str) -> bool:
    if _still_valid(cert) and key.exists():
        return False
    _new_key(key)
    _openssl("req", "-x509", "-new", "-config", config, "-extensions", "ca_ext", "-key", key,
             "-subj", "/CN=" + name, "-days", CA_DAYS, "-sha256", "-set_serial", _serial(), "-out", cert)
    return True


def _ensure_leaf(config: Path, cert: Path, key: Path, ca_cert: Path, ca_key: Path,
                 common_name: str, extensions: str, force: bool) -> None:
    if not force and _still_valid(cert) and key.exists() and _signed_by(cert, ca_cert):
        return
    _new_key(key)
    csr = cert.with_suffix(".csr")
    try:
        _openssl("req", "-new", "-config", config, "-key", key, "-subj", "/CN=" + common_name, "-out", csr)
        _openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-set_serial", _serial(),
                 "-days", LEAF_DAYS, "-sha256", "-extfile", config, "-extensions", extensions, "-out", cert)
    finally:
        csr.unlink(missing_ok=True)


def _new_key(key: Path) -> None:
    # RSA rather than EC: the Windows agent's TLS stack (Schannel, and Wine's
    # version of it) handles RSA everywhere.
    key.unlink(missing_ok=True)
    _openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key)
    os.chmod(key, 0o600)


def _still_valid(cert: Path) -> bool:
    if not cert.exists():
        return False
    return _run("x509", "-in", cert, "-noout", "-checkend", 86400).returncode == 0


def _signed_by(cert: Path, ca_cert: Path) -> bool:
    return _run("verify", "-CAfile", ca_cert, cert).returncode == 0


def _serial() -> str:
    return "0x" + secrets.token_hex(16)


def _run(*args) -> subprocess.CompletedProcess:
    return subprocess.run([OPENSSL, *map(str, args)], capture_output=True, text=True, timeout=60)


def _openssl(*args) -> None:
    result = _run(*args)
    if result.returncode != 0:
        raise CertError(f"openssl {args[0]} failed: {result.stderr.strip()}")
