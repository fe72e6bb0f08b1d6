"""Connection construction, protocol dispatch of the shared methods and
their exact error texts."""

import gc
import sys

import pytest

import vask

FACTORY_TEXT = ("vask.Connection is a factory and cannot be subclassed; call vask.Connection(role, protocol=...) "
                "to build an H1/H2/H3Connection")
ROLE_TEXT = "role must be vask.SERVER or vask.CLIENT"
PROTOCOL_TEXT = "protocol must be vask.HTTP1, vask.HTTP2, or vask.HTTP3"
MISMATCH_TEXT = "protocol does not match this Connection subclass; construct vask.Connection to choose by protocol"


@pytest.mark.parametrize("args,kwargs,cls", [
    ((vask.SERVER,), {}, vask.H1Connection),
    ((vask.CLIENT, vask.HTTP1), {}, vask.H1Connection),
    ((), {"role": vask.CLIENT}, vask.H1Connection),
    ((vask.SERVER,), {"protocol": vask.HTTP1}, vask.H1Connection),
])
def test_factory_builds_http1(args, kwargs, cls):
    conn = vask.Connection(*args, **kwargs)
    assert type(conn) is cls


@pytest.mark.parametrize("call,cls", [
    (lambda: vask.Connection(vask.CLIENT, vask.HTTP2), vask.H2Connection),
    (lambda: vask.Connection(vask.SERVER, protocol=vask.HTTP2), vask.H2Connection),
    (lambda: vask.H2Connection(vask.SERVER), vask.H2Connection),
    (lambda: vask.H2Connection(vask.CLIENT, vask.HTTP2), vask.H2Connection),
])
def test_factory_and_subclass_build_http2(call, cls):
    assert type(call()) is cls


def test_http2_keyword_of_http3_is_refused_by_the_argument_parser():
    # The hand-over to the HTTP/3 constructor happens only for protocol 3.
    with pytest.raises(TypeError):
        vask.Connection(vask.SERVER, vask.HTTP2, credentials={})


def test_protocol_3_goes_to_the_http3_constructor():
    assert type(vask.Connection(vask.SERVER, vask.HTTP3)) is vask.H3Connection
    # The keywords reach the HTTP/3 constructor unchanged: its own check of
    # the credentials dictionary answers.
    with pytest.raises(TypeError, match="credentials must include private_key or private_key_scalar"):
        vask.Connection(vask.SERVER, protocol=vask.HTTP3, credentials={})
    # The positional tuple is handed over unchanged, where "x" is no int.
    with pytest.raises(TypeError):
        vask.Connection(vask.CLIENT, "x", protocol=vask.HTTP3)


@pytest.mark.parametrize("call,exc,text", [
    (lambda: vask.Connection(0), ValueError, ROLE_TEXT),
    (lambda: vask.Connection(3), ValueError, ROLE_TEXT),
    (lambda: vask.H1Connection(-1), ValueError, ROLE_TEXT),
    (lambda: vask.Connection(vask.SERVER, 0), ValueError, PROTOCOL_TEXT),
    (lambda: vask.Connection(vask.SERVER, 4), ValueError, PROTOCOL_TEXT),
    (lambda: vask.Connection(vask.SERVER, -1), ValueError, PROTOCOL_TEXT),
    (lambda: vask.H1Connection(vask.SERVER, 7), ValueError, PROTOCOL_TEXT),
    (lambda: vask.H2Connection(vask.SERVER, vask.HTTP1), ValueError, MISMATCH_TEXT),
    (lambda: vask.H1Connection(vask.SERVER, vask.HTTP2), ValueError, MISMATCH_TEXT),
    (lambda: vask.H1Connection(role=vask.SERVER, protocol=vask.HTTP3), ValueError, MISMATCH_TEXT),
])
def test_constructor_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("call", [
    lambda: vask.Connection(),
    lambda: vask.Connection("server"),
    lambda: vask.H1Connection(vask.SERVER, vask.HTTP1, 3),
    lambda: vask.Connection(vask.SERVER, vask.HTTP2, credentials={}),
    lambda: vask.H1Connection(vask.SERVER, bogus=1),
])
def test_constructor_interpreter_errors(call):
    with pytest.raises(TypeError):
        call()


class BigInt(int):
    pass


