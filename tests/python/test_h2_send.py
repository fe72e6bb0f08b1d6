"""The HTTP/2 send side: the bytes of request and response heads, the field
rules, every send the peer would reject, flow-controlled bodies, trailers,
RST_STREAM, GOAWAY and the Stream handle."""

import hpack
import pytest
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, RstStreamFrame,
                              SettingsFrame, WindowUpdateFrame)

import vask

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
REJECTED = "invalid HTTP/2 send: a pseudo-header order, status, or stream id was rejected"
INVALID = "invalid field: a header name/value contained CR/LF/NUL or an uppercase byte"
CONFLICT = "conflicting host and :authority headers"


def frames(data):
    """The frames of one output (after the client preface, if any)."""
    if data.startswith(PREFACE):
        data = data[len(PREFACE):]
    out = []
    while data:
        frame, length = Frame.parse_frame_header(memoryview(data[:9]))
        frame.parse_body(memoryview(data[9:9 + length]))
        out.append(frame)
        data = data[9 + length:]
    return out


def header_blocks(fs):
    """(stream id, decoded fields, END_STREAM) per HEADERS(+CONTINUATION) block."""
    dec = hpack.Decoder()
    blocks, cur = [], None
    for f in fs:
        if isinstance(f, HeadersFrame):
            cur = [f.stream_id, bytearray(f.data), "END_STREAM" in f.flags]
        elif isinstance(f, ContinuationFrame):
            cur[1] += f.data
        else:
            continue
        if "END_HEADERS" in f.flags:
            blocks.append((cur[0], dec.decode(bytes(cur[1]), raw=True), cur[2]))
    return blocks


def drain(conn):
    evs = []
    while (ev := conn.next_event()) is not vask.NEED_DATA:
        evs.append(ev)
    return evs


def client_bytes(*requests, settings=None):
    """The client preface, SETTINGS and one HEADERS per (stream, fields, end_stream)."""
    enc = hpack.Encoder()
    sf = SettingsFrame(0)
    sf.settings = settings or {}
    out = PREFACE + sf.serialize()
    for sid, fields, end in requests:
        hf = HeadersFrame(sid)
        hf.data = enc.encode(fields)
        hf.flags.add("END_HEADERS")
        if end:
            hf.flags.add("END_STREAM")
        out += hf.serialize()
    return out


def get(path=b"/", method=b"GET"):
    return [(b":method", method), (b":scheme", b"http"), (b":authority", b"a"), (b":path", path)]


def server_with(*requests, settings=None):
    """A server that has read the given requests; its output is drained."""
    conn = vask.H2Connection(vask.SERVER)
    conn.receive_data(client_bytes(*requests, settings=settings))
    drain(conn)
    conn.data_to_send()
    return conn


def test_first_request_bytes_and_stream_ids():
    c = vask.H2Connection(vask.CLIENT)
    s1 = c.send_request(b"GET", b"/", b"1.1", [(b"host", b"a")])
    out = c.data_to_send()
    assert out.startswith(PREFACE)
    fs = frames(out)
    assert [type(f) for f in fs] == [SettingsFrame, HeadersFrame]
    assert "ACK" not in fs[0].flags
    assert fs[1].stream_id == 1 and fs[1].flags == {"END_HEADERS"}
    assert header_blocks(fs) == [(1, [(b":method", b"GET"), (b":scheme", b"https"), (b":authority", b"a"),
                                      (b":path", b"/")], False)]
    s3 = c.send_request(b"GET", b"/b", b"", [])
    assert (s1.stream_id, s3.stream_id) == (1, 3)
    assert not c.data_to_send().startswith(PREFACE)


@pytest.mark.parametrize("headers, authority, rest", [
    pytest.param([(b"host", b"a"), (b"x", b"1")], [(b":authority", b"a")], [(b"x", b"1")], id="host"),
    pytest.param([(b"Host", b"a"), (b":authority", b"a")], [(b":authority", b"a")], [], id="host and same :authority"),
    pytest.param([(b"x", b"1")], [], [(b"x", b"1")], id="no host: no :authority at all"),
])
def test_request_authority(headers, authority, rest):
    c = vask.H2Connection(vask.CLIENT)
    c.send_request(b"GET", b"/", b"", headers)
    [(_, fields, _)] = header_blocks(frames(c.data_to_send()))
    assert fields == [(b":method", b"GET"), (b":scheme", b"https"), *authority, (b":path", b"/"), *rest]


def test_conflicting_host_values():
    c = vask.H2Connection(vask.CLIENT)
    with pytest.raises(vask.LocalProtocolError, match="^" + CONFLICT + "$"):
        c.send_request(b"GET", b"/", b"", [(b"host", b"a"), (b":authority", b"b")])


