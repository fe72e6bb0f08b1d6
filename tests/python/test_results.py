"""The record classes of vask.results."""

import copy

import pytest

from vask.results import CloseInfo, DatagramHeader, LocalConnectionId, OutboundDatagram, SessionTicket

RECORDS = [
    (DatagramHeader, (b"\x01", b"\x02", 1, True, True, b"tok"),
     "DatagramHeader(dcid=b'\\x01', scid=b'\\x02', version=1, long_header=True, v1_initial=True, token=b'tok')"),
    (CloseInfo, (10, b"bye", False), "CloseInfo(error_code=10, reason=b'bye', is_application=False)"),
    (LocalConnectionId, (0, b"\xaa"), "LocalConnectionId(sequence_number=0, connection_id=b'\\xaa')"),
    (SessionTicket, (7200, 5, b"n", b"t", b"", None, None),
     "SessionTicket(lifetime=7200, age_add=5, nonce=b'n', ticket=b't', extensions=b'', "
     "max_early_data_size=None, psk=None)"),
]


@pytest.mark.parametrize("cls,args,text", RECORDS, ids=[r[0].__name__ for r in RECORDS])
def test_records_by_position(cls, args, text):
    a = cls(*args)
    assert repr(a) == text
    assert a == cls(*args)
    assert a != cls(*args[:-1], b"other")
    assert hash(a) == hash(cls(*args))
    with pytest.raises(AttributeError):
        a.__dict__  # slotted
    with pytest.raises(Exception):
        setattr(a, cls.__slots__[0], 1)  # records are read-only
    with pytest.raises(TypeError):
        cls(*args, 1)


def test_outbound_datagram_made_without_init():
    # The engine allocates the instance and then sets both attributes.
    d = OutboundDatagram.__new__(OutboundDatagram)
    d.data = b"payload"
    d.peer_address = b"addr"
    assert d == OutboundDatagram(b"payload", b"addr")
    assert repr(d) == "OutboundDatagram(data=b'payload', peer_address=b'addr')"
    d.peer_address = None
    assert d == OutboundDatagram(b"payload")
    assert copy.copy(d) == d
    with pytest.raises(AttributeError):
        d.other = 1
