"""Event objects: members, shared cached bytes, repr, equality, GC and the
refusal to subclass or instantiate."""

import gc
import sys

import pytest

import vask

EVENT_TYPES = [
    vask.Request, vask.Response, vask.Data, vask.EndOfMessage, vask.RstStream,
    vask.GoAway, vask.Settings, vask.Ping, vask.WindowUpdate,
]
ALL_TYPES = EVENT_TYPES + [vask.NeedData, vask.ConnectionClosed, vask.HeaderBlock]


def server_events(raw, count=1, eager=False):
    conn = vask.H1Connection(vask.SERVER)
    conn.receive_data(raw)
    pull = conn._next_event_eager_for_benchmark if eager else conn.next_event
    return [pull() for _ in range(count)]


def request(raw=b"GET / HTTP/1.1\r\nHost: a\r\n\r\n", eager=False):
    return server_events(raw, eager=eager)[0]


def response(raw):
    conn = vask.H1Connection(vask.CLIENT)
    conn.receive_data(raw)
    return conn.next_event()


def chunked_post(trailer=b"X-T: 1\r\n"):
    raw = (b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"3\r\nabc\r\n0\r\n" + trailer + b"\r\n")
    return server_events(raw, count=3)


# --- Request and Response members -------------------------------------------

def test_request_members_with_a_query():
    ev = request(b"GET /a?b HTTP/1.1\r\nHost: x\r\n\r\n")
    assert type(ev) is vask.Request
    assert ev.method == b"GET"
    assert ev.target == b"/a?b"
    assert ev.path == b"/a"
    assert ev.query == b"b"
    assert ev.protocol is None
    assert ev.http_version == b"1.1"
    assert ev.stream_id == 0
    assert ev.expect_continue is False
    assert isinstance(ev.headers, vask.HeaderBlock)
    assert ev.headers == [(b"Host", b"x")]


def test_request_without_query_shares_target_as_path():
    ev = request(b"GET /plain HTTP/1.1\r\nHost: x\r\n\r\n")
    assert ev.path is ev.target
    assert ev.query == b""
    other = request(b"GET /other HTTP/1.1\r\nHost: x\r\n\r\n")
    assert ev.query is other.query


def test_request_with_query_copies_path():
    ev = request(b"GET /p?q=1 HTTP/1.1\r\nHost: x\r\n\r\n")
    assert ev.path is not ev.target
    assert (ev.path, ev.query) == (b"/p", b"q=1")


# Path and query are made from the target when first read: whatever the
# order of reading, and however much the connection has parsed since, they
# are the parts of the target, the same object on every read, with the
# target itself as the path when there is no query.
@pytest.mark.parametrize("target, path, query", [
    (b"/", b"/", b""),
    (b"/a/b?x=1&y", b"/a/b", b"x=1&y"),
    (b"/a?", b"/a", b""),
    (b"/?x", b"/", b"x"),
    (b"/a?b?c", b"/a", b"b?c"),
    (b"http://h.example/p?q", b"http://h.example/p", b"q"),
    (b"*", b"*", b""),
])
@pytest.mark.parametrize("query_first", [False, True])
def test_path_and_query_are_the_parts_of_the_target(target, path, query, query_first):
    method = b"OPTIONS" if target == b"*" else b"GET"
    raw = method + b" " + target + b" HTTP/1.1\r\nHost: h.example\r\n\r\n"
    conn = vask.H1Connection(vask.SERVER)
    conn.receive_data(raw)
    ev = conn.next_event()
    conn.next_event()
    for _ in range(3):  # the buffer the request came in is reused
        conn.start_next_cycle()
        conn.receive_data(b"GET /other?zz HTTP/1.1\r\nHost: b\r\n\r\n")
        assert conn.next_event().path == b"/other"
        conn.next_event()
    got = (ev.query, ev.path)[::-1] if query_first else (ev.path, ev.query)
    assert got == (path, query)
    assert ev.path is ev.path and ev.query is ev.query
    assert (ev.path is ev.target) == (b"?" not in target)
    if not query:
        assert ev.query is request().query
    assert ev.target == target
    for attr in ("path", "query"):
        with pytest.raises(AttributeError, match="readonly attribute"):
            setattr(ev, attr, b"x")
        with pytest.raises(AttributeError, match="readonly attribute"):
            delattr(ev, attr)
    assert (ev.path, ev.query) == (path, query)