@pytest.mark.parametrize("field, text", [
    pytest.param((b"x", b"a\tb"), INVALID, id="HTAB in a value"),
    pytest.param((b"x", b"a\r\nb: c"), INVALID, id="CRLF in a value"),
    pytest.param((b"x", b" a"), INVALID, id="leading space"),
    pytest.param((b"X-Up", b"a"), INVALID, id="upper-case name"),
    pytest.param((b"TE", b"trailers"), INVALID, id="upper-case TE"),
    pytest.param((b"a b", b"a"), INVALID, id="space in a name"),
    pytest.param((b":path", b"/x"), INVALID, id="pseudo-header from the caller"),
    pytest.param((b"te", b"gzip"), REJECTED, id="te other than trailers"),
    pytest.param((b"connection", b"close"), REJECTED, id="connection"),
    pytest.param((b"transfer-encoding", b"chunked"), REJECTED, id="transfer-encoding"),
    pytest.param((b"content-length", b"12x"), REJECTED, id="malformed content-length"),
])
def test_request_field_refused_and_nothing_written(field, text):
    c = vask.H2Connection(vask.CLIENT)
    c.initiate_connection()
    c.data_to_send()
    with pytest.raises(vask.LocalProtocolError) as info:
        c.send_request(b"GET", b"/", b"", [(b"host", b"a"), field])
    assert str(info.value) == text
    assert c.data_to_send() == b""


def test_te_trailers_and_high_bytes_are_sent():
    c = vask.H2Connection(vask.CLIENT)
    c.send_request(b"GET", b"/", b"", [(b"te", b"trailers"), (b"x", b"\xff\x80")])
    [(_, fields, _)] = header_blocks(frames(c.data_to_send()))
    assert fields[-2:] == [(b"te", b"trailers"), (b"x", b"\xff\x80")]


def test_large_header_block_uses_continuation():
    srv = server_with((1, get(), True))
    srv.stream(1).send_response(200, [(b"x", b"v" * 40000)], end_stream=True)
    fs = frames(srv.data_to_send())
    sizes = [len(f.data) for f in fs]
    assert [type(f) for f in fs] == [HeadersFrame, ContinuationFrame, ContinuationFrame]
    assert sizes[:2] == [16384, 16384] and 0 < sizes[2] <= 16384
    assert fs[0].flags == {"END_STREAM"} and fs[1].flags == set() and fs[2].flags == {"END_HEADERS"}
    [(_, fields, end)] = header_blocks(fs)
    assert fields == [(b":status", b"200"), (b"x", b"v" * 40000)] and end


def act(conn, op, *args, **kw):
    return getattr(conn.stream(1), op)(*args, **kw)


# Sends the peer would reject, each after a setup on a server that has read
# one request on stream 1 (GET with END_STREAM unless noted).
REFUSED = [
    ("second final response", [("send_response", 200)], ("send_response", 200)),
    ("final after bodyless final", [("send_response", 204, None, True)], ("send_response", 200)),
    ("interim after final", [("send_response", 200)], ("send_informational", 103)),
    ("END_STREAM on an interim head", [], ("send_response", 103, None, True)),
    ("101 on HTTP/2", [], ("send_response", 101)),
    ("status 700", [], ("send_response", 700)),
    ("DATA before the response head", [], ("send_data", b"x")),
    ("end before the response head", [], ("end_message",)),
    ("trailers before the response head", [], ("end_message", [(b"x", b"1")])),
    ("DATA after the stream ended", [("send_response", 200), ("end_message",)], ("send_data", b"x")),
    ("trailers after the stream ended", [("send_response", 200), ("end_message",)],
     ("end_message", [(b"x", b"1")])),
    ("response after we reset the stream", [("reset",)], ("send_response", 200)),
    ("DATA after we reset the stream", [("send_response", 200), ("reset",)], ("send_data", b"x")),
    ("trailers after we reset the stream", [("send_response", 200), ("reset",)],
     ("end_message", [(b"x", b"1")])),
    ("body on a 204", [("send_response", 204)], ("send_data", b"x")),
    ("body on a 304", [("send_response", 304)], ("send_data", b"x")),
    ("DATA beyond content-length", [("send_response", 200, [(b"content-length", b"3")]), ("send_data", b"ab")],
     ("send_data", b"cd")),
    ("end short of content-length", [("send_response", 200, [(b"content-length", b"3")]), ("send_data", b"ab")],
     ("end_message",)),
    ("END_STREAM head with content-length owed", [], ("send_response", 200, [(b"content-length", b"3")], True)),
    ("content-length trailer", [("send_response", 200)], ("end_message", [(b"content-length", b"0")])),
    ("second end_message with trailers", [("send_response", 200), ("end_message", [(b"x", b"1")])],
     ("end_message", [(b"x", b"2")])),
]


