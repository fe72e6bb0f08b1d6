"""HTTP/2 under hostile peers and careless callers: frames built with
hyperframe and hpack, python-h2 as an independent receiver, and the
send-side refusals that keep vask from writing what a peer rejects."""

import hpack
import pytest
import h2.config
import h2.connection
import h2.events
from hyperframe.frame import DataFrame, Frame, HeadersFrame, SettingsFrame

import vask

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frames(data):
    out = []
    while data:
        frame, length = Frame.parse_frame_header(memoryview(data[:9]))
        frame.parse_body(memoryview(data[9:9 + length]))
        out.append(frame)
        data = data[9 + length:]
    return out


def events(conn):
    out = []
    while True:
        ev = conn.next_event()
        if ev is vask.NEED_DATA:
            return out
        out.append(ev)


def headers_frame(sid, fields, flags=("END_HEADERS", "END_STREAM"), encoder=None):
    f = HeadersFrame(sid)
    f.data = (encoder or hpack.Encoder()).encode(fields)
    for flag in flags:
        f.flags.add(flag)
    return f.serialize()


def started_server():
    conn = vask.Connection(vask.SERVER, vask.HTTP2)
    conn.receive_data(PREFACE + SettingsFrame(0).serialize())
    assert [type(e) for e in events(conn)] == [vask.Settings]
    conn.data_to_send()
    return conn


def get(*extra):
    return [(b":method", b"GET"), (b":scheme", b"https"), (b":authority", b"a"), (b":path", b"/"), *extra]


# (method, target): request lines that a receiver rejects as malformed.
MALFORMED_REQUEST_LINES = [
    pytest.param(b"GET", b"", id="empty :path"),
    pytest.param(b"", b"/", id="empty :method"),
    pytest.param(b"G T", b"/", id="space in :method"),
    pytest.param(b"GET\x80", b"/", id="high byte in :method"),
    pytest.param(b"G(T", b"/", id="separator in :method"),
]


@pytest.mark.parametrize("method,target", MALFORMED_REQUEST_LINES)
def test_request_a_receiver_rejects_is_refused_and_writes_no_head(method, target):
    client = vask.Connection(vask.CLIENT, vask.HTTP2)
    client.initiate_connection()
    client.data_to_send()
    with pytest.raises(vask.LocalProtocolError, match="invalid HTTP/2 send"):
        client.send_request(method, target, b"2", [(b"host", b"a")])
    assert client.data_to_send() == b""
    # The next request still goes out, as a well-formed one.
    stream = client.send_request(b"GET", b"/", b"2", [(b"host", b"a")])
    stream.end_message()
    peer = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    peer.initiate_connection()
    received = peer.receive_data(PREFACE + SettingsFrame(0).serialize() + client.data_to_send())
    requests = [e for e in received if isinstance(e, h2.events.RequestReceived)]
    assert [r.stream_id for r in requests] == [stream.stream_id]


# (te value, accepted): the TE token "trailers" is matched without regard
# to case, as vask's own sender and other peers do.
TE_VALUES = [
    pytest.param(b"trailers", True, id="trailers"),
    pytest.param(b"TRAILERS", True, id="upper case"),
    pytest.param(b"Trailers", True, id="mixed case"),
    pytest.param(b"gzip", False, id="gzip"),
    pytest.param(b"trailers, gzip", False, id="list with gzip"),
    pytest.param(b"trailersx", False, id="longer token"),
]


@pytest.mark.parametrize("value,accepted", TE_VALUES)
def test_received_te_value(value, accepted):
    server = started_server()
    server.receive_data(headers_frame(1, get((b"te", value))))
    evs = events(server)
    if accepted:
        assert [type(e) for e in evs] == [vask.Request]
        assert (b"te", value) in list(evs[0].headers)
    else:
        assert [(type(e), e.error_code) for e in evs] == [(vask.RstStream, 0x1)]


def test_te_value_sent_by_vask_is_accepted_by_vask():
    client = vask.Connection(vask.CLIENT, vask.HTTP2)
    server = vask.Connection(vask.SERVER, vask.HTTP2)
    stream = client.send_request(b"GET", b"/", b"2", [(b"host", b"a"), (b"te", b"Trailers")])
    stream.end_message()
    server.receive_data(client.data_to_send())
    kinds = [type(e) for e in events(server)]
    assert kinds == [vask.Settings, vask.Request, vask.EndOfMessage]


