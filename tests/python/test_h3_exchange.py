"""A vask HTTP/3 client and server exchanging requests and responses over
datagrams passed by hand: the handshake, bodies and trailers, flow-control
credit through consume_data, the server's first-datagram checks, event
back-pressure and the missing-SETTINGS rule."""

import types

import pytest

import vask
from h3_credentials import openssl_available, self_signed_certificate
from h3_pair import CLIENT_ADDRESS, Pair, kinds

pytestmark = pytest.mark.skipif(not openssl_available(), reason="the openssl tool makes the test certificates")

NO_DATAGRAM = "no datagram received yet: the HTTP/3 connection is not established"


def request(pair, method=b"GET", headers=((b"host", b"example.com"),), body=None, trailers=None):
    stream = pair.client.send_request(method, b"/index", b"ignored", list(headers))
    if body is not None:
        stream.send_data(body)
    stream.end_message(trailers)
    pair.settle()
    return stream


def test_first_client_datagram_is_one_padded_initial():
    pair = Pair()
    datagrams = pair.client.data_to_send()
    assert len(datagrams) == 1
    assert len(datagrams[0]) == 1200
    assert datagrams[0][0] & 0xF0 == 0xC0  # long header, Initial
    assert pair.client.data_to_send() == []


def test_get_and_response_with_body_and_trailers():
    pair = Pair().handshake()
    stream = request(pair)
    assert stream.stream_id == 0
    events = pair.server_events()
    assert kinds(events) == ["Settings", "Request", "EndOfMessage"]
    req = events[1]
    assert (req.method, req.target, req.stream_id) == (b"GET", b"/index", 0)
    assert req.headers == [(b"host", b"example.com")] and req.http_version == b"3"

    srv = pair.server.stream(0)
    srv.send_response(200, [(b"content-type", b"text/plain")])
    srv.send_data(b"hello ")
    srv.send_data(b"world")
    srv.end_message([(b"x-checksum", b"abc")])
    pair.settle()
    events = pair.client_events()
    assert kinds(events) == ["Settings", "Response", "Data", "Data", "EndOfMessage"]
    assert events[1].status_code == 200 and events[1].headers == [(b"content-type", b"text/plain")]
    assert b"".join(e.data for e in events[2:4]) == b"hello world"
    assert events[4].trailers == [(b"x-checksum", b"abc")]
    assert pair.client.peer_settings() == {"max_field_section_size": 65536, "qpack_max_table_capacity": 4096,
                                           "qpack_blocked_streams": 16}


def test_interim_response_before_the_final_one():
    pair = Pair().handshake()
    stream = pair.client.send_request(b"GET", b"/", b"", [(b"host", b"h")])
    # The head left at once; the window is the server's initial limit less
    # what the head used.
    assert stream.pending_bytes == 0 and 0 < stream.send_window < 262144
    stream.end_message()
    pair.settle()
    # Once everything was acknowledged the send half is gone.
    assert (stream.pending_bytes, stream.send_window) == (None, None)
    pair.server_events()
    srv = pair.server.stream(0)
    srv.send_informational(103, [(b"link", b"</style.css>; rel=preload")])
    srv.send_response(204, end_stream=True)
    pair.settle()
    events = pair.client_events()
    assert [(type(e).__name__, getattr(e, "status_code", None)) for e in events[1:]] == [
        ("Response", 103), ("Response", 204), ("EndOfMessage", None)]
    assert events[1].headers == [(b"link", b"</style.css>; rel=preload")]


def test_server_reset_reaches_the_client():
    pair = Pair().handshake()
    request(pair)
    pair.server_events()
    pair.server.stream(0).send_response(200)
    pair.server.stream(0).reset(0x10B)
    pair.settle()
    events = pair.client_events()
    assert kinds(events) == ["Settings", "Response", "RstStream"]
    assert (events[2].stream_id, events[2].error_code) == (0, 0x10B)


def test_request_body_and_a_second_request_on_the_next_stream():
    pair = Pair().handshake()
    request(pair, b"POST", [(b"host", b"h"), (b"content-length", b"4")], body=b"ping")
    second = request(pair)
    assert second.stream_id == 4
    events = pair.server_events()
    assert kinds(events) == ["Settings", "Request", "Data", "EndOfMessage", "Request", "EndOfMessage"]
    assert events[2].data == b"ping" and events[2].stream_id == 0
    assert events[4].stream_id == 4


