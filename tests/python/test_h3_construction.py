"""H3Connection construction: argument checks with their exact texts, the
transport_params and credentials dictionaries, resumption options and the
use of os.urandom."""

import enum
import os
import types

import pytest

import vask
from h3_credentials import fixed_scalar, openssl_available, self_signed_certificate, server_credentials

needs_openssl = pytest.mark.skipif(not openssl_available(), reason="the openssl tool makes the test certificates")

P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def build_client(**kwargs):
    return vask.H3Connection(vask.CLIENT, **kwargs)


def assert_refused(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text


class Flag(enum.IntEnum):
    ONE = 1


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"protocol": 2}, ValueError,
     "protocol does not match this Connection subclass; construct vask.Connection to choose by protocol"),
    ({"role": 3}, ValueError, "role must be vask.SERVER or vask.CLIENT"),
    ({"role": 0, "protocol": 1}, ValueError,
     "protocol does not match this Connection subclass; construct vask.Connection to choose by protocol"),
])
def test_role_and_protocol(kwargs, exc, text):
    kwargs.setdefault("role", vask.SERVER)
    assert_refused(lambda: vask.H3Connection(**kwargs), exc, text)


def test_none_counts_as_absent():
    names = ["credentials", "transport_params", "random", "ephemeral_seed", "alpn", "connection_id",
             "server_name", "server_certificate", "resumption", "obfuscated_ticket_age", "early_data",
             "remembered_transport_params", "validation_token"]
    conn = vask.H3Connection(vask.SERVER, **{name: None for name in names})
    assert type(conn) is vask.H3Connection
    assert conn.data_to_send() == []


NON_NEGATIVE = "transport parameter integer values must be non-negative integers"
FITS_U64 = "transport parameter integer values must fit in an unsigned 64-bit integer"
QUIC_RANGE = "transport_params contains a value outside the QUIC range"


@pytest.mark.parametrize("role,params,exc,text", [
    (vask.SERVER, [("initial_max_data", 1)], TypeError,
     "transport_params must be a QuicTransportParameters dictionary"),
    (vask.SERVER, {"initial_max_data": True}, ValueError, NON_NEGATIVE),
    (vask.SERVER, {"initial_max_data": Flag.ONE}, ValueError, NON_NEGATIVE),
    (vask.SERVER, {"max_ack_delay": 1.0}, ValueError, NON_NEGATIVE),
    (vask.CLIENT, {"initial_max_streams_uni": "3"}, ValueError, NON_NEGATIVE),
    (vask.SERVER, {"initial_max_data": -1}, ValueError, FITS_U64),
    (vask.CLIENT, {"max_idle_timeout": 2**64}, ValueError, FITS_U64),
    (vask.SERVER, {"initial_max_data": 1, "extra": 1}, ValueError, "transport_params contains an unknown field"),
    (vask.SERVER, {1: 1}, ValueError, "transport_params contains an unknown field"),
    (vask.CLIENT, {"stateless_reset_token": bytes(16)}, ValueError,
     "stateless_reset_token is only valid for HTTP/3 servers"),
    (vask.SERVER, {"stateless_reset_token": bytes(15)}, ValueError, "stateless_reset_token must be exactly 16 bytes"),
    (vask.SERVER, {"stateless_reset_token": bytearray(16)}, ValueError,
     "stateless_reset_token must be exactly 16 bytes"),
    (vask.SERVER, {"disable_active_migration": 1}, ValueError, "disable_active_migration must be a bool"),
    (vask.SERVER, {"max_udp_payload_size": 1199}, ValueError, QUIC_RANGE),
    (vask.SERVER, {"max_udp_payload_size": 65528}, ValueError, QUIC_RANGE),
    (vask.SERVER, {"active_connection_id_limit": 1}, ValueError, QUIC_RANGE),
    (vask.SERVER, {"ack_delay_exponent": 21}, ValueError, QUIC_RANGE),
    (vask.SERVER, {"max_ack_delay": 16384}, ValueError, QUIC_RANGE),
    (vask.CLIENT, {"initial_max_data": 2**62}, ValueError, QUIC_RANGE),
    (vask.CLIENT, {"initial_max_streams_bidi": 2**60 + 1}, ValueError, QUIC_RANGE),
    (vask.SERVER, {"max_idle_timeout": 2**32 + 1}, ValueError, QUIC_RANGE),
])
def test_transport_params_refused(role, params, exc, text):
    assert_refused(lambda: vask.H3Connection(role, transport_params=params), exc, text)