@pytest.mark.parametrize("raw, expect_continue, end_stream", [
    (b"GET / HTTP/1.1\r\nHost: a\r\n\r\n", False, True),
    (b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n", False, False),
    (b"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", True, False),
])
def test_request_flags(raw, expect_continue, end_stream):
    ev = request(raw)
    assert ev.expect_continue is expect_continue
    assert ev.end_stream is end_stream


@pytest.mark.parametrize("method", [
    b"GET", b"POST", b"HEAD", b"PUT", b"DELETE", b"OPTIONS", b"TRACE", b"PATCH", b"QUERY",
])
def test_common_methods_are_shared_objects(method):
    raw = method + b" / HTTP/1.1\r\nHost: a\r\n\r\n"
    first, second = request(raw), request(raw)
    assert first.method == method
    assert first.method is second.method


def test_connect_method_is_shared():
    raw = b"CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\n"
    assert request(raw).method is request(raw).method


@pytest.mark.parametrize("method", [b"get", b"Get", b"FOO", b"GETS", b"PROPFIND"])
def test_other_methods_are_fresh_copies(method):
    raw = method + b" / HTTP/1.1\r\nHost: a\r\n\r\n"
    first, second = request(raw), request(raw)
    assert first.method == second.method == method
    assert first.method is not second.method


@pytest.mark.parametrize("version, shared", [(b"1.1", True), (b"1.0", True), (b"1.2", False)])
def test_http_version_sharing(version, shared):
    raw = b"GET / HTTP/" + version + b"\r\nHost: a\r\n\r\n"
    first, second = request(raw), request(raw)
    assert first.http_version == version
    assert (first.http_version is second.http_version) is shared


def test_request_and_response_share_the_version_object():
    req = request()
    resp = response(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    assert req.http_version is resp.http_version


@pytest.mark.parametrize("status, reason", [
    (200, b"OK"), (201, b"Created"), (202, b"Accepted"), (204, b"No Content"),
    (301, b"Moved Permanently"), (302, b"Found"), (304, b"Not Modified"),
    (400, b"Bad Request"), (401, b"Unauthorized"), (403, b"Forbidden"), (404, b"Not Found"),
    (500, b"Internal Server Error"), (503, b"Service Unavailable"),
])
def test_common_reasons_are_shared_objects(status, reason):
    raw = b"HTTP/1.1 %d %s\r\nContent-Length: 0\r\n\r\n" % (status, reason)
    first, second = response(raw), response(raw)
    assert (first.status_code, first.reason) == (status, reason)
    assert first.reason is second.reason


@pytest.mark.parametrize("reason", [b"ok", b"Teapot", b"Not  Found", b"OK "])
def test_other_reasons_are_fresh_copies(reason):
    raw = b"HTTP/1.1 200 " + reason + b"\r\nContent-Length: 0\r\n\r\n"
    first, second = response(raw), response(raw)
    assert first.reason == second.reason
    assert first.reason is not second.reason


def test_response_members():
    ev = response(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    assert type(ev) is vask.Response
    assert type(ev.status_code) is int and ev.status_code == 404
    assert ev.http_version == b"1.0"
    assert ev.stream_id == 0
    assert isinstance(ev.headers, vask.HeaderBlock)


def test_eager_variant_gives_header_lists_with_shared_names_and_values():
    raw = b"GET / HTTP/1.1\r\nHost: a\r\nconnection: keep-alive\r\nX-Other: Keep-Alive\r\n\r\n"
    first, second = request(raw, eager=True), request(raw, eager=True)
    assert type(first.headers) is list
    assert first.headers == [(b"Host", b"a"), (b"connection", b"keep-alive"), (b"X-Other", b"Keep-Alive")]
    assert all(type(pair) is tuple for pair in first.headers)
    (h1, _), (c1, k1), (x1, v1) = first.headers
    (h2, _), (c2, k2), (x2, v2) = second.headers
    assert h1 is h2 and c1 is c2 and k1 is k2
    assert x1 is not x2 and v1 is not v2


@pytest.mark.parametrize("name, shared", [
    (b"Host", True), (b"host", True), (b"HOST", False), (b"hOST", False),
    (b"Upgrade-Insecure-Requests", True), (b"x-real-ip", True), (b"X-Real-Ip", False),
    (b"Hosts", False), (b"X-Custom", False),
])
def test_header_list_name_sharing(name, shared):
    host = b"" if name.lower() == b"host" else b"Host: a\r\n"
    raw = b"GET / HTTP/1.1\r\n" + name + b": v\r\n" + host + b"\r\n"
    first, second = request(raw, eager=True), request(raw, eager=True)
    assert first.headers[0][0] == name
    assert (first.headers[0][0] is second.headers[0][0]) is shared


# --- Data, EndOfMessage and singletons -------------------------------------------

@pytest.mark.parametrize("size, same_object", [(512, True), (4096, True), (511, False), (100, False)])
def test_whole_body_object_is_passed_through_from_512_bytes(size, same_object):
    conn = vask.H1Connection(vask.SERVER)
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % size)
    assert type(conn.next_event()) is vask.Request
    assert conn.next_event() is vask.NEED_DATA
    body = b"x" * size
    conn.receive_data(body)
    ev = conn.next_event()
    assert type(ev) is vask.Data
    assert ev.data == body
    assert (ev.data is body) is same_object
    assert ev.stream_id == 0


def test_chunked_body_and_trailers():
    req, data, eom = chunked_post(b"X-T: 1\r\naccept: */*\r\n")
    assert type(data) is vask.Data and data.data == b"abc"
    assert type(eom) is vask.EndOfMessage
    assert eom.trailers == [(b"X-T", b"1"), (b"accept", b"*/*")]
    assert type(eom.trailers) is list
    assert eom.stream_id == 0


def test_trailer_names_and_values_are_shared_like_header_fields():
    *_, first = chunked_post(b"Cookie: c=1\r\naccept: */*\r\n")
    *_, second = chunked_post(b"Cookie: c=1\r\naccept: */*\r\n")
    assert first.trailers[0][0] is second.trailers[0][0]
    assert first.trailers[1][0] is second.trailers[1][0]
    assert first.trailers[1][1] is second.trailers[1][1]
    assert first.trailers[0][1] is not second.trailers[0][1]


def test_end_of_message_without_trailers():
    conn = vask.H1Connection(vask.CLIENT)
    conn.receive_data(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    conn.next_event()
    eom = conn.next_event()
    assert type(eom) is vask.EndOfMessage and eom.trailers == []


def test_singletons_are_returned_by_identity():
    conn = vask.H1Connection(vask.SERVER)
    assert conn.next_event() is vask.NEED_DATA
    assert conn.next_event() is vask.NEED_DATA
    conn.receive_data(b"")
    assert conn.next_event() is vask.CONNECTION_CLOSED
    assert conn.next_event() is vask.CONNECTION_CLOSED
    assert type(vask.NEED_DATA) is vask.NeedData
    assert type(vask.CONNECTION_CLOSED) is vask.ConnectionClosed


# --- repr -------------------------------------------------------------------------

def test_reprs_show_only_their_listed_members():
    req = request(b"GET /a?b HTTP/1.1\r\nHost: x\r\n\r\n")
    assert repr(req) == "Request(method=b'GET', target=b'/a?b', http_version=b'1.1', headers=[(b'Host', b'x')])"
    resp = response(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")
    assert repr(resp) == "Response(status_code=200, reason=b'OK', http_version=b'1.1', headers=[(b'Content-Length', b'2')])"
    _, data, eom = chunked_post()
    assert repr(data) == "Data(data=b'abc')"
    assert repr(eom) == "EndOfMessage(trailers=[(b'X-T', b'1')])"


def test_repr_propagates_errors_of_member_reprs():
    _, _, eom = chunked_post()

    class Broken:
        def __repr__(self):
            raise ValueError("no repr")

    eom.trailers.append(Broken())
    with pytest.raises(ValueError, match="no repr"):
        repr(eom)


# --- equality ---------------------------------------------------------------------

def test_requests_compare_by_method_target_version_headers():
    base = b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
    same = request(base)
    assert request(base) == same
    assert not (request(base) != same)
    for other in [
        b"PUT /a HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /b HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /a HTTP/1.0\r\nHost: x\r\n\r\n",
        b"GET /a HTTP/1.1\r\nHost: y\r\n\r\n",
        b"GET /a HTTP/1.1\r\nhost: x\r\n\r\n",
    ]:
        assert request(other) != same, other
        assert not (request(other) == same), other


def test_eager_and_lazy_requests_compare_equal():
    raw = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
    assert request(raw) == request(raw, eager=True)


def test_responses_compare_by_status_reason_version_headers():
    base = response(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    assert response(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") == base
    for other in [
        b"HTTP/1.1 201 OK\r\nContent-Length: 0\r\n\r\n",
        b"HTTP/1.1 200 Fine\r\nContent-Length: 0\r\n\r\n",
        b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
        b"HTTP/1.1 200 OK\r\nContent-Length: 00\r\n\r\n",
    ]:
        assert response(other) != base, other


def test_data_and_end_of_message_equality():
    _, d1, e1 = chunked_post()
    _, d2, e2 = chunked_post()
    _, _, e3 = chunked_post(b"X-T: 2\r\n")
    assert d1 == d2 and e1 == e2
    assert e1 != e3


@pytest.mark.parametrize("other", [b"abc", "abc", None, 0, [(b"X-T", b"1")]])
def test_events_are_unequal_to_other_types(other):
    _, data, eom = chunked_post()
    assert data != other and not (data == other)
    assert eom != other
    assert data.__eq__(other) is NotImplemented


def test_different_event_types_are_unequal():
    _, data, eom = chunked_post()
    assert data != eom
    assert data.__ne__(eom) is NotImplemented
    assert request() != response(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")


@pytest.mark.parametrize("op", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_ordering_is_not_supported(op):
    _, data, _ = chunked_post()
    _, other, _ = chunked_post()
    assert getattr(data, op)(other) is NotImplemented
    with pytest.raises(TypeError):
        data < other
    with pytest.raises(TypeError):
        request() >= request()


def test_comparison_propagates_member_errors():
    _, _, e1 = chunked_post()
    _, _, e2 = chunked_post()

    class Angry:
        def __eq__(self, other):
            raise RuntimeError("boom")

    e1.trailers.append(Angry())
    e2.trailers.append(Angry())
    with pytest.raises(RuntimeError, match="boom"):
        e1 == e2


def test_events_are_not_hashable():
    with pytest.raises(TypeError):
        hash(request())


# --- members are read-only ------------------------------------------------------

@pytest.mark.parametrize("attr", [
    "method", "target", "path", "query", "protocol", "http_version", "headers",
    "stream_id", "expect_continue", "end_stream",
])
def test_request_members_are_read_only(attr):
    ev = request()
    with pytest.raises(AttributeError):
        setattr(ev, attr, b"x")
    with pytest.raises(AttributeError):
        delattr(ev, attr)


def test_other_event_members_are_read_only():
    resp = response(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    _, data, eom = chunked_post()
    for ev, attr in [(resp, "status_code"), (resp, "reason"), (resp, "stream_id"),
                     (data, "data"), (data, "stream_id"), (eom, "trailers")]:
        with pytest.raises(AttributeError):
            setattr(ev, attr, 1)
    with pytest.raises(AttributeError):
        data.extra = 1


@pytest.mark.parametrize("tp, members", [
    (vask.Request, {"method", "target", "path", "query", "protocol", "http_version", "headers",
                    "stream_id", "expect_continue", "end_stream"}),
    (vask.Response, {"status_code", "reason", "http_version", "headers", "stream_id"}),
    (vask.Data, {"data", "stream_id"}),
    (vask.EndOfMessage, {"trailers", "stream_id"}),
    (vask.RstStream, {"stream_id", "error_code"}),
    (vask.GoAway, {"last_stream_id", "error_code", "debug"}),
    (vask.Settings, {"params"}),
    (vask.Ping, {"ack", "data"}),
    (vask.WindowUpdate, {"stream_id", "increment"}),
])
def test_types_expose_exactly_their_members(tp, members):
    exposed = {name for name, value in vars(tp).items()
               if type(value).__name__ in ("member_descriptor", "getset_descriptor") and not name.startswith("__")}
    assert exposed == members


def test_building_and_dropping_events_keeps_shared_objects_balanced():
    raw = (b"GET /x HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n")
    keep = request(raw, eager=True)
    shared = [keep.method, keep.http_version, keep.headers[0][0], keep.headers[1][1]]
    before = [sys.getrefcount(o) for o in shared]
    for eager in (False, True) * 50:
        ev = request(raw, eager=eager)
        headers = ev.headers
        list(headers) if eager else (headers.to_list(), headers.to_list(lowercase_names=True),
                                     headers.get(b"connection"), headers.getall(b"host"), headers[0:2])
        repr(ev)
        ev == keep
        del ev, headers
    assert [sys.getrefcount(o) for o in shared] == before


# --- types: GC, subclassing, instantiation, names ------------------------------------

def test_events_are_gc_tracked_and_header_blocks_are_not():
    req, data, eom = chunked_post()
    for ev in (req, data, eom):
        assert gc.is_tracked(ev)
    assert not gc.is_tracked(req.headers)


def test_gc_sees_members_and_collects_cycles():
    _, _, eom = chunked_post()
    assert eom.trailers in gc.get_referents(eom)
    gc.collect()
    eom.trailers.append(eom)
    del eom
    assert gc.collect() >= 2


@pytest.mark.parametrize("tp", ALL_TYPES, ids=lambda t: t.__name__)
def test_types_refuse_subclassing(tp):
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (tp,), {})


@pytest.mark.parametrize("tp", EVENT_TYPES + [vask.NeedData, vask.ConnectionClosed], ids=lambda t: t.__name__)
def test_types_cannot_be_instantiated(tp):
    with pytest.raises(TypeError):
        tp()
    with pytest.raises(TypeError):
        tp.__new__(tp)


@pytest.mark.parametrize("tp", ALL_TYPES, ids=lambda t: t.__name__)
def test_types_report_the_package_module(tp):
    assert tp.__module__ == "vask"
    assert tp.__doc__ and tp.__doc__.strip()


# --- HTTP/2 events (raw frames from a hand-written client) ----------------------------

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream_id, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream_id.to_bytes(4, "big") + payload


def settings_frame(pairs=()):
    return frame(4, 0, 0, b"".join(i.to_bytes(2, "big") + v.to_bytes(4, "big") for i, v in pairs))


# :method GET, :path /, :scheme http, :authority a
GET_BLOCK = bytes([0x82, 0x84, 0x86, 0x41, 0x01, 0x61])


def h2_server_events(*frames):
    try:
        conn = vask.Connection(vask.SERVER, vask.HTTP2)
    except NotImplementedError:
        pytest.skip("HTTP/2 is not built yet")
    conn.receive_data(PREFACE + settings_frame() + b"".join(frames))
    events = []
    while True:
        ev = conn.next_event()
        if ev is vask.NEED_DATA or ev is vask.CONNECTION_CLOSED:
            return events
        events.append(ev)


def only(events, tp):
    found = [ev for ev in events if type(ev) is tp]
    assert found, events
    return found


def test_h2_ping_events():
    plain, ack = only(h2_server_events(frame(6, 0, 0, b"12345678"), frame(6, 1, 0, b"abcdefgh")), vask.Ping)
    assert (plain.ack, plain.data) == (False, b"12345678")
    assert (ack.ack, ack.data) == (True, b"abcdefgh")
    assert repr(ack) == "Ping(ack=True, data=b'abcdefgh')"
    assert plain != ack


def test_h2_settings_params_in_frame_order():
    events = h2_server_events(settings_frame([(4, 131070), (3, 100), (2, 0)]))
    params = [ev.params for ev in only(events, vask.Settings)]
    assert [(4, 131070), (3, 100), (2, 0)] in params
    assert all(type(p) is list for p in params)


def test_h2_request_rst_stream_window_update_and_goaway():
    events = h2_server_events(
        frame(1, 0x4, 1, GET_BLOCK),
        frame(3, 0, 1, (8).to_bytes(4, "big")),
        frame(8, 0, 0, (1000).to_bytes(4, "big")),
        frame(7, 0, 0, (1).to_bytes(4, "big") + (0).to_bytes(4, "big") + b"bye"),
    )
    (req,) = only(events, vask.Request)
    assert req.stream_id == 1 and req.method == b"GET" and req.http_version == b"2"
    assert type(req.headers) is list
    (rst,) = only(events, vask.RstStream)
    assert (rst.stream_id, rst.error_code) == (1, 8)
    assert repr(rst) == "RstStream(stream_id=1, error_code=8)"
    (wu,) = only(events, vask.WindowUpdate)
    assert (wu.stream_id, wu.increment) == (0, 1000)
    (ga,) = only(events, vask.GoAway)
    assert (ga.last_stream_id, ga.error_code, ga.debug) == (1, 0, b"bye")
    assert repr(ga) == "GoAway(last_stream_id=1, error_code=0, debug=b'bye')"


def test_h2_data_equality_ignores_stream_ids():
    events = h2_server_events(
        frame(1, 0x4, 1, GET_BLOCK), frame(1, 0x4, 3, GET_BLOCK),
        frame(0, 0, 1, b"same"), frame(0, 0, 3, b"same"),
    )
    first, second = only(events, vask.Data)
    assert (first.stream_id, second.stream_id) == (1, 3)
    assert first == second
    r1, r3 = only(events, vask.Request)
    assert r1 == r3 and r1.stream_id != r3.stream_id
