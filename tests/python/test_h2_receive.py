"""Received HTTP/2 frames built with hyperframe and hpack: the exact
exception text of each connection error, its stickiness, and the one GOAWAY
it writes."""

import hpack
import pytest
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PushPromiseFrame,
                              SettingsFrame, WindowUpdateFrame)

import vask

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS = SettingsFrame(0).serialize()


def frames(data):
    out = []
    while data:
        frame, length = Frame.parse_frame_header(memoryview(data[:9]))
        frame.parse_body(memoryview(data[9:9 + length]))
        out.append(frame)
        data = data[9 + length:]
    return out


def headers(sid, fields, flags=("END_HEADERS", "END_STREAM")):
    f = HeadersFrame(sid)
    f.data = hpack.Encoder().encode(fields)
    for flag in flags:
        f.flags.add(flag)
    return f.serialize()


def get(path=b"/"):
    return [(b":method", b"GET"), (b":scheme", b"http"), (b":authority", b"a"), (b":path", path)]


def window_update(sid, inc):
    f = WindowUpdateFrame(sid)
    f.window_increment = inc
    return f.serialize()


def continuations(count):
    h = HeadersFrame(1)
    h.data = hpack.Encoder().encode(get())
    out = h.serialize()
    for i in range(count):
        c = ContinuationFrame(1)
        c.data = b""
        out += c.serialize()
    return out


def push_promise():
    f = PushPromiseFrame(1)
    f.promised_stream_id = 2
    f.data = b""
    f.flags.add("END_HEADERS")
    return f.serialize()


def data_frame(sid, payload):
    f = DataFrame(sid)
    f.data = payload
    return f.serialize()


# (client bytes after the preface and SETTINGS, text, GOAWAY code, last stream id)
CONNECTION_ERRORS = [
    pytest.param(None, "HTTP/2 protocol error", 0x1, 0, id="bad preface"),
    pytest.param(b"\x00\x40\x01\x00\x00\x00\x00\x00\x00", "HTTP/2 frame size error", 0x6, 0,
                 id="frame of 16385 bytes, header only"),
    pytest.param(headers(1, get()) + b"\x00\x00\x01\x01\x05\x00\x00\x00\x03\xbf", "HPACK compression error", 0x9, 3,
                 id="index beyond the tables"),
    pytest.param(window_update(0, 2**31 - 1), "HTTP/2 flow-control error", 0x3, 0, id="connection window overflow"),
    pytest.param(continuations(17), "HTTP/2 flood detected (enhance your calm)", 0xb, 1, id="17 CONTINUATIONs"),
    pytest.param(push_promise(), "HTTP/2 protocol error", 0x1, 0, id="PUSH_PROMISE from a client"),
    pytest.param(data_frame(5, b"x"), "HTTP/2 protocol error", 0x1, 0, id="DATA on an idle stream"),
    pytest.param(headers(1, get()) + headers(1, get()), "HTTP/2 protocol error", 0x1, 1,
                 id="HEADERS on a half-closed stream"),
]


@pytest.mark.parametrize("payload, text, code, last", CONNECTION_ERRORS)
def test_connection_error_is_sticky_with_one_goaway(payload, text, code, last):
    srv = vask.H2Connection(vask.SERVER)
    if payload is None:
        srv.receive_data(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\r")
    else:
        srv.receive_data(PREFACE + SETTINGS + payload)
    with pytest.raises(vask.RemoteProtocolError) as info:
        while srv.next_event() is not vask.NEED_DATA:
            pass
    assert str(info.value) == text
    for call in (srv.next_event, lambda: srv.receive_data(b"more"), srv.next_event):
        with pytest.raises(vask.RemoteProtocolError) as again:
            call()
        assert str(again.value) == text
    goaways = [f for f in frames(srv.data_to_send()) if isinstance(f, GoAwayFrame)]
    assert [(g.error_code, g.last_stream_id) for g in goaways] == [(code, last)]
    with pytest.raises(vask.RemoteProtocolError):
        srv.next_event()
    assert srv.data_to_send() == b""


def test_receive_buffer_limit_fails_in_receive_data():
    srv = vask.H2Connection(vask.SERVER)
    srv.receive_data(PREFACE)
    srv.receive_data(b"\x00" * (8 * 1024 * 1024 - len(PREFACE)))
    with pytest.raises(vask.RemoteProtocolError, match="^message exceeded configured size limit$"):
        srv.receive_data(b"\x00")
    with pytest.raises(vask.RemoteProtocolError, match="^message exceeded configured size limit$"):
        srv.next_event()
    [g] = [f for f in frames(srv.data_to_send()) if isinstance(f, GoAwayFrame)]
    assert g.error_code == 0xb


def test_preface_byte_by_byte_and_automatic_replies():
    srv = vask.H2Connection(vask.SERVER)
    for b in PREFACE:
        srv.receive_data(bytes([b]))
        assert srv.next_event() is vask.NEED_DATA
    out = srv.data_to_send()
    assert [type(f) for f in frames(out)] == [SettingsFrame]  # server SETTINGS leave with the first call
    srv.receive_data(SETTINGS + b"\x00\x00\x08\x06\x00\x00\x00\x00\x00" + b"12345678")
    settings, ping = srv.next_event(), srv.next_event()
    assert isinstance(settings, vask.Settings) and isinstance(ping, vask.Ping)
    assert ping.data == b"12345678" and not ping.ack
    replies = frames(srv.data_to_send())
    assert [(type(f).__name__, sorted(f.flags)) for f in replies] == [("SettingsFrame", ["ACK"]),
                                                                       ("PingFrame", ["ACK"])]
    assert replies[1].opaque_data == b"12345678"


def test_receive_credit_returns_window_updates_at_the_threshold():
    srv = vask.H2Connection(vask.SERVER)
    srv.receive_data(PREFACE + SETTINGS + headers(1, get(), flags=("END_HEADERS",)))
    while srv.next_event() is not vask.NEED_DATA:
        pass
    srv.data_to_send()
    srv.receive_data(data_frame(1, b"x" * 16383) + data_frame(1, b"x" * 16383))
    assert [len(srv.next_event().data) for _ in range(2)] == [16383, 16383]
    assert srv.data_to_send() == b""  # 32766 owed: nothing yet
    srv.receive_data(data_frame(1, b"x"))
    srv.next_event()
    ups = frames(srv.data_to_send())
    assert sorted((f.stream_id, f.window_increment) for f in ups) == [(0, 32767), (1, 32767)]
