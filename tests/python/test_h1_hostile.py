"""HTTP/1.0 peers: they know neither the chunked coding nor interim
responses, so framing or expectations that assume them cannot be trusted."""

import pytest

import vask

INVALID = "invalid field: a header/method/target/version/reason was malformed or contained CR/LF/control bytes"
TE = (b"Transfer-Encoding", b"chunked")
KEEP_ALIVE = (b"Connection", b"keep-alive")


def read_response(conn, wire):
    conn.receive_data(wire)
    events = []
    while True:
        event = conn.next_event()
        assert event is not vask.NEED_DATA, events
        events.append(event)
        if isinstance(event, vask.EndOfMessage):
            return events


@pytest.mark.parametrize("status_line, fields, closes", [
    (b"HTTP/1.1 200 OK", [KEEP_ALIVE, TE], False),
    (b"HTTP/1.0 200 OK", [KEEP_ALIVE, (b"Content-Length", b"3")], False),
    # The body is still read as chunked, but the connection is not reused.
    (b"HTTP/1.0 200 OK", [KEEP_ALIVE, TE], True),
    (b"HTTP/1.0 200 OK", [(b"transfer-encoding", b"gzip, chunked"), KEEP_ALIVE], True),
], ids=["1.1 chunked", "1.0 length", "1.0 chunked", "1.0 gzip then chunked"])
def test_chunked_response_from_an_http10_server_closes(status_line, fields, closes):
    conn = vask.H1Connection(vask.CLIENT)
    conn.send_request(b"GET", b"/", b"1.1", [(b"Host", b"a")])
    conn.end_message()
    chunked = any(name.lower() == b"transfer-encoding" for name, _ in fields)
    wire = status_line + b"\r\n" + b"".join(n + b": " + v + b"\r\n" for n, v in fields) + b"\r\n"
    wire += b"3\r\nabc\r\n0\r\n\r\n" if chunked else b"abc"
    events = read_response(conn, wire)
    assert b"".join(e.data for e in events if isinstance(e, vask.Data)) == b"abc"
    assert conn.should_close() is closes


@pytest.mark.parametrize("version", [b"1.0", b"HTTP/1.0"])
def test_chunked_http10_request_is_refused_and_leaves_nothing_behind(version):
    conn = vask.H1Connection(vask.CLIENT)
    with pytest.raises(vask.LocalProtocolError) as exc:
        conn.send_request(b"HEAD", b"/", version, [(b"Host", b"a"), TE])
    assert str(exc.value) == INVALID
    assert conn.data_to_send() == b""
    # The refused HEAD must not frame the response to the request that follows.
    conn.send_request(b"GET", b"/", version, [(b"Host", b"a"), (b"Content-Length", b"2")])
    conn.send_data(b"hi")
    conn.end_message()
    assert conn.data_to_send() == b"GET / HTTP/1.0\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi"
    events = read_response(conn, b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc")
    assert [type(e) for e in events] == [vask.Response, vask.Data, vask.EndOfMessage]


@pytest.mark.parametrize("version, expect", [(b"1.1", True), (b"1.0", False)])
def test_expect_continue_of_an_http10_client_is_ignored(version, expect):
    conn = vask.H1Connection(vask.SERVER)
    conn.receive_data(b"POST / HTTP/" + version + b"\r\nHost: a\r\nExpect: 100-continue\r\n"
                      b"Content-Length: 1\r\n\r\n")
    request = conn.next_event()
    assert request.expect_continue is expect
