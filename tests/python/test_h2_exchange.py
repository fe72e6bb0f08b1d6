"""Whole HTTP/2 exchanges in memory against python-h2 as the independent
peer, in both roles: many concurrent streams, bodies larger than the
windows, trailers, interim responses, resets and GOAWAY."""

import hashlib

import h2.config
import h2.connection
import h2.events
import h2.settings
import pytest

import vask


def drain(conn):
    evs = []
    while (ev := conn.next_event()) is not vask.NEED_DATA:
        evs.append(ev)
    return evs


def h2_peer(client_side):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=client_side, header_encoding=None))
    conn.initiate_connection()
    return conn


@pytest.mark.parametrize("call, cls", [
    (lambda: vask.Connection(vask.CLIENT, vask.HTTP2), vask.H2Connection),
    (lambda: vask.Connection(vask.SERVER, protocol=vask.HTTP2), vask.H2Connection),
    (lambda: vask.H2Connection(vask.SERVER), vask.H2Connection),
])
def test_http2_connections_are_built(call, cls):
    conn = call()
    assert type(conn) is cls
    assert conn.send_window == 65535 and conn.has_pending_send() is False
    assert conn.next_event() is vask.NEED_DATA


class VaskServer:
    """Answers every request with its body echoed (plus a checksum trailer)
    and, for /big/N, N bytes; whatever the windows do not allow stays
    parked and leaves as WINDOW_UPDATEs arrive."""

    def __init__(self):
        self.conn = vask.H2Connection(vask.SERVER)
        self.requests = {}
        self.bodies = {}

    def feed(self, data):
        self.conn.receive_data(data)
        for ev in drain(self.conn):
            if isinstance(ev, vask.Request):
                self.requests[ev.stream_id] = ev
                self.bodies[ev.stream_id] = bytearray()
                if ev.end_stream:
                    self.respond(ev.stream_id)
            elif isinstance(ev, vask.Data):
                self.bodies[ev.stream_id] += ev.data
            elif isinstance(ev, vask.EndOfMessage):
                self.respond(ev.stream_id)
        return self.conn.data_to_send()

    def respond(self, sid):
        req = self.requests[sid]
        body = bytes(self.bodies[sid])
        if req.target.startswith(b"/big/"):
            body = bytes(range(256)) * (int(req.target[5:]) // 256)
        s = self.conn.stream(sid)
        s.send_response(200, [(b"content-length", str(len(body)).encode())])
        s.send_data(body)
        s.end_message([(b"x-sha256", hashlib.sha256(body).hexdigest().encode())])


def run_h2_client(server, requests, max_rounds=10000):
    """Drives an h2 client against `server` until every request is answered;
    returns {stream_id: (status, headers, body, trailers)}."""
    client = h2_peer(True)
    pending = {}
    for target, body in requests:
        sid = client.get_next_available_stream_id()
        hdrs = [(b":method", b"POST" if body else b"GET"), (b":scheme", b"http"), (b":authority", b"t"),
                (b":path", target)]
        client.send_headers(sid, hdrs, end_stream=not body)
        pending[sid] = body
    results = {}
    to_send = {sid: body for sid, body in pending.items() if body}
    for _ in range(max_rounds):
        for sid in list(to_send):
            body = to_send[sid]
            n = min(len(body), client.local_flow_control_window(sid), client.max_outbound_frame_size)
            if n:
                client.send_data(sid, body[:n], end_stream=n == len(body))
                to_send[sid] = body[n:]
            if not to_send[sid] and n:
                del to_send[sid]
        out = client.data_to_send()
        back = server.feed(out)
        if not back and not out and not to_send and len(results) == len(pending):
            break
        for ev in client.receive_data(back):
            if isinstance(ev, h2.events.ResponseReceived):
                results[ev.stream_id] = [dict(ev.headers)[b":status"], ev.headers, bytearray(), None]
            elif isinstance(ev, h2.events.DataReceived):
                results[ev.stream_id][2] += ev.data
                client.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.TrailersReceived):
                results[ev.stream_id][3] = dict(ev.headers)
    assert len(results) == len(pending)
    return results


def test_h2_client_many_concurrent_streams_and_large_bodies():
    server = VaskServer()
    requests = [(b"/echo", b"x%d" % i * 50) for i in range(60)]
    requests += [(b"/big/%d" % (300 * 1024), b"") for _ in range(3)]
    requests += [(b"/echo", bytes(range(256)) * 600)]  # larger than a window in the upload direction
    results = run_h2_client(server, requests)
    for sid, (target, body) in zip(sorted(results), requests):
        status, _, got, trailers = results[sid]
        if target.startswith(b"/big/"):
            assert len(got) == 300 * 1024
        else:
            assert bytes(got) == body
        assert status == b"200"
        assert trailers == {b"x-sha256": hashlib.sha256(got).hexdigest().encode()}
    assert not server.conn.has_pending_send()


def run_vask_client(client, server_handler, rounds=2000):
    """Pumps bytes between a vask client and an h2 server; returns the
    client's events in order."""
    server = h2_peer(False)
    events = []
    for _ in range(rounds):
        out = client.data_to_send()
        if server.state_machine.state is h2.connection.ConnectionState.CLOSED:
            out = b""  # after its GOAWAY the peer reads nothing more
        for ev in server.receive_data(out):
            server_handler(server, ev)
        back = server.data_to_send()
        client.receive_data(back)
        got = drain(client)
        events += got
        if not out and not back and not got:
            break
    return events


