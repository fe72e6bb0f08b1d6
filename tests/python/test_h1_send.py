"""The HTTP/1.1 send side of H1Connection: heads, bodies, trailers, the send
state machine and the keep-alive cycle, in both roles."""

import pytest

import vask

INVALID = "invalid field: a header/method/target/version/reason was malformed or contained CR/LF/control bytes"
NOT_ENDED = "a message is already in progress: end it before sending another head"
NO_BODY = "cannot send body data now: send a head first, or this message takes no body"
TOO_LONG = "sent more body than the declared Content-Length"
TOO_SHORT = "the message ended before the declared Content-Length was reached"
NO_TRAILERS = "trailers can only follow a chunked body"
NOT_IN_PROGRESS = "no message is in progress to end"
CYCLE = "cannot start the next cycle before the current message is complete"


def events(conn):
    out = []
    while True:
        ev = conn.next_event()
        if ev is vask.NEED_DATA or ev is vask.CONNECTION_CLOSED:
            return out
        out.append(ev)


def served(request=b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"):
    """A server that has read one whole request."""
    conn = vask.H1Connection(vask.SERVER)
    conn.receive_data(request)
    events(conn)
    return conn


def headers_of(ev):
    return [(bytes(n), bytes(v)) for n, v in ev.headers]


def run_steps(conn, steps):
    for step in steps:
        op, *args, error = step
        call = getattr(conn, op)
        if error is None:
            assert call(*args) is None
        else:
            with pytest.raises(vask.LocalProtocolError) as info:
                call(*args)
            assert str(info.value) == error


CL5 = [(b"Content-Length", b"5")]
TE = [(b"Transfer-Encoding", b"chunked")]

SERVER_CASES = [
    pytest.param(
        [("send_response", 200, CL5, None), ("send_data", b"ab", None), ("send_data", b"cdef", TOO_LONG),
         ("end_message", TOO_SHORT), ("send_data", b"cde", None), ("send_data", b"", None),
         ("end_message", [(b"X", b"1")], NO_TRAILERS), ("end_message", None)],
        b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde",
        id="content-length body",
    ),
    pytest.param(
        [("send_response", 200, TE, None), ("send_data", b"x" * 255, None), ("send_data", b"", None),
         ("send_response", 200, None, NOT_ENDED), ("send_informational", 100, NOT_ENDED),
         ("end_message", [(b"Content-Type", b"text/plain")], INVALID),
         ("end_message", [(b"X-Sum", b"1\r\nEvil: 1")], INVALID),
         ("end_message", [(b"X-Sum", b"1"), (b"Etag", b'"e"')], None)],
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nff\r\n" + b"x" * 255
        + b'\r\n0\r\nX-Sum: 1\r\nEtag: "e"\r\n\r\n',
        id="chunked body and trailers",
    ),
    pytest.param(
        [("send_data", b"x", NO_BODY), ("end_message", NOT_IN_PROGRESS), ("send_informational", 100, None),
         ("send_informational", 103, [(b"Link", b"</a>")], None), ("send_response", 204, None),
         ("send_data", b"x", NO_BODY), ("send_data", b"", NO_BODY), ("end_message", [], None),
         ("end_message", NOT_IN_PROGRESS)],
        b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
        b"HTTP/1.1 204 No Content\r\n\r\n",
        id="interim heads then a bodyless response",
    ),
    pytest.param(
        [("send_response", 204, TE, INVALID), ("send_response", 200, [(b"Content-Length", b"1, 1")], INVALID),
         ("send_response", 200, CL5 + CL5, INVALID), ("send_response", 200, [(b"Transfer-Encoding", b"gzip")], INVALID),
         ("send_response", 200, [(b"Bad Name", b"v")], INVALID), ("send_response", 200, [(b"X", b"a\nb")], INVALID),
         ("send_response", 200, [(b"X", b"a\rb")], INVALID), ("send_response", 200, [(b"X", b"a\x00b")], INVALID),
         ("send_response", 200, [(b"X\r\n", b"v")], INVALID), ("send_response", 200, CL5 + TE, INVALID),
         ("send_response", 600, INVALID), ("send_response", 99, INVALID),
         ("send_informational", 100, [(b"Content-Length", b"0")], INVALID),
         ("send_informational", 100, TE, INVALID),
         ("send_response", 304, [(b"Content-Length", b"10")], None), ("send_data", b"x", NO_BODY),
         ("end_message", None)],
        b"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
        id="refused heads write nothing",
    ),
    pytest.param(
        [("send_response", 200, [(b"Server", b"v")], None), ("send_data", b"x", NO_BODY), ("end_message", None)],
        b"HTTP/1.1 200 OK\r\nServer: v\r\nContent-Length: 0\r\n\r\n",
        id="response without framing says its body is empty",
    ),
    pytest.param(
        [("send_response", 299, [], None), ("end_message", None), ("send_response", 599, [], None),
         ("end_message", None), ("send_response", 101, [(b"Upgrade", b"h2c")], None), ("end_message", None)],
        b"HTTP/1.1 299 Success\r\nContent-Length: 0\r\n\r\nHTTP/1.1 599 Server Error\r\nContent-Length: 0\r\n\r\n"
        b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n",
        id="class reason phrases and 101",
    ),
]


@pytest.mark.parametrize("steps, wire", SERVER_CASES)
def test_server_send_states(steps, wire):
    conn = served()
    run_steps(conn, steps)
    assert conn.data_to_send() == wire
    assert conn.data_to_send() == b""


CLIENT_CASES = [
    pytest.param(
        [("send_request", b"POST", b"/u", b"1.1", CL5, None), ("send_request", b"GET", b"/", b"1.1", [], NOT_ENDED),
         ("send_data", b"hello", None), ("end_message", None), ("send_request", b"GET", b"/n", b"HTTP/1.1", [], None),
         ("send_data", b"x", NO_BODY), ("end_message", None)],
        b"POST /u HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /n HTTP/1.1\r\n\r\n",
        id="requests with and without body",
    ),
    pytest.param(
        [("send_request", b"PUT", b"/", b"1.1", TE, None), ("send_data", b"abc", None),
         ("end_message", [(b"X-Checksum", b"9")], None)],
        b"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Checksum: 9\r\n\r\n",
        id="chunked request",
    ),
    pytest.param(
        [("send_request", b"GET", b"/", b"2.0", [], INVALID), ("send_request", b"GET", b"/", b"HTTP/2.0", [], INVALID),
         ("send_request", b"GET", b"/", b"http/1.1", [], INVALID),
         ("send_request", b"GET", b"/ x", b"1.1", [], INVALID),
         ("send_request", b"GET", b"", b"1.1", [], INVALID), ("send_request", b"G T", b"/", b"1.1", [], INVALID),
         ("send_request", b"GET", b"/\r\nX: y", b"1.1", [], INVALID),
         ("send_request", b"GET", b"/", b"1.1\r\n", [], INVALID),
         ("send_request", b"GET", b"/", b"1.1", [(b"Host", b"a\r\n\r\nGET /smuggled HTTP/1.1")], INVALID),
         ("send_request", b"GET", b"/", b"1.1", [(b"", b"v")], INVALID),
         ("send_request", b"GET", b"/", b"1.1", [(b"X", b"\x7f")], INVALID),
         ("send_request", b"GET", b"*", b"HTTP/1.0", [], None), ("end_message", None)],
        b"GET * HTTP/1.0\r\n\r\n",
        id="refused request heads write nothing",
    ),
]


@pytest.mark.parametrize("steps, wire", CLIENT_CASES)
def test_client_send_states(steps, wire):
    conn = vask.H1Connection(vask.CLIENT)
    run_steps(conn, steps)
    assert conn.data_to_send() == wire


@pytest.mark.parametrize(
    "call, args, error, text",
    [
        ("send_response", (1000,), ValueError, "status code out of range"),
        ("send_response", (-1,), ValueError, "status code out of range"),
        ("send_informational", (99,), ValueError, "informational status code must be in 100..199"),
        ("send_informational", (200,), ValueError, "informational status code must be in 100..199"),
        ("send_informational", (-100,), ValueError, "informational status code must be in 100..199"),
        ("send_informational", (101,), ValueError,
         "101 Switching Protocols is a terminal upgrade response, not interim"),
        ("send_response", (200, "notalist"), TypeError, None),
        ("send_response", (200, [(b"a",)]), TypeError, "each header must be a (name, value) pair"),
        ("send_response", (200, 5), TypeError, "headers must be a sequence of (name, value) pairs"),
        ("send_response", (200, [("a", "b")]), TypeError, None),
        ("send_response", ("200",), TypeError, None),
        ("send_data", ("text",), TypeError, None),
        ("send_data", (bytearray(b"x"),), TypeError, None),
        ("end_message", (7,), TypeError, "headers must be a sequence of (name, value) pairs"),
    ],
)
def test_argument_errors_write_nothing(call, args, error, text):
    conn = served()
    with pytest.raises(error) as info:
        getattr(conn, call)(*args)
    if text is not None:
        assert str(info.value) == text
    assert conn.data_to_send() == b""


def test_close_decision_of_the_request_reaches_the_response():
    conn = served(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    assert conn.should_close() is True
    conn.send_response(200, [(b"Content-Length", b"2")])
    conn.send_data(b"ok")
    conn.end_message()
    assert conn.data_to_send() == b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
    assert conn.should_close() is True


@pytest.mark.parametrize(
    "request_head, fields, wire_fields, closes",
    [
        pytest.param(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n", [(b"Connection", b"keep-alive, Close")],
                     b"Connection: keep-alive, Close\r\nContent-Length: 0\r\n", True, id="own close token"),
        pytest.param(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", [(b"connection", b"keep-alive")],
                     b"connection: keep-alive\r\nConnection: close\r\nContent-Length: 0\r\n", True,
                     id="keep-alive kept and close added"),
        pytest.param(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", [(b"CONNECTION", b"close")],
                     b"CONNECTION: close\r\nContent-Length: 0\r\n", True, id="close not doubled"),
        pytest.param(b"GET / HTTP/1.0\r\n\r\n", [], b"Connection: close\r\n", True, id="old version closes"),
        pytest.param(b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", [(b"Content-Length", b"0")],
                     b"Content-Length: 0\r\n", False, id="old version kept alive"),
        pytest.param(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n", [(b"X-Connection", b"close")],
                     b"X-Connection: close\r\nContent-Length: 0\r\n", False, id="other field"),
    ],
)
def test_connection_close_fields(request_head, fields, wire_fields, closes):
    conn = served(request_head)
    conn.send_response(200, fields)
    conn.end_message()
    assert conn.data_to_send() == b"HTTP/1.1 200 OK\r\n" + wire_fields + b"\r\n"
    assert conn.should_close() is closes


@pytest.mark.parametrize("count", [15, 16, 17, 40])
@pytest.mark.parametrize("kind", [list, tuple, lambda items: [list(item) for item in items]])
def test_close_appended_after_a_full_field_array(count, kind):
    fields = kind((b"X-%d" % i, b"%d" % i) for i in range(count))
    conn = served(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    conn.send_response(200, fields)
    conn.end_message()
    lines = b"".join(b"X-%d: %d\r\n" % (i, i) for i in range(count))
    assert conn.data_to_send() == (
        b"HTTP/1.1 200 OK\r\n" + lines + b"Connection: close\r\nContent-Length: 0\r\n\r\n"
    )


@pytest.mark.parametrize(
    "request_head, status, fields, wire_fields, body_allowed",
    [
        pytest.param(b"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", 200, [(b"Content-Length", b"10")],
                     b"Content-Length: 10\r\n", False,
                     id="HEAD"),
        pytest.param(b"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", 200, [], b"", False, id="HEAD without framing"),
        pytest.param(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 304, [(b"Content-Length", b"10")],
                     b"Content-Length: 10\r\n", False,
                     id="304"),
        pytest.param(b"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", 200, [], b"", False, id="CONNECT tunnel"),
        pytest.param(b"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", 403, [], b"Content-Length: 0\r\n", False,
                     id="CONNECT refused"),
        pytest.param(b"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", 407, [(b"Content-Length", b"3")],
                     b"Content-Length: 3\r\n", True, id="CONNECT refused with body"),
        pytest.param(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 200, [(b"Content-Length", b"3")],
                     b"Content-Length: 3\r\n", True,
                     id="GET"),
    ],
)
def test_bodyless_responses(request_head, status, fields, wire_fields, body_allowed):
    conn = served(request_head)
    conn.send_response(status, fields)
    head = conn.data_to_send()
    assert head.split(b"\r\n", 1)[1] == wire_fields + b"\r\n"
    if body_allowed:
        conn.send_data(b"abc")
    else:
        with pytest.raises(vask.LocalProtocolError) as info:
            conn.send_data(b"abc")
        assert str(info.value) == NO_BODY
    conn.end_message()


def test_connect_tunnel_refuses_chunked():
    conn = served(b"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n")
    with pytest.raises(vask.LocalProtocolError) as info:
        conn.send_response(200, TE)
    assert str(info.value) == INVALID
    conn.send_response(502, TE)
    assert conn.data_to_send() == b"HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n"


@pytest.mark.parametrize(
    "request_head, fields, trailers, wire",
    [
        pytest.param(b"GET / HTTP/1.0\r\n\r\n", TE, [(b"X-Sum", b"9")],
                     b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world", id="chunked asked"),
        pytest.param(b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", [(b"Server", b"s")], None,
                     b"HTTP/1.1 200 OK\r\nServer: s\r\nConnection: close\r\n\r\nhello world",
                     id="no framing, keep-alive asked"),
    ],
)
def test_http_1_0_request_gets_a_close_delimited_body(request_head, fields, trailers, wire):
    conn = served(request_head)
    conn.send_response(200, fields)
    conn.send_data(b"hello ")
    conn.send_data(b"world")
    conn.end_message(trailers)
    assert conn.data_to_send() == wire
    assert conn.should_close() is True


def test_http_1_0_client_reads_a_close_delimited_body():
    client = vask.H1Connection(vask.CLIENT)
    server = vask.H1Connection(vask.SERVER)
    client.send_request(b"GET", b"/", b"1.0", [])
    client.end_message()
    (req,) = pump(client, server)
    assert req.http_version == b"1.0"
    server.send_response(200, TE)
    server.send_data(b"a" * 700)
    server.end_message([(b"X-Sum", b"9")])
    got = pump(server, client)
    client.receive_data(b"")
    got += events(client)
    assert summary(got) == [("resp", 200, b"OK", [(b"Connection", b"close")]), ("data", b"a" * 700), ("end", [])]
    assert client.should_close() is True and server.should_close() is True


@pytest.mark.parametrize(
    "version, fields, closes",
    [
        (b"1.1", [], False),
        (b"HTTP/1.1", [(b"Connection", b"close")], True),
        (b"1.0", [], True),
        (b"1.0", [(b"Connection", b"keep-alive")], False),
        (b"HTTP/1.0", [], False),
    ],
)
def test_sent_request_close_decision(version, fields, closes):
    conn = vask.H1Connection(vask.CLIENT)
    conn.send_request(b"GET", b"/", version, fields)
    assert conn.should_close() is closes


def pump(src, dst):
    data = src.data_to_send()
    if data:
        dst.receive_data(data)
    return events(dst)


def summary(evs):
    out = []
    for ev in evs:
        if isinstance(ev, vask.Request):
            out.append(("req", bytes(ev.method), bytes(ev.target), headers_of(ev)))
        elif isinstance(ev, vask.Response):
            out.append(("resp", ev.status_code, bytes(ev.reason), headers_of(ev)))
        elif isinstance(ev, vask.Data):
            if out and out[-1][0] == "data":
                out[-1] = ("data", out[-1][1] + bytes(ev.data))
            else:
                out.append(("data", bytes(ev.data)))
        elif isinstance(ev, vask.EndOfMessage):
            out.append(("end", [(bytes(n), bytes(v)) for n, v in ev.trailers]))
    return out


# Each exchange: the request (method, headers, body pieces, trailers) and the
# response (status, headers, body pieces, trailers), plus what the peer reads.
EXCHANGES = [
    (b"GET", [(b"Host", b"a")], [], None, 200, [], [], None,
     [("resp", 200, b"OK", [(b"Content-Length", b"0")]), ("end", [])]),
    (b"POST", [(b"Content-Length", b"4")], [b"ab", b"cd"], None, 201, [(b"Content-Length", b"3")], [b"new"], None,
     [("resp", 201, b"Created", [(b"Content-Length", b"3")]), ("data", b"new"), ("end", [])]),
    (b"PUT", TE, [b"x" * 1000, b"y"], [(b"X-Up", b"1")], 200, TE, [b"a", b"b" * 300], [(b"X-Down", b"2")],
     [("resp", 200, b"OK", TE), ("data", b"a" + b"b" * 300), ("end", [(b"X-Down", b"2")])]),
    (b"HEAD", [], [], None, 200, [(b"Content-Length", b"99")], [], None,
     [("resp", 200, b"OK", [(b"Content-Length", b"99")]), ("end", [])]),
    (b"GET", [], [], None, 204, [], [], None, [("resp", 204, b"No Content", []), ("end", [])]),
    (b"GET", [(b"If-None-Match", b'"e"')], [], None, 304, [(b"Content-Length", b"5")], [], None,
     [("resp", 304, b"Not Modified", [(b"Content-Length", b"5")]), ("end", [])]),
    (b"DELETE", [], [], None, 404, [(b"Content-Length", b"9")], [b"not found"], None,
     [("resp", 404, b"Not Found", [(b"Content-Length", b"9")]), ("data", b"not found"), ("end", [])]),
]


def test_keep_alive_exchanges_between_two_connections():
    client = vask.H1Connection(vask.CLIENT)
    server = vask.H1Connection(vask.SERVER)
    for method, req_fields, req_body, req_trailers, status, resp_fields, resp_body, resp_trailers, expect in EXCHANGES:
        req_fields = [(b"Host", b"a")] + [f for f in req_fields if f[0] != b"Host"]
        client.send_request(method, b"/p", b"1.1", req_fields)
        for piece in req_body:
            client.send_data(piece)
        client.end_message(req_trailers)
        got = summary(pump(client, server))
        assert got[0] == ("req", method, b"/p", req_fields)
        if req_body:
            assert got[1] == ("data", b"".join(req_body))
        assert server.should_close() is False

        server.send_response(status, resp_fields)
        for piece in resp_body:
            server.send_data(piece)
        server.end_message(resp_trailers)
        assert summary(pump(server, client)) == expect
        assert client.should_close() is False
        server.start_next_cycle()
        client.start_next_cycle()


def test_expect_continue_with_an_interim_response():
    client = vask.H1Connection(vask.CLIENT)
    server = vask.H1Connection(vask.SERVER)
    client.send_request(
        b"POST", b"/up", b"1.1", [(b"Host", b"a"), (b"Expect", b"100-continue"), (b"Content-Length", b"3")]
    )
    (req,) = pump(client, server)
    assert req.expect_continue is True and req.end_stream is False

    server.send_informational(100)
    assert server.data_to_send() == b"HTTP/1.1 100 Continue\r\n\r\n"
    client.receive_data(b"HTTP/1.1 100 Continue\r\n\r\n")
    (interim,) = events(client)
    assert interim.status_code == 100

    client.send_data(b"abc")
    client.end_message()
    assert summary(pump(client, server)) == [("data", b"abc"), ("end", [])]
    server.send_response(200, CL5)
    server.send_data(b"thank")
    server.end_message()
    assert summary(pump(server, client)) == [
        ("resp", 200, b"OK", CL5), ("data", b"thank"), ("end", [])
    ]


def test_start_next_cycle_waits_for_the_whole_request():
    conn = vask.H1Connection(vask.SERVER)
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nab")
    events(conn)
    with pytest.raises(vask.LocalProtocolError) as info:
        conn.start_next_cycle()
    assert str(info.value) == CYCLE
    conn.receive_data(b"cd" + b"GET /2 HTTP/1.1\r\nHost: a\r\n\r\nGET /3 HTTP/1.1\r\nHost: a\r\n\r\n")
    assert summary(events(conn))[-1] == ("end", [])
    conn.send_response(200, [])
    conn.end_message()
    conn.start_next_cycle()
    (second,) = events(conn)
    assert second.target == b"/2"
    conn.start_next_cycle()
    (third,) = events(conn)
    assert third.target == b"/3"
    assert conn.data_to_send() == b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"


def test_unended_response_carries_over_the_cycle():
    conn = served()
    conn.send_response(200, CL5)
    conn.start_next_cycle()
    conn.receive_data(b"GET /next HTTP/1.1\r\nHost: a\r\n\r\n")
    events(conn)
    with pytest.raises(vask.LocalProtocolError) as info:
        conn.send_response(200, [])
    assert str(info.value) == NOT_ENDED
    conn.send_data(b"12345")
    conn.end_message()
    conn.send_response(204)
    conn.end_message()


def test_start_next_cycle_clears_the_close_decision():
    conn = served(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    conn.send_response(200, [])
    conn.end_message()
    assert conn.should_close() is True
    conn.start_next_cycle()
    assert conn.should_close() is False


@pytest.mark.parametrize(
    "request_head, value",
    [
        (b"GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", b"websocket"),
        (b"GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, UPGRADE\r\nUpgrade: h2c\r\n\r\n", b"h2c"),
        (b"GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n", None),
        (b"GET / HTTP/1.1\r\nHost: a\r\n\r\n", None),
    ],
)
def test_upgrade(request_head, value):
    conn = served(request_head)
    assert conn.upgrade() == value
    if value is not None:
        conn.send_response(101, [(b"Connection", b"Upgrade"), (b"Upgrade", value)])
        conn.end_message()
        assert conn.data_to_send() == (
            b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " + value + b"\r\n\r\n"
        )
        conn.start_next_cycle()
        assert conn.upgrade() is None


@pytest.mark.parametrize(
    "status, fields, body",
    [
        (200, [], b""),
        (500, [(b"X", b"1")], b""),
        (200, CL5, b"hello"),
        (200, TE, b"chunky"),
    ],
)
def test_h11_client_reads_each_response_without_waiting_for_close(status, fields, body):
    h11 = pytest.importorskip("h11")
    server = served()
    server.send_response(status, fields)
    if body:
        server.send_data(body)
    server.end_message()
    peer = h11.Connection(h11.CLIENT)
    peer.send(h11.Request(method="GET", target="/", headers=[("Host", "a")]))
    peer.send(h11.EndOfMessage())
    peer.receive_data(server.data_to_send())
    got = []
    while True:
        ev = peer.next_event()
        if ev is h11.NEED_DATA:
            break
        got.append(ev)
        if isinstance(ev, h11.EndOfMessage):
            break
    assert isinstance(got[0], h11.Response) and got[0].status_code == status
    assert isinstance(got[-1], h11.EndOfMessage)
    assert b"".join(bytes(e.data) for e in got if isinstance(e, h11.Data)) == body
    assert peer.their_state is h11.DONE
