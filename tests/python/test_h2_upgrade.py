"""The cleartext upgrade: a request that starts on an H1Connection and is
answered on an H2Connection as stream 1, against python-h2 as the client,
and the refusals of initiate_upgrade_connection."""

import base64
import struct

import h2.config
import h2.connection
import h2.events
import pytest
from hyperframe.frame import SettingsFrame

import vask

NOT_B64 = "settings_header is not valid base64url"
TOO_LARGE = "settings_header is too large"
BAD_SETTINGS = "the HTTP2-Settings header is not a valid SETTINGS payload"
BAD_REQUEST = "the upgrade request is not a valid HTTP/2 request (forbidden header or bad pseudo-header)"
STARTED = "the connection has already started; initiate the upgrade before feeding any bytes"


def drain(conn):
    evs = []
    while (ev := conn.next_event()) is not vask.NEED_DATA:
        evs.append(ev)
    return evs


def settings_b64(*pairs):
    raw = b"".join(struct.pack(">HI", k, v) for k, v in pairs)
    return base64.urlsafe_b64encode(raw).rstrip(b"=")


def test_upgrade_from_h1_request_to_h2_response():
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))
    settings = client.initiate_upgrade_connection()
    request = (b"GET /up?q=1 HTTP/1.1\r\nHost: example\r\nConnection: Upgrade, HTTP2-Settings\r\n"
               b"Upgrade: h2c\r\nHTTP2-Settings: " + settings + b"\r\n\r\n")
    h1 = vask.H1Connection(vask.SERVER)
    h1.receive_data(request + client.data_to_send())  # the preface follows at once
    req = h1.next_event()
    assert isinstance(req, vask.Request) and h1.upgrade() == b"h2c"
    h1.send_response(101, [(b"Connection", b"Upgrade"), (b"Upgrade", b"h2c")])
    switching = h1.data_to_send()
    assert switching.startswith(b"HTTP/1.1 101 ")
    carried = h1.trailing_data()

    fields = [(bytes(n).lower(), bytes(v)) for n, v in req.headers
              if bytes(n).lower() not in (b"connection", b"upgrade", b"http2-settings")]
    h2c = vask.H2Connection(vask.SERVER)
    stream = h2c.initiate_upgrade_connection(req.method, req.target, fields, dict(req.headers)[b"HTTP2-Settings"])
    assert stream.stream_id == 1
    h2c.receive_data(carried)
    evs = drain(h2c)
    assert isinstance(evs[0], vask.Request)
    assert (evs[0].stream_id, evs[0].method, evs[0].target, evs[0].path, evs[0].query) == (
        1, b"GET", b"/up?q=1", b"/up", b"q=1")
    assert evs[0].end_stream and evs[0].headers[-1] == (b"host", b"example")
    assert [type(e) for e in evs[1:]] == [vask.Settings]
    stream.send_response(200, [(b"content-length", b"5")])
    stream.send_data(b"hello")
    stream.end_message()
    got = client.receive_data(h2c.data_to_send())
    resp = [e for e in got if isinstance(e, h2.events.ResponseReceived)]
    data = [e for e in got if isinstance(e, h2.events.DataReceived)]
    assert resp[0].stream_id == 1 and dict(resp[0].headers)[b":status"] == b"200"
    assert b"".join(d.data for d in data) == b"hello"
    assert any(isinstance(e, h2.events.StreamEnded) for e in got)
    # The upgraded connection goes on with new streams.
    client.send_headers(3, [(b":method", b"GET"), (b":scheme", b"http"), (b":authority", b"example"),
                            (b":path", b"/2")], end_stream=True)
    h2c.receive_data(client.data_to_send())
    assert [e.stream_id for e in drain(h2c) if isinstance(e, vask.Request)] == [3]


def test_upgrade_settings_reach_the_peer_settings():
    h2c = vask.H2Connection(vask.SERVER)
    header = settings_b64((SettingsFrame.MAX_CONCURRENT_STREAMS, 100), (SettingsFrame.INITIAL_WINDOW_SIZE, 1000))
    assert len(header) == 16
    s = h2c.initiate_upgrade_connection(b"GET", b"/", [(b"host", b"a")], header)
    assert h2c.data_to_send() == b""  # the server SETTINGS leave with the next call
    [req] = drain(h2c)
    assert req.end_stream and req.stream_id == 1
    out = h2c.data_to_send()
    assert out[3] == 0x4 and out[4] == 0  # SETTINGS, no ACK
    assert s.send_window == 1000
    s.send_response(200)
    s.send_data(b"x" * 1500)
    assert s.pending_bytes == 500


