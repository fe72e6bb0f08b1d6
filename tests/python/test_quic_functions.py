"""The module functions that serve a Python-side QUIC endpoint."""

import subprocess

import pytest

import vask
from vask import _vask
from vask.results import DatagramHeader

RETRY_KEY = bytes.fromhex("be0c690b9f66575a1d766b54e368c84e")
RETRY_NONCE = bytes.fromhex("461599d35d632bf2239825bb")


def retry_tag(odcid, packet_without_tag):
    """AES-128-GCM of an empty plaintext over the Retry pseudo-packet.

    Computed by an independent AEAD (the cryptography package, in this
    interpreter or in the system one) so the check does not trust the code
    under test.
    """
    pseudo = bytes([len(odcid)]) + odcid + packet_without_tag
    try:
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    except ImportError:
        pass
    else:
        return AESGCM(RETRY_KEY).encrypt(RETRY_NONCE, b"", pseudo)
    script = (
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "k, n, a = (bytes.fromhex(x) for x in sys.argv[1:])\n"
        "print(AESGCM(k).encrypt(n, b'', a).hex())\n"
    )
    try:
        out = subprocess.run(
            ["/usr/bin/python3", "-c", script, RETRY_KEY.hex(), RETRY_NONCE.hex(), pseudo.hex()],
            capture_output=True, check=True, text=True, timeout=30,
        ).stdout
    except (OSError, subprocess.SubprocessError):
        pytest.skip("no independent AES-GCM available")
    return bytes.fromhex(out.strip())


HEADER_CASES = [
    ("short header", bytes.fromhex("41 0102030405"), (b"", b"", 0, False, False, b"")),
    (
        "v1 Initial with token",
        bytes.fromhex("c3 00000001 02 0a0b 01 0c 03 aabbcc 4400 00"),
        (b"\x0a\x0b", b"\x0c", 1, True, True, b"\xaa\xbb\xcc"),
    ),
    (
        "v1 Handshake ignores what follows",
        bytes.fromhex("e0 00000001 01 0a 01 0b 05"),
        (b"\x0a", b"\x0b", 1, True, False, b""),
    ),
    (
        "Version Negotiation",
        bytes.fromhex("c0 00000000 01 0a 00 00000001"),
        (b"\x0a", b"", 0, True, False, b""),
    ),
]


@pytest.mark.parametrize("name,datagram,expected", HEADER_CASES, ids=[c[0] for c in HEADER_CASES])
def test_parse_datagram_header(name, datagram, expected):
    for form in (datagram, bytearray(datagram), memoryview(datagram)):
        header = vask.parse_datagram_header(form)
        assert type(header) is DatagramHeader
        assert header == DatagramHeader(*expected)
        assert type(header.dcid) is bytes and type(header.token) is bytes
        assert type(header.long_header) is bool


MALFORMED = [
    ("empty", b""),
    ("6-byte long header", bytes.fromhex("c0 00000001 00")),
    ("fixed bit clear", bytes.fromhex("80 00000001 00 00 00")),
    ("first byte below 0x40", bytes.fromhex("3f 0102")),
    ("token past the end", bytes.fromhex("c0 00000001 00 00 05 aabb")),
    ("DCID length 21", bytes.fromhex("c0 00000001 15") + bytes(22)),
    ("SCID past the end", bytes.fromhex("c0 00000001 00 03 0a0b")),
]


@pytest.mark.parametrize("name,datagram", MALFORMED, ids=[c[0] for c in MALFORMED])
def test_parse_datagram_header_malformed(name, datagram):
    with pytest.raises(vask.RemoteProtocolError) as info:
        vask.parse_datagram_header(datagram)
    assert str(info.value) == "malformed QUIC packet header"


def test_parse_datagram_header_argument_types():
    with pytest.raises(TypeError):
        vask.parse_datagram_header("c0")
    with pytest.raises(TypeError):
        vask.parse_datagram_header()
    with pytest.raises(TypeError):
        vask.parse_datagram_header(b"\x40", b"\x40")


