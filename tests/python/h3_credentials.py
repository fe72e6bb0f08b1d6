"""Fixed ECDSA P-256 test keys and self-signed certificates for HTTP/3 tests.

The certificates are made once per process with the openssl command-line tool
from fixed secret scalars, so a test can pass the same key as
private_key_scalar and the certificate as the pinned server_certificate.
"""

import functools
import hashlib
import shutil
import subprocess
import tempfile
from pathlib import Path

_P256_OID = bytes.fromhex("06082a8648ce3d030107")


def fixed_scalar(label: str) -> bytes:
    """A fixed 32-byte secret scalar (far below the group order)."""
    return b"\x00" + hashlib.sha256(label.encode()).digest()[1:]


def _ec_private_key_der(scalar: bytes) -> bytes:
    # ECPrivateKey { version 1, privateKey, [0] prime256v1 }; openssl
    # derives the public key itself.
    body = b"\x02\x01\x01" + b"\x04\x20" + scalar + b"\xa0\x0a" + _P256_OID
    return b"\x30" + bytes([len(body)]) + body


def openssl_available() -> bool:
    return shutil.which("openssl") is not None


@functools.lru_cache(maxsize=None)
def self_signed_certificate(label: str) -> bytes:
    """DER of a self-signed certificate for the key of fixed_scalar(label)."""
    with tempfile.TemporaryDirectory() as tmp:
        key_der = Path(tmp, "key.der")
        key_der.write_bytes(_ec_private_key_der(fixed_scalar(label)))
        key_pem = Path(tmp, "key.pem")
        subprocess.run(
            ["openssl", "ec", "-inform", "DER", "-in", str(key_der), "-out", str(key_pem)],
            check=True,
            capture_output=True,
        )
        cert = subprocess.run(
            ["openssl", "req", "-new", "-x509", "-key", str(key_pem), "-subj", "/CN=vask-test",
             "-days", "2", "-outform", "DER"],
            check=True,
            capture_output=True,
        )
        return cert.stdout


def server_credentials(label: str = "server") -> dict:
    return {"certificate": self_signed_certificate(label), "private_key_scalar": fixed_scalar(label)}