# Calling a class takes a shortcut for one or two positional arguments;
# type.__call__ is the interpreter's own path through tp_new. Both must give
# the same class or the same error for every call.
@pytest.mark.parametrize("cls", [vask.Connection, vask.H1Connection, vask.H2Connection])
@pytest.mark.parametrize("args,kwargs", [
    ((vask.SERVER,), {}),
    ((vask.CLIENT, vask.HTTP1), {}),
    ((vask.CLIENT, vask.HTTP2), {}),
    ((vask.SERVER, vask.HTTP3), {}),
    ((True,), {}),
    ((vask.SERVER, True), {}),
    ((BigInt(2), BigInt(2)), {}),
    ((vask.SERVER, 2**70), {}),
    ((2**70,), {}),
    ((vask.SERVER, "x"), {}),
    (("x", vask.HTTP3), {}),
    ((1.0,), {}),
    ((), {}),
    ((vask.SERVER, vask.HTTP1, 3), {}),
    ((vask.SERVER,), {"protocol": vask.HTTP2}),
    ((), {"role": vask.CLIENT}),
    ((vask.SERVER,), {"bogus": 1}),
])
def test_calling_a_class_agrees_with_its_tp_new(cls, args, kwargs):
    def outcome(call):
        try:
            return type(call())
        except Exception as e:  # noqa: BLE001 - the outcome is compared
            return type(e), str(e)

    assert outcome(lambda: cls(*args, **kwargs)) == outcome(lambda: type.__call__(cls, *args, **kwargs))


def test_connections_keep_reference_counts_balanced():
    # Each connection holds a reference to its class, and a held input
    # object until it is parsed or the connection goes.
    body = b"GET / HTTP/1.1\r\nHost: a\r\n" + b"X-Pad: " + b"p" * 2000 + b"\r\n\r\nnext"
    types = (vask.H1Connection, vask.H2Connection)
    before = [sys.getrefcount(t) for t in types] + [sys.getrefcount(body)]
    for _ in range(200):
        for make in (lambda: vask.H1Connection(vask.SERVER), lambda: vask.Connection(vask.CLIENT, vask.HTTP2),
                     lambda: type.__call__(vask.H1Connection, vask.CLIENT)):
            conn = make()
            conn.receive_data(body)
        del conn
    gc.collect()
    assert [sys.getrefcount(t) for t in types] + [sys.getrefcount(body)] == before


def test_connection_subclass_refused_at_construction():
    class Mine(vask.Connection):
        pass

    with pytest.raises(TypeError) as info:
        Mine(vask.SERVER)
    assert str(info.value) == FACTORY_TEXT


def test_h1_connection_refuses_http2_only_surface():
    conn = vask.H1Connection(vask.SERVER)
    assert not hasattr(conn, "stream")


