"""The module surface: exceptions, types, singletons and constants."""

import pytest

import vask
from vask import _vask

EVENT_TYPES = ["Request", "Response", "Data", "EndOfMessage", "RstStream", "GoAway", "Settings", "Ping",
               "WindowUpdate"]
SEALED_TYPES = EVENT_TYPES + ["HeaderBlock", "NeedData", "ConnectionClosed", "H1Connection", "H2Connection",
                              "H3Connection", "Stream"]


def test_module_attributes_present():
    expected = {"ProtocolError", "RemoteProtocolError", "LocalProtocolError", "NEED_DATA", "CONNECTION_CLOSED",
                "Connection", "SERVER", "CLIENT", "HTTP1", "HTTP2", "HTTP3", "parse_datagram_header",
                "_build_version_negotiation", "_build_retry"} | set(SEALED_TYPES)
    assert expected <= set(dir(_vask))
    assert _vask.__doc__.startswith("vask: a sans-IO HTTP parser")


def test_constants():
    assert (vask.SERVER, vask.CLIENT) == (1, 2)
    assert (vask.HTTP1, vask.HTTP2, vask.HTTP3) == (1, 2, 3)
    assert all(type(v) is int for v in (vask.SERVER, vask.CLIENT, vask.HTTP1, vask.HTTP2, vask.HTTP3))


def test_exception_hierarchy():
    assert vask.ProtocolError.__bases__ == (Exception,)
    assert vask.RemoteProtocolError.__bases__ == (vask.ProtocolError,)
    assert vask.LocalProtocolError.__bases__ == (vask.ProtocolError,)
    for exc in (vask.ProtocolError, vask.RemoteProtocolError, vask.LocalProtocolError):
        assert exc.__module__ == "vask"


@pytest.mark.parametrize("name", SEALED_TYPES + ["Connection"])
def test_types_report_the_package_name(name):
    t = getattr(vask, name)
    assert t.__module__ == "vask"
    assert t.__qualname__ == name


@pytest.mark.parametrize("name", SEALED_TYPES)
def test_sealed_types_refuse_subclassing(name):
    base = getattr(vask, name)
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (base,), {})


def test_protocol_classes_derive_from_connection():
    for cls in (vask.H1Connection, vask.H2Connection, vask.H3Connection):
        assert cls.__bases__ == (vask.Connection,)


def test_singletons():
    assert type(vask.NEED_DATA) is vask.NeedData
    assert type(vask.CONNECTION_CLOSED) is vask.ConnectionClosed
    conn = vask.H1Connection(vask.SERVER)
    assert conn.next_event() is vask.NEED_DATA
    assert conn.next_event() is vask.NEED_DATA
    conn.receive_data(b"")
    assert conn.next_event() is vask.CONNECTION_CLOSED


def test_import_is_idempotent():
    import importlib
    again = importlib.import_module("vask._vask")
    assert again is _vask
    assert again.NEED_DATA is vask.NEED_DATA


def test_common_methods_are_shared_objects():
    methods = []
    for _ in range(2):
        conn = vask.H1Connection(vask.SERVER)
        conn.receive_data(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        methods.append(conn.next_event().method)
    assert methods[0] is methods[1]


def test_bare_stream_handle():
    handle = vask.Stream()
    assert handle.stream_id == 0
    assert repr(handle) == "Stream(stream_id=0)"
