"""Certificates and keys from files: PEM or DER, an ECDSA P-256 private key
in SEC1 (RFC 5915) or PKCS#8 (RFC 5208/5958) form, read into what
H3Connection takes (DER certificates and the 32-byte secret scalar).

Pure Python: the little DER this needs is read here.
"""

import os

__all__ = ["load_credentials", "load_certificate", "parse_private_key", "parse_certificates"]

# Object identifiers, as DER content bytes.
_OID_EC_PUBLIC_KEY = bytes.fromhex("2a8648ce3d0201")        # 1.2.840.10045.2.1
_OID_P256 = bytes.fromhex("2a8648ce3d030107")               # 1.2.840.10045.3.1.7
_KEY_KINDS = {
    bytes.fromhex("2a864886f70d010101"): "an RSA key",      # 1.2.840.113549.1.1.1
    bytes.fromhex("2a864886f70d01010a"): "an RSA-PSS key",  # 1.2.840.113549.1.1.10
    bytes.fromhex("2a8648ce380401"): "a DSA key",           # 1.2.840.10040.4.1
    bytes.fromhex("2b656e"): "an X25519 key",               # 1.3.101.110
    bytes.fromhex("2b656f"): "an X448 key",                 # 1.3.101.111
    bytes.fromhex("2b6570"): "an Ed25519 key",              # 1.3.101.112
    bytes.fromhex("2b6571"): "an Ed448 key",                # 1.3.101.113
}
_CURVES = {
    bytes.fromhex("2b81040022"): "secp384r1",               # 1.3.132.0.34
    bytes.fromhex("2b81040023"): "secp521r1",               # 1.3.132.0.35
    bytes.fromhex("2b8104000a"): "secp256k1",               # 1.3.132.0.10
    bytes.fromhex("2b2403030208010107"): "brainpoolP256r1",  # 1.3.36.3.3.2.8.1.1.7
}
# The order of the P-256 group: a secret scalar lies in [1, n-1].
_P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551

_ONLY_P256 = "vask's HTTP/3 server signs with ECDSA P-256 keys only"
# re and base64 load with the first PEM file read, not with `import vask`.
_PEM_BLOCK = rb"-----BEGIN ([A-Z0-9 ]+)-----(.*?)-----END \1-----"


class _Der:
    """A cursor over DER bytes; every read checks its bounds."""

    def __init__(self, data: bytes, start: int = 0, end: "int | None" = None):
        self.data = data
        self.pos = start
        self.end = len(data) if end is None else end

    def done(self) -> bool:
        return self.pos >= self.end

    def peek_tag(self) -> "int | None":
        return None if self.done() else self.data[self.pos]

    def read(self, expected_tag: "int | None" = None) -> "tuple[int, int, int]":
        """(tag, content start, content end) of the next element."""
        data, pos = self.data, self.pos
        if pos + 2 > self.end:
            raise ValueError("truncated DER element")
        tag, length = data[pos], data[pos + 1]
        pos += 2
        if length & 0x80:
            count = length & 0x7F
            if count == 0 or count > 4 or pos + count > self.end:
                raise ValueError("bad DER length")
            length = int.from_bytes(data[pos:pos + count], "big")
            pos += count
        if pos + length > self.end:
            raise ValueError("truncated DER element")
        if expected_tag is not None and tag != expected_tag:
            raise ValueError(f"unexpected DER tag 0x{tag:02x} (wanted 0x{expected_tag:02x})")
        self.pos = pos + length
        return tag, pos, pos + length

    def enter(self, expected_tag: int) -> "_Der":
        _, start, end = self.read(expected_tag)
        return _Der(self.data, start, end)

    def bytes(self, expected_tag: int) -> bytes:
        _, start, end = self.read(expected_tag)
        return self.data[start:end]

    def integer(self) -> int:
        return int.from_bytes(self.bytes(0x02), "big", signed=True)


def _pem_blocks(data: bytes) -> "list[tuple[str, bool, bytes]] | None":
    """(label, encrypted, DER) of each PEM block, or None when the data is not PEM."""
    import base64
    import re

    if b"-----BEGIN " not in data:
        return None
    blocks = []
    for match in re.finditer(_PEM_BLOCK, data, re.S):
        label, body = match.group(1).decode(), match.group(2)
        if b"Proc-Type:" in body:  # RFC 1421 headers: OpenSSL's old encrypted key form
            blocks.append((label, True, b""))
            continue
        try:
            der = base64.b64decode(b"".join(body.split()), validate=True)
        except ValueError:
            raise ValueError(f"the PEM block {label} is not valid base64") from None
        blocks.append((label, False, der))
    return blocks


def _scalar(octets: bytes) -> bytes:
    if len(octets) > 32:
        raise ValueError(f"the private key is not a P-256 key ({len(octets)}-byte secret); {_ONLY_P256}")
    value = int.from_bytes(octets, "big")
    if not 0 < value < _P256_ORDER:
        raise ValueError("the private key's secret scalar is outside the P-256 group order")
    return value.to_bytes(32, "big")


def _check_curve(oid: bytes) -> None:
    if oid != _OID_P256:
        name = _CURVES.get(oid, "a curve other than P-256")
        raise ValueError(f"the private key is an ECDSA key on {name}; {_ONLY_P256}")


