"""HTTP/1.1 receive path through the Python API: framing and smuggling
defences, size limits, split-point invariance, end of input and the
zero-copy body."""

import pytest

import vask

MALFORMED_LINE = "malformed request/status line"
MALFORMED_HEADER = "malformed header field"
BAD_FRAMING = "ambiguous or conflicting message framing"
BAD_CHUNK = "malformed chunked encoding"
TOO_LONG = "message exceeded configured size limit"
UNEXPECTED_EOF = "unexpected end of data"


def server():
    return vask.H1Connection(vask.SERVER)


def client_after(method=b"GET"):
    conn = vask.H1Connection(vask.CLIENT)
    conn.send_request(method, b"/", b"1.1", [(b"Host", b"example.com")])
    conn.data_to_send()
    return conn


def norm(ev):
    """A comparable form of one event."""
    if ev is vask.NEED_DATA:
        return ("NEED_DATA",)
    if ev is vask.CONNECTION_CLOSED:
        return ("CONNECTION_CLOSED",)
    if isinstance(ev, vask.Request):
        return ("Request", ev.method, ev.target, ev.http_version,
                [tuple(h) for h in ev.headers], ev.end_stream)
    if isinstance(ev, vask.Response):
        return ("Response", ev.status_code, ev.reason, ev.http_version,
                [tuple(h) for h in ev.headers])
    if isinstance(ev, vask.Data):
        return ("Data", bytes(ev.data))
    if isinstance(ev, vask.EndOfMessage):
        return ("EndOfMessage", [tuple(t) for t in ev.trailers])
    raise AssertionError(f"unexpected event {ev!r}")


def drain(conn, limit=10000):
    """Events until NEED_DATA or CONNECTION_CLOSED (that one included)."""
    out = []
    for _ in range(limit):
        ev = norm(conn.next_event())
        out.append(ev)
        if ev[0] in ("NEED_DATA", "CONNECTION_CLOSED"):
            return out
    raise AssertionError("next_event never asked for more data")


def merge_data(events):
    """Joins adjacent Data events and drops NEED_DATA, so event lists from
    different splits of the same bytes compare equal."""
    out = []
    for ev in events:
        if ev[0] == "NEED_DATA":
            continue
        if ev[0] == "Data" and out and out[-1][0] == "Data":
            out[-1] = ("Data", out[-1][1] + ev[1])
        else:
            out.append(ev)
    return out


def feed_all(conn, chunks, kind=bytes):
    events = []
    for chunk in chunks:
        conn.receive_data(kind(chunk))
        events += drain(conn)
    return events


def expect_failure(conn, data, text):
    """Feeds `data`, drains until the receive error and checks that the
    failure is sticky for next_event and receive_data alike."""
    with pytest.raises(vask.RemoteProtocolError) as exc:
        conn.receive_data(data)
        drain(conn)
    assert str(exc.value) == text
    for call in (conn.next_event, lambda: conn.receive_data(b"x"), lambda: conn.receive_data(b"")):
        with pytest.raises(vask.RemoteProtocolError) as again:
            call()
        assert str(again.value) == text


# ---- framing and smuggling ------------------------------------------------