@pytest.mark.parametrize("setup, action", [pytest.param(s, a, id=n) for n, s, a in REFUSED])
def test_refused_sends(setup, action):
    srv = server_with((1, get(), True))
    for op, *args in setup:
        act(srv, op, *args)
    srv.data_to_send()
    with pytest.raises(vask.LocalProtocolError) as info:
        act(srv, *action)
    assert str(info.value) == REJECTED
    assert srv.data_to_send() == b""


def test_body_after_response_to_head_is_refused():
    srv = server_with((1, get(method=b"HEAD"), True))
    s = srv.stream(1)
    s.send_response(200, [(b"content-length", b"5")])
    with pytest.raises(vask.LocalProtocolError, match="^invalid HTTP/2 send"):
        s.send_data(b"hello")
    s.send_data(b"")
    s.end_message()  # the declared length is not owed on a HEAD response
    fs = frames(srv.data_to_send())
    assert isinstance(fs[-1], DataFrame) and fs[-1].data == b"" and "END_STREAM" in fs[-1].flags


def test_sends_on_a_stream_the_peer_reset():
    srv = server_with((1, get(), False))
    rst = RstStreamFrame(1)
    rst.error_code = 8
    srv.receive_data(rst.serialize())
    [ev] = drain(srv)
    assert isinstance(ev, vask.RstStream) and ev.stream_id == 1
    s = srv.stream(1)
    assert s.send_window is None and s.pending_bytes is None
    for call in (lambda: s.send_response(200), lambda: s.send_data(b"x"), lambda: s.end_message()):
        with pytest.raises(vask.LocalProtocolError, match="^invalid HTTP/2 send"):
            call()


@pytest.mark.parametrize("role, stream_id, allowed", [
    pytest.param(vask.SERVER, 1, True, id="server: the peer's stream"),
    pytest.param(vask.SERVER, 3, False, id="server: a stream the peer never opened"),
    pytest.param(vask.SERVER, 2, False, id="server: an even stream nobody opened"),
    pytest.param(vask.CLIENT, 1, True, id="client: its own stream"),
    pytest.param(vask.CLIENT, 5, False, id="client: a stream it never opened"),
    pytest.param(vask.CLIENT, 2, False, id="client: a server stream that never existed"),
])
def test_reset_needs_an_opened_stream(role, stream_id, allowed):
    if role == vask.SERVER:
        conn = server_with((1, get(), True))
    else:
        conn = vask.H2Connection(vask.CLIENT)
        conn.send_request(b"GET", b"/", b"", [])
        conn.data_to_send()
    s = conn.stream(stream_id)
    if allowed:
        s.reset()
        [f] = frames(conn.data_to_send())
        assert isinstance(f, RstStreamFrame) and (f.stream_id, f.error_code) == (stream_id, 8)
        s.reset(2)  # a forgotten stream may still be reset
        [f] = frames(conn.data_to_send())
        assert f.error_code == 2
        s.reset(None)  # None is the default code, as the signature shows
        [f] = frames(conn.data_to_send())
        assert f.error_code == 8
    else:
        with pytest.raises(vask.LocalProtocolError, match="^invalid HTTP/2 send"):
            s.reset()
        assert conn.data_to_send() == b""


@pytest.mark.parametrize("code", [2**32, 2**64, 2**64 + 8, -1, -(2**64) + 8])
def test_error_codes_out_of_range_are_refused_not_wrapped(code):
    srv = server_with((1, get(), True))
    with pytest.raises(ValueError, match="^error code out of range$"):
        srv.stream(1).reset(code)
    with pytest.raises(ValueError, match="^error code out of range$"):
        srv.close(code)
    assert srv.data_to_send() == b""
    with pytest.raises(TypeError):
        srv.stream(1).reset(8.0)


def test_responses_only_on_a_server():
    c = vask.H2Connection(vask.CLIENT)
    s = c.send_request(b"GET", b"/", b"", [])
    for call in (lambda: s.send_response(200), lambda: s.send_informational(103)):
        with pytest.raises(vask.LocalProtocolError, match="^invalid HTTP/2 send"):
            call()