def test_receive_data_input_kinds():
    for kind in (bytes, bytearray, memoryview):
        conn = vask.H1Connection(vask.SERVER)
        assert conn.receive_data(kind(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")) is None
        assert conn.next_event().target == b"/"
    conn = vask.H1Connection(vask.SERVER)
    for bad in ("GET / HTTP/1.1\r\n", None, 5, [b"x"]):
        with pytest.raises(TypeError):
            conn.receive_data(bad)
    with pytest.raises(TypeError):
        conn.receive_event("text")
    assert conn.next_event() is vask.NEED_DATA


def test_receive_data_releases_buffer_views():
    # A view left exported would make the bytearray impossible to resize.
    buf = bytearray(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
    conn = vask.H1Connection(vask.SERVER)
    conn.receive_data(buf)
    buf.extend(b"more")
    buf2 = bytearray(b"GET / HTTP/1.1\r\n")
    conn2 = vask.H1Connection(vask.SERVER)
    conn2.receive_event(buf2)
    buf2.extend(b"x")
    with pytest.raises(TypeError):
        conn2.receive_data("x")


def test_receive_event_returns_first_event():
    conn = vask.H1Connection(vask.SERVER)
    assert conn.receive_event(b"GET /a HTTP/1.1\r\n") is vask.NEED_DATA
    ev = conn.receive_event(b"Host: a\r\n\r\n")
    assert isinstance(ev, vask.Request) and ev.target == b"/a" and ev.end_stream
    assert conn.next_event() is vask.NEED_DATA


def test_receive_event_failure_is_sticky():
    conn = vask.H1Connection(vask.SERVER)
    with pytest.raises(vask.RemoteProtocolError, match="malformed request/status line"):
        conn.receive_event(b"BAD\r\n\r\n")
    with pytest.raises(vask.RemoteProtocolError, match="malformed request/status line"):
        conn.receive_event(b"")


def test_data_to_send_is_drained_once():
    conn = vask.H1Connection(vask.CLIENT)
    assert conn.data_to_send() == b""
    assert conn.send_request(b"GET", b"/", b"1.1", []) is None
    assert conn.data_to_send() == b"GET / HTTP/1.1\r\n\r\n"
    assert conn.data_to_send() == b""


@pytest.mark.parametrize("version,headers,closes", [
    (b"1.1", [], False),
    (b"1.1", [(b"Connection", b"close")], True),
    (b"1.0", [], True),
    (b"HTTP/1.0", [], False),  # only the bare version form forces close
    (b"1.0", [(b"Connection", b"keep-alive")], False),
])
def test_send_request_records_close_decision(version, headers, closes):
    conn = vask.H1Connection(vask.CLIENT)
    conn.send_request(b"GET", b"/", version, headers)
    assert conn.should_close() is closes


def test_sent_method_frames_the_response():
    # After HEAD the response has no body even with a Content-Length.
    conn = vask.H1Connection(vask.CLIENT)
    conn.send_request(b"HEAD", b"/", b"1.1", [(b"Host", b"a")])
    conn.receive_data(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n")
    assert isinstance(conn.next_event(), vask.Response)
    assert isinstance(conn.next_event(), vask.EndOfMessage)
    assert conn.next_event() is vask.NEED_DATA


def test_overlong_method_is_sent_but_not_recorded():
    conn = vask.H1Connection(vask.CLIENT)
    method = b"H" * 17
    conn.send_request(method, b"/", b"1.1", [])
    assert conn.data_to_send().startswith(method + b" / HTTP/1.1")
    conn.receive_data(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    assert isinstance(conn.next_event(), vask.Response)
    assert conn.next_event().data == b"ok"


@pytest.mark.parametrize("args,exc,text", [
    ((b"GET", b"/", b"1.1"), TypeError, None),
    (("GET", b"/", b"1.1", []), TypeError, None),
    ((b"GET", "/", b"1.1", []), TypeError, None),
    ((b"GET", b"/", 1.1, []), TypeError, None),
    ((b"GET", b"/", b"1.1", None), TypeError, "headers must be a sequence of (name, value) pairs"),
    ((b"G T", b"/", b"1.1", []), vask.LocalProtocolError,
     "invalid field: a header/method/target/version/reason was malformed or contained CR/LF/control bytes"),
    ((b"GET", b"/", b"2.0", []), vask.LocalProtocolError,
     "invalid field: a header/method/target/version/reason was malformed or contained CR/LF/control bytes"),
])
def test_send_request_errors(args, exc, text):
    conn = vask.H1Connection(vask.CLIENT)
    with pytest.raises(exc) as info:
        conn.send_request(*args)
    if text is not None:
        assert str(info.value) == text
    assert conn.data_to_send() == b""


ROLE_MISTAKES = [
    pytest.param(vask.SERVER, vask.H1Connection, "send_request", (b"GET", b"/", b"1.1", [(b"Host", b"a")]),
                 "send_request is for a client connection; a server answers with send_response",
                 id="h1 server sends a request"),
    pytest.param(vask.CLIENT, vask.H1Connection, "send_response", (200, [(b"Content-Length", b"0")]),
                 "send_response is for a server connection; a client sends requests with send_request",
                 id="h1 client sends a response"),
    pytest.param(vask.CLIENT, vask.H2Connection, "initiate_upgrade_connection", (b"GET", b"/", [(b"host", b"a")]),
                 "initiate_upgrade_connection() is for a server connection; a client sends its upgrade request "
                 "over HTTP/1.1",
                 id="h2 client takes over an upgrade"),
]


@pytest.mark.parametrize("role, cls, method, args, text", ROLE_MISTAKES)
def test_commands_of_the_other_role_are_refused(role, cls, method, args, text):
    conn = cls(role)
    with pytest.raises(vask.LocalProtocolError) as info:
        getattr(conn, method)(*args)
    assert str(info.value) == text
    assert conn.data_to_send() == b""
    # Nothing was recorded: the connection still works in its own role.
    if role == vask.CLIENT:
        stream = conn.send_request(b"GET", b"/", b"1.1", [(b"host" if cls is vask.H2Connection else b"Host", b"a")])
        if cls is vask.H2Connection:
            assert stream.stream_id == 1
            assert conn.next_event() is vask.NEED_DATA
        else:
            conn.end_message()
            conn.receive_data(b"HTTP/1.1 204 No Content\r\n\r\n")
            assert conn.next_event().status_code == 204
    else:
        conn.receive_data(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        assert conn.next_event().method == b"GET"
        conn.send_response(204)
        conn.end_message()
        assert conn.data_to_send() == b"HTTP/1.1 204 No Content\r\n\r\n"


def test_second_request_head_before_end_refused():
    conn = vask.H1Connection(vask.CLIENT)
    conn.send_request(b"POST", b"/", b"1.1", [(b"Content-Length", b"3")])
    with pytest.raises(vask.LocalProtocolError,
                       match="a message is already in progress: end it before sending another head"):
        conn.send_request(b"GET", b"/", b"1.1", [])


def test_eager_variant_returns_header_lists():
    conn = vask.H1Connection(vask.SERVER)
    conn.receive_data(b"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n\r\n")
    ev = conn._next_event_eager_for_benchmark()
    assert type(ev.headers) is list
    assert ev.headers == [(b"Host", b"a"), (b"X-A", b"1")]


def test_connection_releases_upgrade_and_buffers():
    conn = vask.H1Connection(vask.SERVER)
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4096\r\nConnection: upgrade\r\n"
                      b"Upgrade: h2c\r\n\r\n")
    conn.next_event()
    assert conn.upgrade() == b"h2c"
    body = bytes(range(256)) * 16
    before = sys.getrefcount(body)
    conn.receive_data(body)  # held by reference until it is read
    assert sys.getrefcount(body) == before + 1
    del conn
    gc.collect()
    assert sys.getrefcount(body) == before