def test_version_negotiation():
    assert _vask._build_version_negotiation(b"", b"") == bytes.fromhex("c0 00000000 00 00 00000001")
    # The received packet's IDs swap places in the answer.
    packet = _vask._build_version_negotiation(b"\x01\x02", b"\xaa\xbb\xcc")
    assert packet == bytes.fromhex("c0 00000000 03 aabbcc 02 0102 00000001")
    assert len(_vask._build_version_negotiation(bytes(20), bytes(20))) == 51


@pytest.mark.parametrize(
    "args,exc,text",
    [
        ((bytes(21), b""), ValueError, "connection IDs must be at most 20 bytes"),
        ((b"", bytes(21)), ValueError, "connection IDs must be at most 20 bytes"),
        ((bytearray(1), b""), TypeError, None),
        (("ab", b""), TypeError, None),
        ((b"",), TypeError, None),
    ],
)
def test_version_negotiation_refusals(args, exc, text):
    with pytest.raises(exc) as info:
        _vask._build_version_negotiation(*args)
    if text is not None:
        assert str(info.value) == text


def test_retry_layout_and_tag():
    odcid = bytes.fromhex("8394c8f03e515708")
    scid = bytes.fromhex("f067a5502a4262b5")
    packet = _vask._build_retry(odcid, b"", scid, b"token")
    body = bytes.fromhex("f0 00000001 00 08") + scid + b"token"
    assert packet[:-16] == body
    assert packet[-16:] == retry_tag(odcid, body)
    assert packet[-16:] != retry_tag(odcid[:-1] + b"\x09", body)
    by_keyword = _vask._build_retry(
        original_destination_connection_id=odcid,
        client_source_connection_id=b"",
        server_source_connection_id=scid,
        token=b"token",
        version=1,
    )
    assert by_keyword == packet


def test_retry_tag_without_an_independent_aead():
    # Whatever AEAD is available, the writer's tag differs when the
    # original destination connection ID differs: it is bound into the tag.
    scid = b"\x01" * 8
    a = _vask._build_retry(b"\x00" * 8, b"\x02", scid, b"t")
    b = _vask._build_retry(b"\x00" * 7 + b"\x01", b"\x02", scid, b"t")
    assert a[:-16] == b[:-16]
    assert a[-16:] != b[-16:]


RETRY_REFUSALS = [
    ("version 2 before any length check", dict(version=2, odcid=b"", server=b""), "only QUIC version 1 Retry packets are supported"),
    ("version 0", dict(version=0), "only QUIC version 1 Retry packets are supported"),
    ("7-byte odcid", dict(odcid=bytes(7)), "original_destination_connection_id must be 8..20 bytes"),
    ("21-byte odcid", dict(odcid=bytes(21)), "original_destination_connection_id must be 8..20 bytes"),
    ("21-byte client scid", dict(client=bytes(21)), "client_source_connection_id must be at most 20 bytes"),
    ("empty server scid", dict(server=b""), "server_source_connection_id must be 1..20 bytes"),
    ("21-byte server scid", dict(server=bytes(21)), "server_source_connection_id must be 1..20 bytes"),
    ("empty token", dict(token=b""), "token must not be empty"),
]


@pytest.mark.parametrize("name,change,text", RETRY_REFUSALS, ids=[c[0] for c in RETRY_REFUSALS])
def test_retry_refusals(name, change, text):
    args = dict(odcid=bytes(8), client=b"", server=b"\x01", token=b"t", version=1)
    args.update(change)
    with pytest.raises(ValueError) as info:
        _vask._build_retry(args["odcid"], args["client"], args["server"], args["token"], version=args["version"])
    assert str(info.value) == text


def test_retry_boundaries_are_accepted():
    for odcid in (bytes(8), bytes(20)):
        for server in (b"\x01", bytes(20)):
            packet = _vask._build_retry(odcid, bytes(20), server, b"x")
            assert len(packet) == 1 + 4 + 1 + 20 + 1 + len(server) + 1 + 16


@pytest.mark.parametrize(
    "args",
    [
        ("odcid-as-str", b"", b"\x01", b"t"),
        (bytes(8), bytearray(), b"\x01", b"t"),
        (bytes(8), b"", b"\x01"),
        (bytes(8), b"", b"\x01", b"t", "1"),
    ],
)
def test_retry_argument_types(args):
    with pytest.raises(TypeError):
        _vask._build_retry(*args)