def test_interim_then_final_response_with_trailers():
    srv = server_with((1, get(), True))
    s = srv.stream(1)
    s.send_informational(103, [(b"link", b"</a>")])
    s.send_response(200)
    s.send_data(b"hi")
    s.end_message([(b"x-sum", b"1")])
    fs = frames(srv.data_to_send())
    assert [type(f) for f in fs][-4:] == [HeadersFrame, HeadersFrame, DataFrame, HeadersFrame]
    blocks = header_blocks(fs)
    assert [b[1][0] for b in blocks[:2]] == [(b":status", b"103"), (b":status", b"200")]
    assert blocks[2] == (1, [(b"x-sum", b"1")], True)
    assert not any(b[2] for b in blocks[:2])
    assert srv.stream(1).send_window is None  # both sides ended: the stream is gone


@pytest.mark.parametrize("status, text", [(1000, "status code out of range"), (-1, "status code out of range")])
def test_send_response_status_range(status, text):
    srv = server_with((1, get(), True))
    with pytest.raises(ValueError, match="^" + text + "$"):
        srv.stream(1).send_response(status)


@pytest.mark.parametrize("status, text", [
    (99, "informational status code must be in 100..199"),
    (200, "informational status code must be in 100..199"),
    (101, "HTTP/2 and HTTP/3 have no 101 Switching Protocols"),
])
def test_send_informational_status(status, text):
    srv = server_with((1, get(), True))
    with pytest.raises(ValueError, match="^" + text + "$"):
        srv.stream(1).send_informational(status)


def window_update(stream_id, inc):
    f = WindowUpdateFrame(stream_id)
    f.window_increment = inc
    return f.serialize()


def test_body_larger_than_the_windows_waits_for_window_update():
    srv = server_with((1, get(), True))
    s = srv.stream(1)
    s.send_response(200)
    s.send_data(b"a" * 100000)
    s.end_message()
    fs = frames(srv.data_to_send())
    data = [f for f in fs if isinstance(f, DataFrame)]
    assert [len(f.data) for f in data] == [16384, 16384, 16384, 16383]
    assert s.pending_bytes == 100000 - 65535 and s.send_window == 0 and srv.send_window == 0
    assert srv.has_pending_send()
    srv.receive_data(window_update(1, 50000))
    [ev] = drain(srv)
    assert isinstance(ev, vask.WindowUpdate) and ev.stream_id == 1
    assert srv.data_to_send() == b""  # the connection window is still closed
    srv.receive_data(window_update(0, 40000))
    [ev] = drain(srv)
    assert isinstance(ev, vask.WindowUpdate) and ev.stream_id == 0
    fs = frames(srv.data_to_send())
    assert sum(len(f.data) for f in fs) == 100000 - 65535
    assert "END_STREAM" in fs[-1].flags
    assert not srv.has_pending_send()
    assert srv.send_window == 40000 - (100000 - 65535)


def test_settings_shrink_makes_stream_window_negative():
    srv = server_with((1, get(), True))
    s = srv.stream(1)
    s.send_response(200)
    s.send_data(b"a" * 1000)
    sf = SettingsFrame(0)
    sf.settings = {SettingsFrame.INITIAL_WINDOW_SIZE: 100}
    srv.receive_data(sf.serialize())
    drain(srv)
    assert s.send_window == 100 - 1000
    sf.settings = {SettingsFrame.INITIAL_WINDOW_SIZE: 2000}
    srv.receive_data(sf.serialize())
    drain(srv)
    assert s.send_window == 1000


def test_trailers_wait_behind_a_closed_window():
    srv = server_with((1, get(), True), settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0})
    s = srv.stream(1)
    s.send_response(200)
    s.send_data(b"0123456789")
    s.end_message([(b"x", b"1")])
    assert [type(f) for f in frames(srv.data_to_send())] == [HeadersFrame]
    assert srv.has_pending_send() and s.pending_bytes == 10
    srv.receive_data(window_update(1, 10))
    drain(srv)
    fs = frames(srv.data_to_send())
    assert [type(f) for f in fs] == [DataFrame, HeadersFrame]
    assert fs[0].data == b"0123456789" and "END_STREAM" not in fs[0].flags
    assert header_blocks(fs) == [(1, [(b"x", b"1")], True)]
    assert not srv.has_pending_send()