REQUEST_FRAMING_CASES = [
    ("content-length and transfer-encoding together",
     b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", BAD_FRAMING),
    ("transfer-encoding before content-length",
     b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", BAD_FRAMING),
    ("conflicting content-lengths",
     b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", BAD_FRAMING),
    ("content-lengths equal in number but written differently",
     b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\n", BAD_FRAMING),
    ("content-length list in one field",
     b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n", BAD_FRAMING),
    ("signed content-length",
     b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", BAD_FRAMING),
    ("content-length beyond 64 bits",
     b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551616\r\n\r\n", BAD_FRAMING),
    ("transfer-encoding not ending in chunked",
     b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", BAD_FRAMING),
    ("chunked applied twice",
     b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     BAD_FRAMING),
    ("unknown transfer-coding only",
     b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", BAD_FRAMING),
    ("HTTP/1.0 request with transfer-encoding",
     b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", BAD_FRAMING),
    ("obsolete line folding",
     b"GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n  folded\r\n\r\n", MALFORMED_HEADER),
    ("space before colon",
     b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length : 5\r\n\r\n", MALFORMED_HEADER),
    ("bare LF ending a field line",
     b"GET / HTTP/1.1\r\nHost: a\nX: y\r\n\r\n", MALFORMED_HEADER),
    ("bare LF ending the request line",
     b"GET / HTTP/1.1\nHost: a\r\n\r\n", MALFORMED_LINE),
    ("NUL in a field value",
     b"GET / HTTP/1.1\r\nHost: a\r\nX: a\x00b\r\n\r\n", MALFORMED_HEADER),
    ("lone CR inside a field value",
     b"GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", MALFORMED_HEADER),
    ("DEL in a field value",
     b"GET / HTTP/1.1\r\nHost: a\r\nX: a\x7fb\r\n\r\n", MALFORMED_HEADER),
    ("control byte in the target",
     b"GET /a\x01b HTTP/1.1\r\nHost: a\r\n\r\n", MALFORMED_LINE),
    ("missing host on HTTP/1.1",
     b"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", MALFORMED_HEADER),
    ("duplicate host",
     b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", MALFORMED_HEADER),
    ("duplicate host on HTTP/1.0",
     b"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", MALFORMED_HEADER),
    ("missing host on HTTP/1.2",
     b"GET / HTTP/1.2\r\n\r\n", MALFORMED_HEADER),
    ("lower-case protocol name",
     b"GET / http/1.1\r\nHost: a\r\n\r\n", MALFORMED_LINE),
    ("HTTP/2 version on an HTTP/1.1 connection",
     b"GET / HTTP/2.0\r\nHost: a\r\n\r\n", MALFORMED_LINE),
    ("chunk size overflowing 64 bits",
     b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", BAD_CHUNK),
    ("chunk size with a space before the extension",
     b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5 ;x\r\nhello\r\n0\r\n\r\n", BAD_CHUNK),
    ("chunk data not followed by CRLF",
     b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n", BAD_CHUNK),
    ("negative chunk size",
     b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n", BAD_CHUNK),
    ("content-length in the trailers",
     b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nContent-Length: 5\r\n\r\n",
     MALFORMED_HEADER),
]


@pytest.mark.parametrize("name,data,text", REQUEST_FRAMING_CASES, ids=[c[0] for c in REQUEST_FRAMING_CASES])
def test_request_framing_refused(name, data, text):
    expect_failure(server(), data, text)


RESPONSE_FRAMING_CASES = [
    ("transfer-encoding on 204", b"GET",
     b"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", BAD_FRAMING),
    ("content-length on 100 Continue", b"GET",
     b"HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n", BAD_FRAMING),
    ("transfer-encoding on a 2xx answer to CONNECT", b"CONNECT",
     b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", BAD_FRAMING),
    ("status with two digits", b"GET", b"HTTP/1.1 20 OK\r\n\r\n", MALFORMED_LINE),
    ("status above 599", b"GET", b"HTTP/1.1 600 Odd\r\n\r\n", MALFORMED_LINE),
    ("control byte in the reason", b"GET", b"HTTP/1.1 200 O\x01K\r\n\r\n", MALFORMED_LINE),
]


@pytest.mark.parametrize("name,method,data,text", RESPONSE_FRAMING_CASES,
                         ids=[c[0] for c in RESPONSE_FRAMING_CASES])
def test_response_framing_refused(name, method, data, text):
    expect_failure(client_after(method), data, text)


def test_http10_request_without_host_is_accepted():
    conn = server()
    conn.receive_data(b"GET / HTTP/1.0\r\n\r\n")
    assert drain(conn)[0] == ("Request", b"GET", b"/", b"1.0", [], True)
    assert conn.should_close()


def test_repeated_identical_content_length_is_one_body():
    conn = server()
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabcGET")
    events = drain(conn)
    assert [e[0] for e in events] == ["Request", "Data", "EndOfMessage", "NEED_DATA"]
    assert events[1] == ("Data", b"abc")


def test_smuggled_request_after_body_is_not_part_of_it():
    # The bytes after the declared body are the next message, parsed only
    # after the cycle is restarted.
    conn = server()
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nokGET /admin HTTP/1.1\r\nHost: a\r\n\r\n")
    assert merge_data(drain(conn)) == [
        ("Request", b"POST", b"/", b"1.1", [(b"Host", b"a"), (b"Content-Length", b"2")], False),
        ("Data", b"ok"),
        ("EndOfMessage", []),
    ]


def test_http10_response_until_close():
    conn = client_after()
    conn.receive_data(b"HTTP/1.0 200 OK\r\n\r\nbody bytes")
    conn.receive_data(b"")
    assert merge_data(drain(conn)) == [
        ("Response", 200, b"OK", b"1.0", []),
        ("Data", b"body bytes"),
        ("EndOfMessage", []),
    ]


# ---- end of input -----------------------------------------------------------

def test_empty_input_mid_content_length_body_is_end_of_input():
    # Once the buffer is drained inside a body, an empty bytes object must
    # still mean end of input, not a (zero-length) piece of body to hold.
    conn = server()
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc")
    assert drain(conn)[:2] == [("Request", b"POST", b"/", b"1.1",
                                [(b"Host", b"a"), (b"Content-Length", b"10")], False), ("Data", b"abc")]
    conn.receive_data(b"")
    with pytest.raises(vask.RemoteProtocolError, match=UNEXPECTED_EOF):
        conn.next_event()


def test_empty_input_before_any_body_byte():
    conn = server()
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n")
    drain(conn)
    conn.receive_data(b"")
    with pytest.raises(vask.RemoteProtocolError, match=UNEXPECTED_EOF):
        conn.next_event()


def test_input_after_end_of_input_keeps_state():
    conn = server()
    conn.receive_data(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
    conn.receive_data(b"")
    with pytest.raises(vask.RemoteProtocolError, match=UNEXPECTED_EOF):
        conn.receive_data(b"x")
    assert norm(conn.next_event())[0] == "Request"


def test_end_of_input_between_messages_closes():
    conn = server()
    conn.receive_data(b"")
    assert conn.next_event() is vask.CONNECTION_CLOSED
    assert conn.next_event() is vask.CONNECTION_CLOSED


MESSAGES = [
    ("content-length request", "server",
     b"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"),
    ("chunked request with trailers", "server",
     b"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"5;ext=1\r\nhello\r\n3\r\nabc\r\n0\r\nX-Sum: 9\r\n\r\n"),
    # Large enough that whole-object feeds take the held-input paths.
    ("large head and body", "server",
     b"PUT /big HTTP/1.1\r\nHost: a\r\nX-Pad: " + b"p" * 1100 + b"\r\nContent-Length: 1500\r\n\r\n" +
     bytes(range(250)) * 6),
    ("chunked response", "client",
     b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n0\r\n\r\n"),
]


@pytest.mark.parametrize("name,role,message", MESSAGES, ids=[m[0] for m in MESSAGES])
def test_end_of_input_at_every_cut(name, role, message):
    for cut in range(len(message)):
        conn = server() if role == "server" else client_after(b"POST")
        conn.receive_data(message[:cut])
        drain(conn)
        conn.receive_data(b"")
        if cut == 0:
            assert conn.next_event() is vask.CONNECTION_CLOSED
            continue
        with pytest.raises(vask.RemoteProtocolError) as exc:
            drain(conn)
        assert str(exc.value) == UNEXPECTED_EOF, cut


@pytest.mark.parametrize("name,role,message", MESSAGES, ids=[m[0] for m in MESSAGES])
def test_split_point_invariance(name, role, message):
    def fresh():
        return server() if role == "server" else client_after(b"POST")

    whole = merge_data(feed_all(fresh(), [message]))
    assert whole[-1][0] == "EndOfMessage"
    assert merge_data(feed_all(fresh(), [message[i:i + 1] for i in range(len(message))])) == whole
    for cut in range(1, len(message)):
        for kind in (bytes, bytearray, memoryview):
            got = merge_data(feed_all(fresh(), [message[:cut], message[cut:]], kind))
            assert got == whole, (cut, kind)


# ---- limits at N and N + 1 --------------------------------------------------

def head_with_field_line(line_len):
    """A request whose one extra field line is line_len bytes before its CRLF."""
    name = b"X-Long: "
    return b"GET / HTTP/1.1\r\nHost: a\r\n" + name + b"v" * (line_len - len(name)) + b"\r\n\r\n"


def head_with_fields(count):
    return (b"GET / HTTP/1.1\r\nHost: a\r\n" +
            b"".join(b"X-%d: v\r\n" % i for i in range(count - 1)) + b"\r\n")


def head_of_size(total):
    """A request head of exactly `total` bytes, blank line included."""
    start = b"GET / HTTP/1.1\r\nHost: a\r\n"
    lines = []
    room = total - len(start) - 2
    while room > 0:
        n = min(room, 16000)
        if room - n < 8 and room > 8:
            n = room - 8
        lines.append(b"X: " + b"v" * (n - 5) + b"\r\n")
        room -= n
    head = start + b"".join(lines) + b"\r\n"
    assert len(head) == total
    return head


def chunked_with_trailers(lines):
    return (b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
            b"".join(lines) + b"\r\n")


def trailer_lines_totalling(total):
    lines = []
    i = 0
    while total > 0:
        n = min(total, 16000)
        if total - n < 8 and total > 8:
            n = total - 8
        prefix = b"T%d: " % i
        lines.append(prefix + b"v" * (n - len(prefix)) + b"\r\n")
        total -= n
        i += 1
    return lines


LIMIT_CASES = [
    # A line may hold 16383 bytes before its CRLF: the limit counts the CR.
    ("field line length", lambda n: head_with_field_line(n), 16383),
    ("fields in one head", lambda n: head_with_fields(n), 100),
    ("bytes in one head", lambda n: head_of_size(n), 65536),
    ("trailer count", lambda n: chunked_with_trailers([b"T%d: v\r\n" % i for i in range(n)]), 100),
    ("trailer bytes", lambda n: chunked_with_trailers(trailer_lines_totalling(n)), 65536),
]


@pytest.mark.parametrize("name,make,limit", LIMIT_CASES, ids=[c[0] for c in LIMIT_CASES])
def test_limits(name, make, limit):
    conn = server()
    conn.receive_data(make(limit))
    events = drain(conn)
    assert events[0][0] == "Request"
    assert events[-2][0] in ("Request", "EndOfMessage")
    expect_failure(server(), make(limit + 1), TOO_LONG)


def test_request_line_length_limit():
    def line(n):
        target = b"/" + b"a" * (n - len(b"GET  HTTP/1.1") - 1)
        return b"GET " + target + b" HTTP/1.1\r\nHost: a\r\n\r\n"

    conn = server()
    conn.receive_data(line(16383))
    assert len(drain(conn)[0][2]) == 16383 - len(b"GET  HTTP/1.1")
    expect_failure(server(), line(16384), TOO_LONG)


def test_receive_buffer_limit():
    conn = server()
    conn.receive_data(bytearray(8388608 - 1))
    conn.receive_data(bytearray(1))
    with pytest.raises(vask.RemoteProtocolError, match=TOO_LONG):
        conn.receive_data(bytearray(1))
    with pytest.raises(vask.RemoteProtocolError, match=TOO_LONG):
        conn.next_event()


def test_held_body_above_buffer_limit():
    conn = server()
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9000000\r\n\r\n")
    drain(conn)
    with pytest.raises(vask.RemoteProtocolError, match=TOO_LONG):
        conn.receive_data(bytes(8388609))
    with pytest.raises(vask.RemoteProtocolError, match=TOO_LONG):
        conn.receive_data(b"")


def test_held_body_at_buffer_limit():
    conn = server()
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 8388608\r\n\r\n")
    drain(conn)
    body = bytes(8388608)
    conn.receive_data(body)
    assert conn.next_event().data is body


# ---- zero-copy body ---------------------------------------------------------

def body_server(length):
    conn = server()
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % length)
    assert norm(conn.next_event())[0] == "Request"
    assert conn.next_event() is vask.NEED_DATA
    return conn


@pytest.mark.parametrize("size,shared", [(100000, True), (512, True), (511, False)])
def test_whole_body_object_is_delivered_without_copy(size, shared):
    conn = body_server(size)
    body = bytes(range(256)) * (size // 256) + bytes(size % 256)
    conn.receive_data(body)
    ev = conn.next_event()
    assert (ev.data is body) == shared
    assert ev.data == body
    assert ev.stream_id == 0
    assert norm(conn.next_event()) == ("EndOfMessage", [])


@pytest.mark.parametrize("kind", [bytearray, memoryview])
def test_buffer_objects_are_copied(kind):
    conn = body_server(4096)
    body = bytearray(b"z" * 4096)
    conn.receive_data(kind(body))
    body[0] = ord("A")  # the caller may reuse its buffer at once
    ev = conn.next_event()
    assert ev.data == b"z" * 4096
    assert type(ev.data) is bytes


def test_zero_copy_through_receive_event_and_eager_variant():
    conn = body_server(2000)
    body = b"q" * 2000
    assert conn.receive_event(body).data is body

    conn = body_server(2000)
    conn.receive_data(body)
    assert conn._next_event_eager_for_benchmark().data is body


def test_held_object_larger_than_body_is_copied_and_rest_kept():
    conn = body_server(1000)
    nxt = b"GET /next HTTP/1.1\r\nHost: a\r\n\r\n"
    data = b"b" * 1000 + nxt
    conn.receive_data(data)
    ev = conn.next_event()
    assert ev.data == b"b" * 1000 and ev.data is not data
    assert norm(conn.next_event()) == ("EndOfMessage", [])
    assert conn.next_event() is vask.NEED_DATA
    conn.start_next_cycle()
    assert norm(conn.next_event())[:3] == ("Request", b"GET", b"/next")


def test_large_head_and_body_in_one_object():
    # Only the head is copied in; the body comes from the held object as one
    # piece, copied because it is not the whole object.
    body = b"p" * 3000
    head = b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3000\r\nX-Pad: " + b"x" * 1930 + b"\r\n\r\n"
    assert len(head) > 1024
    conn = server()
    conn.receive_data(head + body)
    assert norm(conn.next_event())[0] == "Request"
    ev = conn.next_event()
    assert ev.data == body
    assert norm(conn.next_event()) == ("EndOfMessage", [])


def test_held_body_then_more_input_keeps_order():
    conn = body_server(3000)
    first = b"1" * 1500
    conn.receive_data(first)
    conn.receive_data(b"2" * 1500)
    assert merge_data(drain(conn)) == [("Data", b"1" * 1500 + b"2" * 1500), ("EndOfMessage", [])]


def test_held_input_survives_connection_drop():
    # Deallocating a connection that still holds a caller's object must
    # release it exactly once.
    import sys
    body = b"h" * 5000
    before = sys.getrefcount(body)
    conn = body_server(5000)
    conn.receive_data(body)
    assert sys.getrefcount(body) == before + 1
    del conn
    assert sys.getrefcount(body) == before


def test_receive_error_releases_held_input():
    import sys
    conn = server()
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n")
    drain(conn)
    bad = b"zz\r\n" + b"x" * 2000
    before = sys.getrefcount(bad)
    with pytest.raises(vask.RemoteProtocolError, match=BAD_CHUNK):
        conn.receive_data(bad)
        drain(conn)
    assert sys.getrefcount(bad) == before


# ---- bytes after a protocol switch ------------------------------------------

@pytest.mark.parametrize("method,head", [
    (b"GET", b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n"),
    (b"CONNECT", b"HTTP/1.1 200 OK\r\n\r\n"),
])
@pytest.mark.parametrize("pad", [0, 3000])
def test_bytes_after_protocol_switch_are_kept(method, head, pad):
    tunnel = b"\x81\x05hello" + b"t" * pad
    conn = client_after(method)
    conn.receive_data(head + tunnel)
    events = drain(conn)
    assert [e[0] for e in events] == ["Response", "EndOfMessage", "NEED_DATA"]
    assert conn.trailing_data() == tunnel
    assert conn.trailing_data() == tunnel  # reading does not consume


def test_trailing_data_of_a_fresh_connection_is_empty():
    assert server().trailing_data() == b""