def test_every_transport_param_key_is_accepted_by_a_server():
    params = {
        "max_idle_timeout": 30000, "max_udp_payload_size": 1452, "initial_max_data": 2**20,
        "initial_max_stream_data_bidi_local": 1, "initial_max_stream_data_bidi_remote": 2,
        "initial_max_stream_data_uni": 3, "initial_max_streams_bidi": 2**60, "initial_max_streams_uni": 0,
        "ack_delay_exponent": 20, "max_ack_delay": 16383, "active_connection_id_limit": 8,
        "stateless_reset_token": bytes(range(16)), "disable_active_migration": False,
    }
    assert type(vask.H3Connection(vask.SERVER, transport_params=params)) is vask.H3Connection
    assert type(vask.H3Connection(vask.SERVER, transport_params={})) is vask.H3Connection


def test_transport_params_are_checked_before_credentials():
    assert_refused(lambda: vask.H3Connection(vask.SERVER, transport_params={"x": 1}, credentials=[]),
                   ValueError, "transport_params contains an unknown field")


CERT = b"\x30" * 40  # stands in where the checks stop before the certificate is read
KEY = bytes(32)


@pytest.mark.parametrize("role", [vask.SERVER, vask.CLIENT])
@pytest.mark.parametrize("credentials,exc,text", [
    ([("certificate", CERT)], TypeError, "credentials must be a TlsCredentials dictionary"),
    ({"certificate": CERT, "private_key": KEY, "private_key_scalar": KEY}, ValueError,
     "pass either private_key or private_key_scalar, not both"),
    ({"certificate": CERT}, TypeError, "credentials must include private_key or private_key_scalar"),
    ({}, TypeError, "credentials must include private_key or private_key_scalar"),
    ({"certificate": CERT, "certificates": [CERT], "private_key": KEY}, ValueError,
     "pass either certificate or certificates, not both"),
    ({"private_key": KEY}, ValueError, "credentials must include certificate or certificates"),
    ({"certificate": CERT, "private_key": KEY, "chain": []}, ValueError, "credentials contains an unknown field"),
])
def test_credentials_shape(role, credentials, exc, text):
    # A client validates the dictionary the same way before ignoring it.
    assert_refused(lambda: vask.H3Connection(role, credentials=credentials), exc, text)


@needs_openssl
def test_server_accepts_matching_credentials():
    creds = server_credentials()
    assert type(vask.H3Connection(vask.SERVER, credentials=creds)) is vask.H3Connection
    chain = {"certificates": [creds["certificate"], self_signed_certificate("intermediate")],
             "private_key_scalar": creds["private_key_scalar"]}
    assert type(vask.H3Connection(vask.SERVER, credentials=chain)) is vask.H3Connection
    # The 65-byte raw public key works as the leaf as well; a wrong one is a
    # mismatch, not an unreadable leaf.
    wrong_raw = {"certificate": b"\x04" + bytes(64), "private_key_scalar": creds["private_key_scalar"]}
    with pytest.raises(ValueError):
        vask.H3Connection(vask.SERVER, credentials=wrong_raw)


def test_client_ignores_valid_credentials_it_cannot_use():
    # A client never reads the key or certificate bytes.
    client = build_client(credentials={"certificate": b"x", "private_key": b"short"})
    assert len(client.data_to_send()) == 1


@needs_openssl
@pytest.mark.parametrize("fields,exc,text", [
    ({"certificate": "leaf", "private_key": bytes(31)}, ValueError,
     "private_key must be 32 bytes (the signing key seed)"),
    ({"certificate": "leaf", "private_key_scalar": bytes(33)}, ValueError,
     "private_key_scalar must be exactly 32 bytes"),
    ({"certificate": "leaf", "private_key_scalar": bytes(32)}, ValueError,
     "private_key_scalar is not a valid P-256 scalar"),
    ({"certificate": "leaf", "private_key_scalar": P256_ORDER.to_bytes(32, "big")}, ValueError,
     "private_key_scalar is not a valid P-256 scalar"),
    ({"certificate": "leaf", "private_key_scalar": b"\xff" * 32}, ValueError,
     "private_key_scalar is not a valid P-256 scalar"),
    ({"certificate": b"", "private_key_scalar": "scalar"}, ValueError, "every certificate must be non-empty bytes"),
    ({"certificate": bytearray(b"abc"), "private_key_scalar": "scalar"}, ValueError,
     "every certificate must be non-empty bytes"),
    ({"certificates": 5, "private_key_scalar": "scalar"}, TypeError, "certificates must be a sequence"),
    ({"certificates": [], "private_key_scalar": "scalar"}, ValueError, "the certificate chain must not be empty"),
    ({"certificates": ["leaf", b""], "private_key_scalar": "scalar"}, ValueError,
     "every certificate must be non-empty bytes"),
    ({"certificates": ["leaf", "text"], "private_key_scalar": "scalar"}, ValueError,
     "every certificate must be non-empty bytes"),
    ({"certificate": b"not a certificate at all", "private_key_scalar": "scalar"}, ValueError,
     "the leaf certificate must contain a P-256 public key"),
    ({"certificate": "other", "private_key_scalar": "scalar"}, ValueError,
     "the leaf certificate public key does not match the signing key"),
    # A seed derives another key than the scalar the certificate was made for.
    ({"certificate": "leaf", "private_key": "scalar"}, ValueError,
     "the leaf certificate public key does not match the signing key"),
])
def test_server_key_and_chain_refused(fields, exc, text):
    resolve = {"leaf": self_signed_certificate("server"), "other": self_signed_certificate("other"),
               "scalar": fixed_scalar("server")}
    def value(v):
        if isinstance(v, list):
            return [resolve.get(x, x) if isinstance(x, str) else x for x in v]
        return resolve.get(v, v) if isinstance(v, str) else v
    credentials = {k: value(v) for k, v in fields.items()}
    assert_refused(lambda: vask.H3Connection(vask.SERVER, credentials=credentials), exc, text)