def test_consume_data_limits():
    pair = Pair().handshake()
    request(pair, b"POST", body=b"12345")
    assert kinds(pair.server_events())[-2:] == ["Data", "EndOfMessage"]
    server = pair.server
    for stream_id, length in [(0, 6), (8, 1), (2, 0)]:
        with pytest.raises(ValueError, match="unknown stream or length exceeds its unconsumed DATA"):
            server.consume_data(stream_id, length)
    server.consume_data(0, 2)
    server.consume_data(0, 3)
    with pytest.raises(ValueError, match="unknown stream or length exceeds its unconsumed DATA"):
        server.consume_data(0, 1)


def test_response_body_beyond_the_stream_window_waits_for_consume_data():
    window = 4096
    pair = Pair(client_kwargs={"transport_params": {"initial_max_stream_data_bidi_local": window}}).handshake()
    request(pair)
    pair.server_events()
    body = bytes(range(256)) * 64  # 16 KiB against a 4 KiB window
    srv = pair.server.stream(0)
    srv.send_response(200)
    srv.send_data(body)
    srv.end_message()
    pair.settle()
    # Reading DATA gives no credit by itself: flushing both sides moves
    # nothing beyond the first window.
    first = b"".join(e.data for e in pair.client_events() if type(e) is vask.Data)
    assert 0 < len(first) <= window
    for side in (pair.client, pair.server, pair.client, pair.server):
        side.handle_timeout(pair.now)
        pair.settle()
    received = first + b"".join(e.data for e in pair.client_events() if type(e) is vask.Data)
    assert len(received) == len(first)
    credited = 0
    for _ in range(40):
        events = pair.client_events() if credited else []
        received += b"".join(e.data for e in events if type(e) is vask.Data)
        # Nothing beyond the credit the client gave back has arrived.
        assert len(received) <= credited + window
        if any(type(e) is vask.EndOfMessage for e in events):
            break
        assert srv.pending_bytes > 0 and srv.send_window == 0
        pair.client.consume_data(0, len(received) - credited)
        credited = len(received)
        # What the credit unblocks leaves with the receive that brought it.
        pair.settle()
    assert received == body


@pytest.mark.parametrize("upload", [True, False], ids=["upload", "download"])
def test_a_megabyte_crosses_with_no_command_after_a_receive(upload):
    big = {"initial_max_data": 4 << 20, "initial_max_stream_data_bidi_local": 2 << 20,
           "initial_max_stream_data_bidi_remote": 2 << 20}
    pair = Pair(client_kwargs={"transport_params": big}, server_kwargs={"transport_params": big}).handshake()
    body = bytes(range(256)) * 4096
    stream = pair.client.send_request(b"POST" if upload else b"GET", b"/", b"", [(b"host", b"h")])
    if upload:
        stream.send_data(body)
    stream.end_message()
    pair.settle()
    if not upload:
        srv = pair.server.stream(0)
        srv.send_response(200)
        srv.send_data(body)
        srv.end_message()
    # From here on only datagrams move: each receive sends what it unblocked.
    pair.settle(rounds=400)
    events = pair.server_events() if upload else pair.client_events()
    assert kinds(events[-1:]) == ["EndOfMessage"]
    assert b"".join(e.data for e in events if type(e) is vask.Data) == body


def test_server_first_datagram_checks_leave_it_usable():
    pair = Pair()
    server = pair.server
    refused = [
        (b"", "the first HTTP/3 datagram must be a long-header Initial"),
        (b"\x40" + bytes(30), "the first HTTP/3 datagram must be a long-header Initial"),
        (b"\xc0\x00\x00\x00\x01\x15" + bytes(3), "malformed QUIC Initial packet"),
        (b"\xc0\x00\x00\x00\x02\x08" + bytes(8) + b"\x00\x00\x10" + bytes(16), "malformed QUIC Initial packet"),
        (b"\xc0\x00\x00\x00\x01\x08" + bytes(8) + b"\x00\x00\x40\x40" + bytes(16), "malformed QUIC Initial packet"),
        # A version-1 Handshake packet is a long header but no Initial.
        (b"\xe0\x00\x00\x00\x01\x08" + bytes(8) + b"\x00" + b"\x10" + bytes(16), "the first HTTP/3 datagram must be a long-header Initial"),
    ]
    for datagram, text in refused:
        with pytest.raises(vask.RemoteProtocolError) as info:
            server.receive_datagram(datagram, pair.now)
        assert str(info.value) == text
        assert server._endpoint_ready() is False
        with pytest.raises(vask.LocalProtocolError, match=NO_DATAGRAM):
            server.shutdown(0)
    pair.handshake()
    assert server._endpoint_ready() is True
    assert server._endpoint_peer_address() == CLIENT_ADDRESS
    request(pair)
    assert kinds(pair.server_events()) == ["Settings", "Request", "EndOfMessage"]


