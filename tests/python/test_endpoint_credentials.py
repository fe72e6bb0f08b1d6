"""vask.load_credentials and vask.load_certificate: ECDSA P-256 keys in every
form OpenSSL writes them read to the scalar an independent library reports,
other keys refused with a clear reason, and a certificate made with the
README's openssl command serving a real handshake."""

import base64
import json
import subprocess

import pytest

import vask
from h3_credentials import openssl_available
from h3_pair import Pair
from vask.endpoint_credentials import parse_certificates, parse_private_key

# Writes every key form with the cryptography package of the system
# interpreter (independent of the code under test) and reports each P-256
# key's secret scalar.
KEY_WRITER = r"""
import json, sys
from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
out = {}
p256 = ec.generate_private_key(ec.SECP256R1())
scalar = p256.private_numbers().private_value.to_bytes(32, "big").hex()
def put(name, key, encoding, fmt, crypt=s.NoEncryption()):
    out[name] = key.private_bytes(encoding, fmt, crypt).hex()
put("sec1 pem", p256, s.Encoding.PEM, s.PrivateFormat.TraditionalOpenSSL)
put("sec1 der", p256, s.Encoding.DER, s.PrivateFormat.TraditionalOpenSSL)
put("pkcs8 pem", p256, s.Encoding.PEM, s.PrivateFormat.PKCS8)
put("pkcs8 der", p256, s.Encoding.DER, s.PrivateFormat.PKCS8)
put("encrypted pkcs8", p256, s.Encoding.PEM, s.PrivateFormat.PKCS8, s.BestAvailableEncryption(b"pw"))
put("encrypted sec1", p256, s.Encoding.PEM, s.PrivateFormat.TraditionalOpenSSL, s.BestAvailableEncryption(b"pw"))
r = rsa.generate_private_key(public_exponent=65537, key_size=1024)
put("rsa pkcs8", r, s.Encoding.PEM, s.PrivateFormat.PKCS8)
put("rsa traditional", r, s.Encoding.PEM, s.PrivateFormat.TraditionalOpenSSL)
put("rsa der", r, s.Encoding.DER, s.PrivateFormat.TraditionalOpenSSL)
put("ed25519", ed25519.Ed25519PrivateKey.generate(), s.Encoding.PEM, s.PrivateFormat.PKCS8)
put("p384", ec.generate_private_key(ec.SECP384R1()), s.Encoding.PEM, s.PrivateFormat.PKCS8)
put("p384 sec1", ec.generate_private_key(ec.SECP384R1()), s.Encoding.PEM, s.PrivateFormat.TraditionalOpenSSL)
print(json.dumps({"scalar": scalar, "keys": out}))
"""


@pytest.fixture(scope="module")
def keys():
    try:
        out = subprocess.run(["/usr/bin/python3", "-c", KEY_WRITER], capture_output=True, check=True, text=True,
                             timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        pytest.skip("the system python3 with the cryptography package writes the key fixtures")
    data = json.loads(out)
    return bytes.fromhex(data["scalar"]), {k: bytes.fromhex(v) for k, v in data["keys"].items()}


@pytest.mark.parametrize("form", ["sec1 pem", "sec1 der", "pkcs8 pem", "pkcs8 der"])
def test_p256_key_forms(keys, form):
    scalar, files = keys
    assert parse_private_key(files[form]) == scalar


def test_sec1_key_after_ec_parameters_block(keys):
    # `openssl ecparam -genkey` writes the curve parameters before the key.
    scalar, files = keys
    params = b"-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n"
    assert parse_private_key(params + files["sec1 pem"]) == scalar


@pytest.mark.parametrize("form, reason", [
    ("encrypted pkcs8", "the private key is encrypted"),
    ("encrypted sec1", "the private key is encrypted"),
    ("rsa pkcs8", "the private key is an RSA key"),
    ("rsa traditional", "the private key is an RSA key"),
    ("rsa der", "the private key is an RSA key"),
    ("ed25519", "the private key is an Ed25519 key"),
    ("p384", "the private key is an ECDSA key on secp384r1"),
    ("p384 sec1", "the private key is an ECDSA key on secp384r1"),
])
def test_other_keys_are_refused_with_their_kind(keys, form, reason):
    with pytest.raises(ValueError, match=reason):
        parse_private_key(keys[1][form])


@pytest.mark.parametrize("data, reason", [
    (b"", "no PEM or DER private key found"),
    (b"hello", "no PEM or DER private key found"),
    (b"-----BEGIN CERTIFICATE-----\nMA==\n-----END CERTIFICATE-----\n", "no private key found"),
    (b"-----BEGIN PRIVATE KEY-----\n!!!\n-----END PRIVATE KEY-----\n", "not valid base64"),
    # SEC1 with a zero scalar
    (bytes.fromhex("30310201010420") + bytes(32) + bytes.fromhex("a00a06082a8648ce3d030107"),
     "outside the P-256 group order"),
    (bytes.fromhex("3025020101042000"), "no PEM or DER private key found"),  # truncated
])
def test_key_bytes_that_hold_no_usable_key(data, reason):
    with pytest.raises(ValueError, match=reason):
        parse_private_key(data)


def test_certificates_pem_chain_and_der():
    leaf, other = b"\x30\x03\x02\x01\x01", b"\x30\x03\x02\x01\x02"
    pem = b"".join(b"-----BEGIN CERTIFICATE-----\n" + base64.encodebytes(c) +
                   b"-----END CERTIFICATE-----\n" for c in (leaf, other))
    assert parse_certificates(pem) == [leaf, other]
    assert parse_certificates(leaf) == [leaf]
    for bad in (b"", b"\x04\x00", b"-----BEGIN PRIVATE KEY-----\nMA==\n-----END PRIVATE KEY-----\n"):
        with pytest.raises(ValueError, match="no (PEM or DER )?certificate found"):
            parse_certificates(bad)


README_COMMANDS = {
    "two steps": [["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "key.pem"],
                  ["openssl", "req", "-x509", "-new", "-key", "key.pem", "-out", "cert.pem", "-days", "30",
                   "-subj", "/CN=localhost"]],
    "one step": [["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", "key.pem", "-out", "cert.pem", "-days", "30", "-subj", "/CN=localhost"]],
}


@pytest.mark.skipif(not openssl_available(), reason="needs the openssl tool")
@pytest.mark.parametrize("commands", list(README_COMMANDS))
def test_readme_certificate_serves_a_pinned_handshake(tmp_path, commands):
    for command in README_COMMANDS[commands]:
        subprocess.run(command, check=True, capture_output=True, timeout=60, cwd=tmp_path)
    credentials = vask.load_credentials(tmp_path / "cert.pem", tmp_path / "key.pem")
    assert set(credentials) == {"certificate", "private_key_scalar"}
    pinned = vask.load_certificate(tmp_path / "cert.pem")
    assert pinned == credentials["certificate"]
    pair = Pair(client_kwargs={"server_certificate": pinned}, server_kwargs={"credentials": credentials})
    pair.handshake()
    pair.client.send_request(b"GET", b"/", b"", [(b"host", b"localhost")]).end_message()
    pair.settle()
    assert [type(e) for e in pair.server_events()][-2:] == [vask.Request, vask.EndOfMessage]
    with pytest.raises(ValueError, match=str(tmp_path / "cert.pem") + ": no private key found"):
        vask.load_credentials(tmp_path / "cert.pem", tmp_path / "cert.pem")