def ticket(identity=b"ticket", psk=bytes(32)):
    return types.SimpleNamespace(identity=identity, psk=psk)


@pytest.mark.parametrize("role,kwargs,exc,text", [
    (vask.SERVER, {"server_certificate": b"x"}, ValueError, "server_certificate is only valid for HTTP/3 clients"),
    (vask.SERVER, {"obfuscated_ticket_age": 0}, ValueError, "obfuscated_ticket_age is only valid for HTTP/3 clients"),
    (vask.SERVER, {"early_data": True}, ValueError, "early_data is only valid for HTTP/3 clients"),
    (vask.SERVER, {"early_data": 1, "server_certificate": b"x"}, ValueError,
     "server_certificate is only valid for HTTP/3 clients"),
    (vask.SERVER, {"remembered_transport_params": b""}, ValueError,
     "remembered_transport_params is only valid for HTTP/3 clients"),
    (vask.SERVER, {"validation_token": b"t"}, ValueError, "validation_token is only valid for HTTP/3 clients"),
    (vask.SERVER, {"random": bytes(31)}, ValueError, "random must be exactly 32 bytes"),
    (vask.SERVER, {"ephemeral_seed": bytes(33)}, ValueError, "ephemeral_seed must be exactly 32 bytes"),
    (vask.CLIENT, {"random": b""}, ValueError, "random must be exactly 32 bytes"),
    (vask.CLIENT, {"ephemeral_seed": bytes(1)}, ValueError, "ephemeral_seed must be exactly 32 bytes"),
    (vask.CLIENT, {"connection_id": bytes(21)}, ValueError, "connection_id must be 1..20 bytes"),
    (vask.CLIENT, {"connection_id": b""}, ValueError, "connection_id must be 1..20 bytes"),
    # An empty ALPN name, or one longer than its u8 length, can never be
    # negotiated.
    (vask.CLIENT, {"alpn": b""}, ValueError, "alpn must be 1..255 bytes"),
    (vask.CLIENT, {"alpn": bytes(256)}, ValueError, "alpn must be 1..255 bytes"),
    (vask.SERVER, {"alpn": b""}, ValueError, "alpn must be 1..255 bytes"),
    (vask.SERVER, {"alpn": bytes(256)}, ValueError, "alpn must be 1..255 bytes"),
    (vask.CLIENT, {"server_certificate": b""}, ValueError, "server_certificate must not be empty"),
    (vask.CLIENT, {"validation_token": b""}, ValueError, "validation_token must not be empty"),
    (vask.CLIENT, {"early_data": True}, ValueError, "early_data requires resumption_identity and resumption_psk"),
    (vask.CLIENT, {"obfuscated_ticket_age": 0, "early_data": True}, ValueError,
     "obfuscated_ticket_age requires resumption_identity and resumption_psk"),
    (vask.CLIENT, {"resumption": ticket(psk=None)}, ValueError,
     "resumption_identity and resumption_psk must be provided together"),
    (vask.SERVER, {"resumption": ticket(identity=None)}, ValueError,
     "resumption_identity and resumption_psk must be provided together"),
    (vask.CLIENT, {"resumption": ticket(identity=b"")}, ValueError, "resumption_identity must be 1..65535 bytes"),
    (vask.SERVER, {"resumption": ticket(identity=bytes(65536))}, ValueError,
     "resumption_identity must be 1..65535 bytes"),
    (vask.CLIENT, {"resumption": ticket(psk=bytes(31))}, ValueError, "resumption_psk must be exactly 32 bytes"),
    (vask.CLIENT, {"resumption": ticket(), "obfuscated_ticket_age": 2**32}, ValueError,
     "obfuscated_ticket_age must fit in uint32"),
])
def test_option_refused(role, kwargs, exc, text):
    assert_refused(lambda: vask.H3Connection(role, **kwargs), exc, text)