def test_receive_datagram_arguments():
    pair = Pair()
    with pytest.raises(TypeError):
        pair.server.receive_datagram("text")
    with pytest.raises(TypeError):
        pair.server.receive_datagram(b"\xc0", 0, "address")
    # Any bytes-like object is read.
    first = pair.client.data_to_send()[0]
    pair.server.receive_datagram(memoryview(bytearray(first)), pair.now, None)
    assert pair.server._endpoint_ready() is True


def test_event_backpressure_refuses_datagrams_until_drained():
    pair = Pair().handshake()
    pair.upload_of_tiny_frames()
    held = []
    for _ in range(100):
        datagrams = pair.client.data_to_send()
        for n, d in enumerate(datagrams):
            try:
                pair.server.receive_datagram(d, pair.now, CLIENT_ADDRESS)
            except vask.LocalProtocolError as e:
                assert str(e) == "drain pending HTTP/3 events before receiving more data"
                held = datagrams[n:]
                break
        if held:
            break
        pair.to_client()
        pair.now += 1000
    assert held, "the server never refused a datagram"
    events = pair.server_events()
    assert len(events) >= 1024
    assert kinds(events[:2]) == ["Settings", "Request"]
    # The refused datagram changed nothing: it is taken now, and the body
    # arrives whole and in order.
    pair.to_server(held)
    pair.settle()
    events += pair.server_events()
    assert kinds(events[-1:]) == ["EndOfMessage"]
    data = [e.data for e in events if type(e) is vask.Data]
    assert b"".join(data) == bytes(i & 0xFF for i in range(1100))


@pytest.mark.parametrize("side", ["request", "response"])
def test_streams_that_overtake_the_peer_settings_wait_for_them(side):
    pair = Pair().handshake()
    stream = pair.client.send_request(b"GET", b"/index", b"", [(b"host", b"example.com")])
    stream.end_message()
    if side == "request":
        # The client's first flush carries its control stream first; handing
        # the request over first makes it arrive before SETTINGS.
        datagrams = pair.client.data_to_send()
        pair.to_server(list(reversed(datagrams)))
        pair.settle()
        assert kinds(pair.server_events()) == ["Settings", "Request"]
        return
    pair.settle()
    pair.server_events()
    srv = pair.server.stream(0)
    srv.send_response(200)  # opens the server's control stream in the same flush
    srv.end_message()
    datagrams = pair.server.data_to_send()
    pair.to_client(list(reversed(datagrams)))
    pair.settle()
    assert kinds(pair.client_events()) == ["Settings", "Response", "EndOfMessage"]
    assert not pair.client.is_closed() and not pair.server.is_closed()


@pytest.mark.parametrize("pin", ["other certificate", "raw key of another", "none"])
def test_client_refuses_a_server_it_does_not_pin(pin):
    pinned = {"other certificate": self_signed_certificate("other"), "raw key of another": b"\x04" + bytes(64),
              "none": None}[pin]
    pair = Pair(client_kwargs={"server_certificate": pinned})
    with pytest.raises(vask.RemoteProtocolError, match="^QUIC protocol violation$"):
        pair.settle()
    assert pair.client.is_closed()
    pair.to_server()
    info = pair.server.close_info()
    assert (info.error_code, info.reason, info.is_application) == (0xA, b"ProtocolViolation", False)


def test_send_request_refusals():
    pair = Pair().handshake()
    with pytest.raises(vask.LocalProtocolError, match="^conflicting host and :authority headers$"):
        pair.client.send_request(b"GET", b"/", b"", [(b"host", b"a"), (b":authority", b"b")])
    with pytest.raises(vask.LocalProtocolError, match="^invalid HTTP/3 send$"):
        pair.client.send_request(b"GET", b"/", b"", [])
    with pytest.raises(vask.LocalProtocolError, match="^invalid HTTP/3 send$"):
        pair.server.send_request(b"GET", b"/", b"", [(b"host", b"a")])


@pytest.mark.parametrize("action", [
    lambda s: s.send_response(103),
    lambda s: s.send_informational(103) or s.send_informational(103) or s.send_data(b"x"),
    lambda s: s.send_data(b"x"),
    lambda s: s.end_message(),
    lambda s: s.send_response(200) or s.end_message() or s.end_message(),
    lambda s: s.send_response(200, [(b"content-length", b"3")]) or s.send_data(b"ab") or s.end_message(),
    lambda s: s.send_response(200, [(b"content-length", b"3")]) or s.send_data(b"abcd"),
    lambda s: s.send_response(204, [(b"content-length", b"0")]),
])
def test_refused_stream_sends(action):
    pair = Pair().handshake()
    request(pair)
    pair.server_events()
    with pytest.raises(vask.RemoteProtocolError, match="^HTTP/3 protocol error$"):
        action(pair.server.stream(0))
    assert not pair.server.is_closed()


