"""A client that sends its next request before reading the previous
response still frames each response by the method of its own request."""

import pytest

import vask

BODY_RESPONSE = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
HEAD_RESPONSE = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
CONNECT_RESPONSE = b"HTTP/1.1 200 Connection Established\r\n\r\n"


def send(conn, method, target=b"/"):
    conn.send_request(method, target, b"1.1", [(b"Host", b"example")])
    conn.end_message()


def read_cycle(conn):
    """Events of one response, up to its EndOfMessage."""
    events = []
    while True:
        event = conn.next_event()
        assert event is not vask.NEED_DATA, events
        events.append(event)
        if isinstance(event, vask.EndOfMessage):
            return events


@pytest.mark.parametrize("methods, wire, bodies", [
    ((b"GET", b"HEAD"), BODY_RESPONSE + HEAD_RESPONSE, [b"hello", b""]),
    ((b"HEAD", b"GET"), HEAD_RESPONSE + BODY_RESPONSE, [b"", b"hello"]),
    ((b"HEAD", b"HEAD", b"GET"), HEAD_RESPONSE * 2 + BODY_RESPONSE, [b"", b"", b"hello"]),
    ((b"get", b"GET"), BODY_RESPONSE * 2, [b"hello", b"hello"]),
])
def test_each_response_is_framed_by_its_own_request(methods, wire, bodies):
    conn = vask.H1Connection(vask.CLIENT)
    for m in methods:
        send(conn, m)
    conn.data_to_send()
    conn.receive_data(wire)
    got = []
    for _ in methods:
        events = read_cycle(conn)
        assert isinstance(events[0], vask.Response) and events[0].status_code == 200
        got.append(b"".join(e.data for e in events if isinstance(e, vask.Data)))
        conn.start_next_cycle()
    assert got == bodies
    assert conn.next_event() is vask.NEED_DATA


def test_interim_response_does_not_consume_the_pending_method():
    conn = vask.H1Connection(vask.CLIENT)
    send(conn, b"HEAD")
    send(conn, b"GET")
    conn.receive_data(b"HTTP/1.1 100 Continue\r\n\r\n" + HEAD_RESPONSE + BODY_RESPONSE)
    first = read_cycle(conn)
    assert [type(e) for e in first] == [vask.Response, vask.Response, vask.EndOfMessage]
    conn.start_next_cycle()
    second = read_cycle(conn)
    assert second[1].data == b"hello"


def test_a_response_to_connect_sent_earlier_switches_protocols():
    conn = vask.H1Connection(vask.CLIENT)
    send(conn, b"CONNECT", b"example:443")
    conn.receive_data(CONNECT_RESPONSE + b"\x16\x03\x01tunnel")
    response = conn.next_event()
    assert response.status_code == 200
    assert isinstance(conn.next_event(), vask.EndOfMessage)
    assert conn.trailing_data() == b"\x16\x03\x01tunnel"


def test_a_refused_request_head_leaves_no_pending_method():
    conn = vask.H1Connection(vask.CLIENT)
    with pytest.raises(vask.LocalProtocolError):
        conn.send_request(b"HEAD", b"/", b"2.0", [])
    send(conn, b"GET")
    conn.receive_data(BODY_RESPONSE)
    events = read_cycle(conn)
    assert events[1].data == b"hello"