@pytest.mark.parametrize("role,kwargs,exc", [
    (vask.SERVER, {"random": "x" * 32}, TypeError),
    (vask.SERVER, {"alpn": "h3"}, TypeError),
    (vask.CLIENT, {"connection_id": bytearray(8)}, TypeError),
    (vask.CLIENT, {"server_name": "example.com"}, TypeError),
    (vask.CLIENT, {"resumption": ticket(), "obfuscated_ticket_age": -1}, OverflowError),
    (vask.CLIENT, {"resumption": ticket(), "obfuscated_ticket_age": "1"}, TypeError),
    (vask.CLIENT, {"resumption": ticket(identity="id")}, TypeError),
    (vask.SERVER, {"resumption": object()}, AttributeError),
])
def test_conversion_errors_propagate(role, kwargs, exc):
    with pytest.raises(exc):
        vask.H3Connection(role, **kwargs)


@pytest.mark.parametrize("kwargs", [
    {"remembered_transport_params": b"\x04\x04\x80"},
    {"transport_params": {"max_idle_timeout": 10}, "server_name": bytes(65536)},
])
def test_client_refused_by_the_handshake_layer(kwargs):
    # Inputs that only the ClientHello writer or the parameter reader refuse.
    assert_refused(lambda: vask.H3Connection(vask.CLIENT, **kwargs), vask.RemoteProtocolError,
                   "QUIC protocol violation")


def test_server_accepts_its_own_options():
    # early_data False is not a client option; connection_id and
    # server_name are ignored by a server without any check.
    conn = vask.H3Connection(vask.SERVER, early_data=False, connection_id=b"", server_name=3, alpn=bytes(255),
                             resumption=ticket(), random=bytes(32), ephemeral_seed=bytes(32))
    assert type(conn) is vask.H3Connection


class UrandomLog:
    def __init__(self, result=None):
        self.sizes = []
        self.result = result

    def __call__(self, n):
        self.sizes.append(n)
        return self.result(n) if self.result else bytes([7]) * n


@needs_openssl
@pytest.mark.parametrize("role,kwargs,sizes", [
    # random, ephemeral seed, then one signing-key seed.
    (vask.SERVER, {}, [32, 32, 32]),
    (vask.SERVER, {"random": bytes(32), "ephemeral_seed": bytes(32)}, [32]),
    (vask.SERVER, {"random": bytes(32), "ephemeral_seed": bytes(32), "credentials": "server"}, []),
    # The 8-byte connection ID is drawn even when one is given.
    (vask.CLIENT, {}, [32, 32, 8]),
    (vask.CLIENT, {"random": bytes(32), "ephemeral_seed": bytes(32), "connection_id": b"c"}, [8]),
])
def test_urandom_draws(monkeypatch, role, kwargs, sizes):
    if kwargs.get("credentials") == "server":
        kwargs = dict(kwargs, credentials=server_credentials())
    log = UrandomLog()
    monkeypatch.setattr(os, "urandom", log)
    if role == vask.CLIENT:
        build_client(**kwargs)
    else:
        vask.H3Connection(role, **kwargs)
    assert log.sizes == sizes


@pytest.mark.parametrize("role", [vask.SERVER, vask.CLIENT])
@pytest.mark.parametrize("result", [lambda n: bytes(n - 1), lambda n: bytes(n + 1), lambda n: "x" * n])
def test_urandom_of_the_wrong_length(monkeypatch, role, result):
    monkeypatch.setattr(os, "urandom", UrandomLog(result))
    assert_refused(lambda: vask.H3Connection(role), RuntimeError, "os.urandom returned an unexpected number of bytes")


def test_urandom_errors_propagate(monkeypatch):
    def broken(n):
        raise OSError("no entropy")
    monkeypatch.setattr(os, "urandom", broken)
    with pytest.raises(OSError, match="no entropy"):
        vask.H3Connection(vask.SERVER)


def test_client_urandom_seed_is_checked_after_the_given_random(monkeypatch):
    # A short os.urandom only matters for the connection ID draw here.
    monkeypatch.setattr(os, "urandom", UrandomLog(lambda n: bytes(n - 1)))
    assert_refused(lambda: vask.H3Connection(vask.CLIENT, random=bytes(32), ephemeral_seed=bytes(32)),
                   RuntimeError, "os.urandom returned an unexpected number of bytes")