@pytest.mark.parametrize("action", [
    lambda s: s.send_response(200),
    lambda s: s.send_informational(103),
    lambda s: s.reset(),
], ids=["send_response", "send_informational", "reset"])
def test_a_stream_the_client_never_opened_is_refused(action):
    pair = Pair().handshake()
    request(pair)
    pair.server_events()
    pair.server.data_to_send()
    with pytest.raises(vask.RemoteProtocolError, match="^HTTP/3 protocol error$"):
        action(pair.server.stream(8))
    assert pair.server.data_to_send() == []
    # The client still has a healthy connection to answer on.
    pair.server.stream(0).send_response(200, end_stream=True)
    pair.settle()
    assert kinds(pair.client_events())[-2:] == ["Response", "EndOfMessage"]
    assert not pair.client.is_closed()


def test_reset_after_end_message_stops_the_response():
    pair = Pair().handshake()
    stream = pair.client.send_request(b"GET", b"/", b"", [(b"host", b"h")])
    stream.end_message()
    pair.settle()
    pair.server_events()
    srv = pair.server.stream(0)
    srv.send_response(200)
    srv.send_data(b"first")
    pair.settle()
    assert kinds(pair.client_events()) == ["Settings", "Response", "Data"]
    stream.reset()
    pair.settle()
    srv.send_data(b"more")
    srv.end_message()
    pair.settle()
    assert pair.client_events() == []
    assert not pair.client.is_closed() and not pair.server.is_closed()


def test_reset_cancels_a_request_both_ways():
    pair = Pair().handshake()
    stream = pair.client.send_request(b"POST", b"/", b"", [(b"host", b"h")])
    pair.to_server()
    pair.server_events()
    with pytest.raises(vask.RemoteProtocolError, match="^HTTP/3 protocol error$"):
        pair.client.stream(2).reset()
    with pytest.raises(ValueError, match="error code exceeds the 62-bit QUIC range"):
        stream.reset(2**62)
    stream.reset()
    pair.settle()
    events = pair.server_events()
    assert [(type(e).__name__, e.stream_id, e.error_code) for e in events] == [("RstStream", 0, 0x10C)]


@pytest.mark.parametrize("late", ["body", "reset"])
def test_request_continues_after_its_head_was_acknowledged(late):
    pair = Pair().handshake()
    stream = pair.client.send_request(b"POST", b"/", b"", [(b"host", b"h")])
    pair.settle()
    pair.server_events()
    if late == "body":
        stream.send_data(b"abc")
        stream.end_message()
        pair.settle()
        assert kinds(pair.server_events()) == ["Data", "EndOfMessage"]
    else:
        stream.reset()
        pair.settle()
        assert kinds(pair.server_events()) == ["RstStream"]


def test_flow_control_violation_closes_the_server():
    # A resuming client that remembers larger limits than the server now
    # grants overruns the stream window with 0-RTT data.
    remembered = bytes.fromhex("04 04 80 10 00 00 06 04 80 10 00 00 08 01 08 09 01 08 07 04 80 04 00 00")
    earlier = Pair().handshake()
    psk = earlier.server.send_session_ticket(b"fc-ticket", 3600, 0, b"n", b"", 1 << 20)
    earlier.settle()
    pair = Pair(client_kwargs={"resumption": types.SimpleNamespace(identity=b"fc-ticket", psk=psk),
                               "early_data": True, "remembered_transport_params": remembered,
                               "obfuscated_ticket_age": 2000},
                server_kwargs={"transport_params": {"initial_max_stream_data_bidi_remote": 1000}},
                now=earlier.now + 2_000_000)
    stream = pair.client.send_request(b"POST", b"/", b"", [(b"host", b"h")])
    stream.send_data(bytes(5000))
    errors = []
    for d in pair.client.data_to_send():
        try:
            pair.server.receive_datagram(d, pair.now, CLIENT_ADDRESS)
        except vask.RemoteProtocolError as e:
            errors.append(str(e))
    # The rest arrive in the closing period: no error of the peer's.
    assert errors == ["QUIC flow-control error"]
    assert pair.server.is_closed() and not pair.server.idle_timed_out()
    assert pair.events(pair.server)[1] is vask.CONNECTION_CLOSED
    pair.server.receive_datagram(b"\x40" + bytes(30), pair.now)