def test_upgrade_head_request_response_is_bodyless():
    h2c = vask.H2Connection(vask.SERVER)
    s = h2c.initiate_upgrade_connection(b"HEAD", b"/", [(b"host", b"a")])
    drain(h2c)
    s.send_response(200, [(b"content-length", b"10")])
    with pytest.raises(vask.LocalProtocolError):
        s.send_data(b"x")


@pytest.mark.parametrize("args, exc, text", [
    pytest.param((b"GET", b"/", [], b"AAAAA"), ValueError, NOT_B64, id="length 1 mod 4"),
    pytest.param((b"GET", b"/", [], b"A" * 344), ValueError, TOO_LARGE, id="258 decoded bytes"),
    pytest.param((b"GET", b"/", [], b"AAMAAABk=="), ValueError, NOT_B64, id="padding"),
    pytest.param((b"GET", b"/", [], b"AAMAAABk+A"), ValueError, NOT_B64, id="standard alphabet"),
    pytest.param((b"GET", b"/", [], b"AAMAAABkAB"), ValueError, NOT_B64, id="leftover bits"),
    pytest.param((b"GET", b"/", [], settings_b64((2, 2))), vask.LocalProtocolError, BAD_SETTINGS,
                 id="ENABLE_PUSH 2"),
    pytest.param((b"GET", b"/", [], b"AAMAAA"), vask.LocalProtocolError, BAD_SETTINGS, id="4-byte payload"),
    pytest.param((b"GET", b"/", [(b"host", b"a"), (b"connection", b"x")]), vask.LocalProtocolError, BAD_REQUEST,
                 id="connection field"),
    pytest.param((b"GET", b"/", [(b"Host", b"a"), (b"X-Up", b"1")]), vask.LocalProtocolError, BAD_REQUEST,
                 id="upper-case name"),
    pytest.param((b"POST", b"/", [(b"host", b"a"), (b"content-length", b"3")]), vask.LocalProtocolError,
                 BAD_REQUEST, id="a body is declared"),
    pytest.param((b"GET", b"/", [(b"host", b"a"), (b"host", b"b")]), vask.LocalProtocolError,
                 "conflicting host and :authority headers", id="two hosts"),
    pytest.param(("GET", b"/", []), TypeError, None, id="str method"),
    pytest.param((b"GET", b"/", [], "AAAA"), TypeError, None, id="str settings"),
])
def test_upgrade_refusals(args, exc, text):
    h2c = vask.H2Connection(vask.SERVER)
    with pytest.raises(exc) as info:
        h2c.initiate_upgrade_connection(*args)
    if text is not None:
        assert str(info.value) == text
    assert drain(h2c) == []  # no request was seeded


def test_256_byte_settings_payload_is_judged_by_the_settings_rules():
    h2c = vask.H2Connection(vask.SERVER)
    header = base64.urlsafe_b64encode(b"".join(struct.pack(">HI", 0x99, i) for i in range(42)) + b"\0" * 4)
    header = header.rstrip(b"=")
    assert len(header) == 342
    with pytest.raises(vask.LocalProtocolError, match="^" + BAD_SETTINGS + "$"):
        h2c.initiate_upgrade_connection(b"GET", b"/", [(b"host", b"a")], header)


def test_upgrade_after_the_first_request_is_refused():
    h2c = vask.H2Connection(vask.SERVER)
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))
    client.initiate_connection()
    h2c.receive_data(client.data_to_send())
    drain(h2c)
    # Bytes without a HEADERS frame do not count as a start.
    assert h2c.initiate_upgrade_connection(b"GET", b"/", [(b"host", b"a")]).stream_id == 1
    h2c2 = vask.H2Connection(vask.SERVER)
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))
    client.initiate_connection()
    client.send_headers(1, [(b":method", b"GET"), (b":scheme", b"http"), (b":authority", b"a"), (b":path", b"/")],
                        end_stream=True)
    h2c2.receive_data(client.data_to_send())
    drain(h2c2)
    with pytest.raises(RuntimeError, match="^" + STARTED + "$"):
        h2c2.initiate_upgrade_connection(b"GET", b"/", [(b"host", b"a")])