def _sec1(der: bytes, start: int = 0, end: "int | None" = None, curve_known: bool = False) -> bytes:
    """ECPrivateKey ::= SEQUENCE { version 1, privateKey OCTET STRING,
    parameters [0] OID OPTIONAL, publicKey [1] BIT STRING OPTIONAL }."""
    seq = _Der(der, start, end).enter(0x30)
    if seq.integer() != 1:
        raise ValueError("unsupported EC private key version")
    octets = seq.bytes(0x04)
    saw_curve = curve_known
    while not seq.done():
        tag, s, e = seq.read()
        if tag == 0xA0:
            _check_curve(_Der(der, s, e).bytes(0x06))
            saw_curve = True
    if not saw_curve:
        raise ValueError("the EC private key does not name its curve")
    return _scalar(octets)


def _pkcs8(der: bytes) -> bytes:
    """PrivateKeyInfo ::= SEQUENCE { version, AlgorithmIdentifier, privateKey
    OCTET STRING, ... } with the ECPrivateKey inside the octet string."""
    seq = _Der(der).enter(0x30)
    if seq.integer() not in (0, 1):
        raise ValueError("unsupported PKCS#8 version")
    algorithm = seq.enter(0x30)
    oid = algorithm.bytes(0x06)
    if oid != _OID_EC_PUBLIC_KEY:
        kind = _KEY_KINDS.get(oid, "not an elliptic-curve key")
        raise ValueError(f"the private key is {kind}; {_ONLY_P256}")
    if algorithm.peek_tag() != 0x06:
        raise ValueError("the PKCS#8 key does not name its curve")
    _check_curve(algorithm.bytes(0x06))
    _, s, e = seq.read(0x04)
    return _sec1(der, s, e, curve_known=True)


def _looks_like(der: bytes) -> str:
    """'pkcs8', 'sec1' or 'encrypted' for a DER private key, by its shape."""
    seq = _Der(der).enter(0x30)
    first = seq.read()[0]
    second = seq.peek_tag()
    if first == 0x30:  # EncryptedPrivateKeyInfo starts with its AlgorithmIdentifier
        return "encrypted"
    if first == 0x02 and second == 0x30:
        return "pkcs8"
    if first == 0x02 and second == 0x04:
        return "sec1"
    if first == 0x02 and second == 0x02:  # RSAPrivateKey: version, modulus, ...
        raise ValueError(f"the private key is an RSA key; {_ONLY_P256}")
    raise ValueError("not a private key")


def parse_private_key(data: bytes) -> bytes:
    """The 32-byte secret scalar of an ECDSA P-256 private key in PEM or DER,
    SEC1 or PKCS#8. Raises ValueError naming the problem for any other key
    (RSA, Ed25519, other curves), an encrypted key, or bytes that hold no key."""
    blocks = _pem_blocks(data)
    if blocks is None:
        try:
            kind = _looks_like(data)
        except ValueError as e:
            if "RSA" in str(e):
                raise
            raise ValueError("no PEM or DER private key found") from None
        if kind == "encrypted":
            raise ValueError("the private key is encrypted; write it unencrypted first "
                             "(openssl pkey -in key.pem -out plain-key.pem)")
        return _pkcs8(data) if kind == "pkcs8" else _sec1(data, curve_known=False)
    for label, encrypted, der in blocks:
        if label == "ENCRYPTED PRIVATE KEY" or encrypted:
            raise ValueError("the private key is encrypted; write it unencrypted first "
                             "(openssl pkey -in key.pem -out plain-key.pem)")
        if label == "EC PRIVATE KEY":
            return _sec1(der)
        if label == "PRIVATE KEY":
            return _pkcs8(der)
        kind = {"RSA PRIVATE KEY": "an RSA key", "DSA PRIVATE KEY": "a DSA key",
                "OPENSSH PRIVATE KEY": "in OpenSSH's own format"}.get(label)
        if kind is not None:
            raise ValueError(f"the private key is {kind}; {_ONLY_P256}")
    raise ValueError("no private key found in the PEM data")


def parse_certificates(data: bytes) -> "list[bytes]":
    """The DER certificates of PEM data (every CERTIFICATE block, in order) or
    of one DER certificate. Raises ValueError when there is none."""
    blocks = _pem_blocks(data)
    if blocks is None:
        try:
            _Der(data).read(0x30)
        except ValueError:
            raise ValueError("no PEM or DER certificate found") from None
        return [bytes(data)]
    certificates = [der for label, _, der in blocks if label in ("CERTIFICATE", "TRUSTED CERTIFICATE")]
    if not certificates:
        raise ValueError("no certificate found in the PEM data")
    return certificates


def _read(path) -> bytes:
    with open(os.fspath(path), "rb") as f:
        return f.read()


def _named(path, parse):
    try:
        return parse(_read(path))
    except ValueError as e:
        raise ValueError(f"{os.fspath(path)}: {e}") from None


def load_certificate(path) -> bytes:
    """The DER leaf certificate of a PEM or DER file: what a client pins as
    server_certificate."""
    return _named(path, parse_certificates)[0]


def load_credentials(certificate_path, key_path) -> dict:
    """The credentials dictionary for an HTTP/3 server from a certificate file
    (PEM with the leaf first and any chain after it, or one DER certificate)
    and an ECDSA P-256 private key file (PEM or DER, SEC1 or PKCS#8)."""
    chain = _named(certificate_path, parse_certificates)
    scalar = _named(key_path, parse_private_key)
    if len(chain) == 1:
        return {"certificate": chain[0], "private_key_scalar": scalar}
    return {"certificates": chain, "private_key_scalar": scalar}