def test_close_goaway_frames():
    srv = vask.H2Connection(vask.SERVER)
    srv.close()
    fs = frames(srv.data_to_send())
    assert [type(f) for f in fs] == [SettingsFrame, GoAwayFrame]
    assert (fs[1].last_stream_id, fs[1].error_code) == (0, 0)
    srv.close(error_code=2, last_stream_id=0)
    [g] = frames(srv.data_to_send())
    assert (g.last_stream_id, g.error_code) == (0, 2)
    with pytest.raises(ValueError, match="^last_stream_id exceeds the 31-bit HTTP/2 limit$"):
        srv.close(0, 2**31)
    with pytest.raises(ValueError, match="^last_stream_id must be a non-negative integer$"):
        srv.close(0, -1)
    srv2 = server_with((1, get(), True), (3, get(), True))
    srv2.close(2, 7)
    [g] = frames(srv2.data_to_send())
    assert (g.last_stream_id, g.error_code) == (7, 2)
    srv2.close()
    [g] = frames(srv2.data_to_send())
    assert g.last_stream_id <= 7  # a later GOAWAY never names more streams


def test_initiate_connection_is_idempotent():
    c = vask.H2Connection(vask.CLIENT)
    c.initiate_connection()
    c.initiate_connection()
    out = c.data_to_send()
    assert out.startswith(PREFACE) and out.count(PREFACE) == 1
    assert [type(f) for f in frames(out)] == [SettingsFrame]
    c.send_request(b"GET", b"/", b"", [])
    assert [type(f) for f in frames(c.data_to_send())] == [HeadersFrame]


def test_stream_handles():
    srv = server_with((5, get(), True))
    s = srv.stream(5)
    assert repr(s) == "Stream(stream_id=5)" and s.stream_id == 5
    assert s.send_window == 65535 and s.pending_bytes == 0
    assert srv.stream(7).send_window is None
    for bad in (0, -1, 2**31):
        with pytest.raises(ValueError, match="^stream_id out of range for this connection$"):
            srv.stream(bad)
    with pytest.raises(TypeError):
        srv.stream("1")
    empty = vask.Stream()
    assert empty.stream_id == 0
    for call in (lambda: empty.send_data(b""), lambda: empty.reset(), lambda: empty.send_window,
                 lambda: empty.pending_bytes):
        with pytest.raises(RuntimeError, match="^connection is closed$"):
            call()


def test_handle_keeps_its_connection_alive():
    c = vask.H2Connection(vask.CLIENT)
    s = c.send_request(b"GET", b"/", b"", [])
    del c
    s.send_data(b"abc")
    s.end_message()
    assert s.pending_bytes is not None


def test_head_request_sent_marks_response_bodyless():
    c = vask.H2Connection(vask.CLIENT)
    s = c.send_request(b"HEAD", b"/", b"", [(b"host", b"a")])
    s.end_message()
    c.data_to_send()
    enc = hpack.Encoder()
    sf = SettingsFrame(0)
    hf = HeadersFrame(1)
    hf.data = enc.encode([(b":status", b"200"), (b"content-length", b"1")])
    hf.flags.add("END_HEADERS")
    df = DataFrame(1)
    df.data = b"x"
    df.flags.add("END_STREAM")
    c.receive_data(sf.serialize() + hf.serialize() + df.serialize())
    evs = drain(c)
    assert isinstance(evs[-1], vask.RstStream) and evs[-1].error_code == 1


CLIENT_SETTINGS = bytes.fromhex("00001e0400000000000003000000800006000100000001000010000005000040000002"
                                "00000000")
SERVER_SETTINGS = bytes.fromhex("00001e0400000000000003000000800006000100000001000010000005000040000008"
                                "00000001")


def test_golden_bytes_of_a_first_request_and_a_server_start():
    c = vask.H2Connection(vask.CLIENT)
    c.send_request(b"GET", b"/", b"", [(b"host", b"a"), (b"accept", b"*/*")])
    # Literals without indexing, names from the static table, no Huffman.
    headers = bytes.fromhex("000018010400000001" "02034745540605687474707301016104012f0f04032a2f2a")
    assert c.data_to_send() == PREFACE + CLIENT_SETTINGS + headers
    s = vask.H2Connection(vask.SERVER)
    s.initiate_connection()
    assert s.data_to_send() == SERVER_SETTINGS
    s.stream(1)  # a handle alone writes nothing
    assert s.data_to_send() == b""


def test_refused_request_burns_its_id_but_opens_no_stream():
    c = vask.H2Connection(vask.CLIENT)
    with pytest.raises(vask.LocalProtocolError):
        c.send_request(b"GET", b"/", b"", [(b"connection", b"close")])
    assert c.stream(1).send_window is None
    with pytest.raises(vask.LocalProtocolError, match="^invalid HTTP/2 send"):
        c.stream(1).reset()  # the peer never saw stream 1
    assert c.send_request(b"GET", b"/", b"", []).stream_id == 3
    assert [f.stream_id for f in frames(c.data_to_send()) if isinstance(f, HeadersFrame)] == [3]