def data_frame(sid, payload, end_stream=False):
    f = DataFrame(sid)
    f.data = payload
    if end_stream:
        f.flags.add("END_STREAM")
    return f.serialize()


def summary(evs):
    out = []
    for e in evs:
        if isinstance(e, vask.Data):
            out.append(("data", e.data))
        elif isinstance(e, vask.RstStream):
            out.append(("rst", e.error_code))
        else:
            out.append(type(e).__name__)
    return out


# (declared content-length, DATA payloads (the last one ends the stream
# when the flag says so), end with END_STREAM, events after the head):
# body bytes beyond the declared length never reach the application.
CONTENT_LENGTH_CASES = [
    pytest.param(b"3", [b"abc"], True, [("data", b"abc"), "EndOfMessage"], id="exact"),
    pytest.param(b"3", [b"ab"], True, [("data", b"ab"), ("rst", 0x1)], id="short at END_STREAM"),
    pytest.param(b"3", [b"abcd"], False, [("rst", 0x1)], id="one frame past the length"),
    pytest.param(b"3", [b"ab", b"cd", b"ef"], False, [("data", b"ab"), ("rst", 0x1)],
                 id="second frame crosses the length"),
    pytest.param(b"0", [b"x"], True, [("rst", 0x1)], id="body on content-length 0"),
    pytest.param(b"3", [b"abc", b""], True, [("data", b"abc"), "EndOfMessage"], id="empty last frame"),
]


@pytest.mark.parametrize("length,pieces,end,expected", CONTENT_LENGTH_CASES)
def test_request_body_against_content_length(length, pieces, end, expected):
    server = started_server()
    head = get((b"content-length", length))
    head[0] = (b":method", b"POST")
    wire = headers_frame(1, head, flags=("END_HEADERS",))
    for i, piece in enumerate(pieces):
        wire += data_frame(1, piece, end and i == len(pieces) - 1)
    server.receive_data(wire)
    evs = events(server)
    assert type(evs[0]) is vask.Request
    # A stream closed for its length takes no more body: later frames on
    # it are reported as frames on a closed stream.
    rest = summary(evs[1:])
    assert rest[:len(expected)] == expected
    assert all(item == ("rst", 0x5) for item in rest[len(expected):])


def test_response_body_past_content_length_is_a_stream_error():
    client = vask.Connection(vask.CLIENT, vask.HTTP2)
    stream = client.send_request(b"GET", b"/", b"2", [(b"host", b"a")])
    stream.end_message()
    client.data_to_send()
    wire = SettingsFrame(0).serialize()
    wire += headers_frame(1, [(b":status", b"200"), (b"content-length", b"2")], flags=("END_HEADERS",))
    wire += data_frame(1, b"abc", True)
    client.receive_data(wire)
    assert summary(events(client)) == ["Settings", "Response", ("rst", 0x1)]
    assert stream.send_window is None


# (close() arguments, streams the client opens afterwards, streams that
# still reach the application): a GOAWAY promises the client that streams
# above its last stream ID are not processed, so they are refused.
AFTER_GOAWAY = [
    pytest.param({}, [3, 5], [], id="default names the last stream seen"),
    pytest.param({"last_stream_id": 5}, [3, 5, 7], [3, 5], id="explicit last stream"),
    pytest.param({"last_stream_id": 2**31 - 1}, [3, 5], [3, 5], id="first phase of a graceful shutdown"),
]


@pytest.mark.parametrize("close_args,opened,served", AFTER_GOAWAY)
def test_streams_above_the_goaway_last_stream_are_refused(close_args, opened, served):
    server = started_server()
    encoder = hpack.Encoder()
    server.receive_data(headers_frame(1, get(), encoder=encoder))
    assert [type(e) for e in events(server)] == [vask.Request]
    server.close(**close_args)
    server.data_to_send()
    server.receive_data(b"".join(headers_frame(sid, get(), encoder=encoder) for sid in opened))
    evs = events(server)
    assert [e.stream_id for e in evs if isinstance(e, vask.Request)] == served
    refused = [e.stream_id for e in evs if isinstance(e, vask.RstStream) and e.error_code == 0x7]
    assert refused == [sid for sid in opened if sid not in served]