def test_vask_client_many_streams_large_responses_trailers_and_interim():
    sizes = {}

    def handler(server, ev):
        if isinstance(ev, h2.events.RequestReceived):
            path = dict(ev.headers)[b":path"]
            size = int(path[1:])
            sizes[ev.stream_id] = size
            if size == 0:
                server.send_headers(ev.stream_id, [(b":status", b"103"), (b"link", b"</s>")])
            server.send_headers(ev.stream_id, [(b":status", b"200")])
            pump(server, ev.stream_id)
        elif isinstance(ev, h2.events.WindowUpdated):
            for sid in list(sizes):
                pump(server, sid)
        elif isinstance(ev, h2.events.DataReceived):
            server.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)

    sent = {}

    def pump(server, sid):
        size = sizes.get(sid)
        if size is None:
            return
        done = sent.get(sid, 0)
        while done < size:
            n = min(size - done, server.local_flow_control_window(sid), server.max_outbound_frame_size)
            if n <= 0:
                break
            server.send_data(sid, b"z" * n)
            done += n
        sent[sid] = done
        if done == size:
            server.send_headers(sid, [(b"x-len", str(size).encode())], end_stream=True)
            del sizes[sid]

    client = vask.H2Connection(vask.CLIENT)
    want = {}
    for size in [0, 10, 70000, 1 << 20] + [100] * 40:
        s = client.send_request(b"GET", b"/%d" % size, b"2", [(b"host", b"example")])
        s.end_message()
        want[s.stream_id] = size
    evs = run_vask_client(client, handler)
    bodies, statuses, trailers = {}, {}, {}
    for ev in evs:
        if isinstance(ev, vask.Response):
            statuses.setdefault(ev.stream_id, []).append(ev.status_code)
        elif isinstance(ev, vask.Data):
            bodies[ev.stream_id] = bodies.get(ev.stream_id, 0) + len(ev.data)
        elif isinstance(ev, vask.EndOfMessage):
            trailers[ev.stream_id] = ev.trailers
    assert statuses[1] == [103, 200]
    for sid, size in want.items():
        assert bodies.get(sid, 0) == size
        assert trailers[sid] == [(b"x-len", str(size).encode())]
        if sid != 1:
            assert statuses[sid] == [200]


def test_vask_client_upload_larger_than_the_window():
    got = bytearray()
    done = []

    def handler(server, ev):
        if isinstance(ev, h2.events.DataReceived):
            got.extend(ev.data)
            server.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            server.send_headers(ev.stream_id, [(b":status", b"204")], end_stream=True)
            done.append(ev.stream_id)

    client = vask.H2Connection(vask.CLIENT)
    body = bytes(range(251)) * 2000
    s = client.send_request(b"PUT", b"/up", b"2", [(b"host", b"h"), (b"content-length", str(len(body)).encode())])
    s.send_data(body)
    s.end_message()
    assert s.pending_bytes == len(body) - 65535 and client.has_pending_send()
    evs = run_vask_client(client, handler)
    assert bytes(got) == body and done == [1]
    assert [type(e) for e in evs if not isinstance(e, (vask.Settings, vask.WindowUpdate))] == [
        vask.Response, vask.EndOfMessage]
    assert not client.has_pending_send()


def test_reset_and_goaway_from_h2_server():
    def handler(server, ev):
        if isinstance(ev, h2.events.RequestReceived):
            if ev.stream_id == 1:
                server.reset_stream(1, error_code=h2.errors.ErrorCodes.REFUSED_STREAM)
            else:
                server.send_headers(ev.stream_id, [(b":status", b"200")], end_stream=True)
                server.close_connection(error_code=0, additional_data=b"bye", last_stream_id=3)

    client = vask.H2Connection(vask.CLIENT)
    for _ in range(2):
        client.send_request(b"GET", b"/", b"2", [(b"host", b"h")]).end_message()
    evs = run_vask_client(client, handler)
    rst = [e for e in evs if isinstance(e, vask.RstStream)]
    goaway = [e for e in evs if isinstance(e, vask.GoAway)]
    assert [(e.stream_id, e.error_code) for e in rst] == [(1, 7)]
    assert [(g.last_stream_id, g.error_code, g.debug) for g in goaway] == [(3, 0, b"bye")]
    assert client.stream(1).send_window is None
    with pytest.raises(vask.LocalProtocolError):
        client.stream(1).send_data(b"late")


def test_vask_resets_reach_h2_as_stream_resets():
    server = VaskServer()
    client = h2_peer(True)
    client.send_headers(1, [(b":method", b"POST"), (b":scheme", b"http"), (b":authority", b"t"),
                            (b":path", b"/echo")])
    server.conn.receive_data(client.data_to_send())
    drain(server.conn)
    server.conn.stream(1).reset(0x8)
    evs = client.receive_data(server.conn.data_to_send())
    resets = [e for e in evs if isinstance(e, h2.events.StreamReset)]
    assert [(e.stream_id, e.error_code) for e in resets] == [(1, 8)]
    # Frames the client had already sent on the stream are ignored, not errors.
    server.conn.receive_data(b"\x00\x00\x01\x00\x00\x00\x00\x00\x01x")
    assert drain(server.conn) == []


def test_vask_to_vask_roundtrip():
    client = vask.H2Connection(vask.CLIENT)
    server = vask.H2Connection(vask.SERVER)
    handles = [client.send_request(b"GET", b"/%d" % i, b"", [(b"host", b"v")]) for i in range(20)]
    for h in handles:
        h.end_message()
    seen = []
    for _ in range(20):
        server.receive_data(client.data_to_send())
        for ev in drain(server):
            if isinstance(ev, vask.Request):
                s = server.stream(ev.stream_id)
                s.send_response(200, [(b"content-type", b"text/plain")])
                s.send_data(ev.target)
                s.end_message()
        client.receive_data(server.data_to_send())
        seen += [e for e in drain(client) if isinstance(e, vask.Data)]
    assert sorted(e.data for e in seen) == sorted(b"/%d" % i for i in range(20))
