"""A GRO read handed over whole: H3Connection._endpoint_receive_segments
takes the leading 1-RTT datagrams for one connection in one call, and the
endpoint routes whatever follows one by one, so the connections end up with
what one-by-one delivery would have given them."""

import asyncio
import collections
import contextlib

import pytest

import vask
from h3_credentials import openssl_available, server_credentials
from h3_endpoint_app import fetch, payload, serve
from h3_gtls import record_datagrams
from h3_pair import CLIENT_ADDRESS, Pair
from vask.endpoint_socket import gso_runs, split_coalesced

pytestmark = pytest.mark.skipif(not openssl_available(), reason="the openssl tool makes the test certificates")


def upload(size=30_000):
    """A handshaken pair and the client's datagrams of a POST of `size`
    bytes: the equal-sized run of them (the last may be shorter), and the
    rest, which go to the server one by one."""
    pair = Pair().handshake()
    stream = pair.client.send_request(b"POST", b"/", b"", [(b"host", b"h")])
    stream.send_data(payload(size))
    stream.end_message()
    datagrams = pair.client.data_to_send()
    full = max(len(d) for d in datagrams)
    first = next(i for i, d in enumerate(datagrams) if len(d) == full)
    end = first
    while end < len(datagrams) and len(datagrams[end]) == full:
        end += 1
    end += end < len(datagrams)  # a shorter last one joins the run
    return pair, full, datagrams[:first], datagrams[first:end], datagrams[end:]


def other_connection(d):
    return d[:1] + bytes(b ^ 0xFF for b in d[1:9]) + d[9:]


def long_header(d):
    return bytes([d[0] | 0x80]) + d[1:]


def undecryptable(d):
    return d[:-1] + bytes([d[-1] ^ 1])


# (name, how datagram 3 of the run is changed, datagrams taken). A datagram
# the connection cannot decrypt is still its own: taken, and dropped by QUIC
# without an error, as one-by-one delivery drops it. One with another
# connection ID or a long header stops the call.
SEGMENT_CASES = [
    ("every datagram for the connection", None, None),
    ("another connection ID", other_connection, 3),
    ("a long header", long_header, 3),
    ("undecryptable", undecryptable, None),
]


@pytest.mark.parametrize("name, change, taken", SEGMENT_CASES, ids=[c[0] for c in SEGMENT_CASES])
def test_segments_are_taken_until_one_is_not_the_connections(name, change, taken):
    pair, segment, before, run, after = upload()
    assert len(run) > 4
    original = list(run)
    if change is not None:
        run[3] = change(run[3])
    pair.to_server(before)
    cid = pair.server.local_connection_ids()[0].connection_id
    n = len(run) if taken is None else taken
    result = pair.server._endpoint_receive_segments(b"".join(run), segment, pair.now, CLIENT_ADDRESS, cid)
    assert result == (n, n, 0, 0, 0)
    # What was not taken goes one by one (the changed datagram as it was
    # sent); the body then arrives whole and in order.
    pair.to_server(original[n:] if n < len(run) else [original[3]] * (change is not None))
    pair.to_server(after)
    pair.settle()
    events = pair.server_events()
    assert b"".join(e.data for e in events if type(e) is vask.Data) == payload(30_000)
    assert type(events[-1]) is vask.EndOfMessage


def test_segments_refused_while_events_are_unread_are_counted_and_left_unapplied():
    pair = Pair().handshake()
    pair.upload_of_tiny_frames()
    cid = pair.server.local_connection_ids()[0].connection_id
    unread = 0
    for _ in range(100):
        datagrams = pair.client.data_to_send()
        sizes = collections.Counter(len(d) for d in datagrams)
        segment = sizes.most_common(1)[0][0]
        run = [d for d in datagrams if len(d) == segment]
        pair.to_server([d for d in datagrams if len(d) != segment])
        taken, accepted, unread, refused, oom = pair.server._endpoint_receive_segments(
            b"".join(run), segment, pair.now, CLIENT_ADDRESS, cid)
        assert (taken, refused, oom) == (len(run), 0, 0)
        assert accepted + unread == taken
        if unread:
            held = run[accepted:]
            break
        pair.to_client()
        pair.now += 1000
    assert unread, "the server never refused a datagram"
    events = pair.server_events()
    assert len(events) >= 1024
    pair.to_server(held)
    pair.settle()
    events += pair.server_events()
    assert b"".join(e.data for e in events if type(e) is vask.Data) == bytes(i & 0xFF for i in range(1100))


def test_segment_arguments():
    pair = Pair().handshake()
    cid = pair.server.local_connection_ids()[0].connection_id
    with pytest.raises(ValueError):
        pair.server._endpoint_receive_segments(b"\x40" + cid, 0, pair.now, None, cid)
    with pytest.raises(TypeError):
        pair.server._endpoint_receive_segments("text", 10, pair.now, None, cid)
    fresh = vask.H3Connection(vask.SERVER, credentials=server_credentials())
    with pytest.raises(vask.LocalProtocolError):
        fresh._endpoint_receive_segments(b"\x40" + cid, 10, 0, None, cid)


def seeded_upload():
    """A pair that gives the same datagrams every time it is made, with the
    client's POST queued behind a PATH_CHALLENGE to another address: a
    datagram to one address and then shorter ones to another, and
    full-size packets and the shorter ones of the end."""
    pair = Pair(client_kwargs={"random": bytes(32), "ephemeral_seed": bytes([1]) * 32, "connection_id": bytes(8)},
                server_kwargs={"random": bytes([2]) * 32, "ephemeral_seed": bytes([3]) * 32})
    pair.server._set_endpoint_context(bytes([9]) * 8)
    pair.handshake()
    pair.client.challenge_path(b"elsewhere:1", bytes(8))
    stream = pair.client.send_request(b"POST", b"/", b"", [(b"host", b"h")])
    stream.send_data(payload(20_000))
    stream.end_message()
    return pair


@pytest.mark.parametrize("max_segments, max_bytes", [(64, 65000), (4, 65000), (64, 3000), (1, 65000), (64, 100)])
def test_datagram_runs_are_the_queue_cut_as_gso_sends_carry_it(max_segments, max_bytes):
    queued = seeded_upload().client.data_to_send_with_addresses()
    assert len({d.peer_address for d in queued}) == 2, "no datagram to another address"
    runs = seeded_upload().client._endpoint_datagram_runs(max_segments, max_bytes)
    # The same datagrams to the same addresses, in order.
    assert [(d, key) for key, segment, buffer in runs for d in split_coalesced(buffer, segment)] == \
        [(d.data, d.peer_address) for d in queued]
    # Cut where the socket's own rule cuts a send to one address.
    expected = []
    start = 0
    for end in range(1, len(queued) + 1):
        if end == len(queued) or queued[end].peer_address != queued[start].peer_address:
            sizes = [len(d.data) for d in queued[start:end]]
            expected += [sum(sizes[i:j]) for i, j in gso_runs(sizes, max_segments, max_bytes)]
            start = end
    assert [len(buffer) for _, _, buffer in runs] == expected
    assert all(len(buffer) <= max_bytes or len(buffer) == segment for _, segment, buffer in runs)


# --- through the endpoint ---------------------------------------------------------


async def two_connections():
    server = await vask.QuicEndpoint.create(("127.0.0.1", 0), credentials=server_credentials(), handler=serve)
    client = await vask.QuicEndpoint.create(("127.0.0.1", 0))
    conns = [await client.connect("127.0.0.1", server.local_address[1],
                                  server_certificate=server_credentials()["certificate"], server_name="localhost")
             for _ in range(2)]
    return server, client, conns


@contextlib.contextmanager
def sends_caught(endpoint, run=False):
    """What the endpoint sends meanwhile, caught: a list of its datagrams
    (with `run`, of the (datagrams, address) of each send, which still
    leave)."""
    caught = []
    transport = endpoint._transport
    send, send_segments = transport.send_datagrams, transport.send_segments

    def catch(datagrams, addr):
        caught.append((datagrams, addr)) if run else caught.extend(datagrams)
        if run:
            send(datagrams, addr)

    transport.send_datagrams = catch
    transport.send_segments = lambda buffer, segment, addr: catch(split_coalesced(buffer, segment), addr)
    try:
        yield caught
    finally:
        transport.send_datagrams, transport.send_segments = send, send_segments


async def held_upload(client, conn, size):
    """Starts a POST /echo of `size` bytes on conn with the client's sends
    held back; returns the fetch task and the held datagrams, oldest first."""
    with sends_caught(client) as held:
        task = asyncio.ensure_future(fetch(conn, [b"/echo"], method=b"POST", body=payload(size)))
        for _ in range(20):
            await asyncio.sleep(0)
    return task, held


async def two_uploads():
    """Two connections of one client, each with a POST /echo held back
    (25,000 and 26,000 bytes): the endpoints, the client's connections and
    (fetch task, held datagrams) of each upload."""
    server, client, conns = await two_connections()
    uploads = [await held_upload(client, conn, size) for conn, size in zip(conns, (25_000, 26_000))]
    return server, client, conns, uploads


def split_run(held, size=None):
    """The held datagrams of one size (by default the most common: a run one
    GRO read could return) and the others, each in the order sent."""
    if size is None:
        size = collections.Counter(len(d) for d in held).most_common(1)[0][0]
    return [d for d in held if len(d) == size], [d for d in held if len(d) != size]


def deliver(server, buffers, addr):
    """One readable event's worth: each buffer as one GRO read."""
    server._batch_begin()
    try:
        for datagrams, segment in buffers:
            server._segments_received(b"".join(datagrams), segment, addr)
    finally:
        server._batch_end()


def client_address(server):
    (addr,) = {c._peer for c in server.connections}
    return addr


UNKNOWN = bytes([0x40]) + bytes(8)

# (name, the datagrams of one GRO buffer built from the two connections'
# runs a and b and a stranger x of the same size, counters that change).
BATCH_CASES = [
    ("two connections", lambda a, b, x: a + b, {}),
    ("an unknown connection ID in the middle", lambda a, b, x: a[:2] + [x] + a[2:] + b,
     {"unknown_connection_id": 1}),
    ("a malformed datagram in the middle", lambda a, b, x: a[:1] + [b"\x00" + x[1:]] + a[1:] + b, {"malformed": 1}),
    ("interleaved", lambda a, b, x: [d for pair in zip(a, b) for d in pair] + a[len(b):] + b[len(a):], {}),
]


@pytest.mark.parametrize("name, layout, counters", BATCH_CASES, ids=[c[0] for c in BATCH_CASES])
def test_a_batch_for_several_connections_reaches_each(name, layout, counters):
    async def main():
        server, client, _, [(first, held_a), (second, held_b)] = await two_uploads()
        a, rest_a = split_run(held_a)
        b, rest_b = split_run(held_b, len(a[0]))
        assert len(a) > 3 and len(b) > 3
        datagrams = layout(a, b, UNKNOWN + bytes(len(a[0]) - len(UNKNOWN)))
        addr = client_address(server)
        before = collections.Counter(server.stats)
        with sends_caught(server, run=True) as sends:
            deliver(server, [(datagrams, len(a[0]))], addr)
        # Each connection answered (its ACKs, one send each) as the batch ended.
        assert len(sends) >= 2
        for d in rest_a + rest_b:
            server.datagram_received(d, addr)
        changed = {k: v - before[k] for k, v in server.stats.items() if v != before[k]}
        assert changed.pop("datagrams_received") == len(datagrams) + len(rest_a) + len(rest_b)
        assert changed == counters
        results = await asyncio.wait_for(asyncio.gather(first, second), 10)
        assert results == [[(200, payload(25_000))], [(200, payload(26_000))]]
        client.close()
        server.close()

    asyncio.run(main())


def test_a_batch_that_closes_a_connection_halfway():
    async def main():
        server, client, conns, [(first, held_a), (second, held_b)] = await two_uploads()
        a, rest_a = split_run(held_a)
        b, rest_b = split_run(held_b)
        victim = server._routes[a[0][1:9]]
        # The first connection closes: its CONNECTION_CLOSE ends the first
        # buffer (a shorter last datagram), more of its datagrams follow in
        # the next buffer of the same batch, then the other connection's.
        first.cancel()
        with sends_caught(client) as closing:
            conns[0].close()
        (close,) = closing
        addr = client_address(server)
        deliver(server, [(a[:2] + [close], len(a[0])), (a[2:], len(a[0])), (b, len(b[0]))], addr)
        for d in rest_b:
            server.datagram_received(d, addr)
        assert victim.h3.is_closed() and victim.h3.close_info() is not None
        assert server.stats["endpoint_errors"] == 0
        assert server.stats["datagrams_received"] >= len(a) + 1 + len(b)
        assert await asyncio.wait_for(second, 10) == [(200, payload(26_000))]
        client.close()
        server.close()

    asyncio.run(main())


def test_a_replaced_datagram_received_sees_every_datagram_of_a_gro_read():
    async def main():
        server, client, conns = await two_connections()
        received, _ = record_datagrams(server)
        task, held = await held_upload(client, conns[0], 25_000)
        run, rest = split_run(held)
        addr = client_address(server)
        deliver(server, [(run, len(run[0]))], addr)
        assert received == run
        for d in rest:
            server.datagram_received(d, addr)
        assert await asyncio.wait_for(task, 10) == [(200, payload(25_000))]
        client.close()
        server.close()

    asyncio.run(main())


# --- crediting at hand-over ---------------------------------------------------------


@pytest.mark.parametrize("credit_on_read", [True, False])
def test_data_is_credited_as_next_event_hands_it_over(credit_on_read):
    window = 20_000
    pair = Pair(client_kwargs={"transport_params": {"initial_max_stream_data_bidi_local": window}}).handshake()
    if credit_on_read:
        pair.client._endpoint_credit_on_read()
    stream = pair.client.send_request(b"GET", b"/", b"", [(b"host", b"h")])
    stream.end_message()
    pair.settle()
    request = next(e for e in pair.server_events() if type(e) is vask.Request)
    answer = pair.server.stream(request.stream_id)
    answer.send_response(200, [])
    answer.send_data(payload(5 * window))
    answer.end_message()
    got = bytearray()
    for _ in range(40):  # reading events is all the client does
        pair.settle()
        got += b"".join(e.data for e in pair.client_events() if type(e) is vask.Data)
    # Without the credit the body stops short of the client's stream window
    # (which the response's HEADERS and frame headers share).
    if credit_on_read:
        assert got == payload(5 * window)
    else:
        assert window - 100 < len(got) < window and got == payload(5 * window)[:len(got)]


def test_a_fault_in_the_endpoint_loses_one_datagram_of_a_gro_read():
    async def main():
        server, client, _, [(first, held_a), (second, held_b)] = await two_uploads()
        a, rest_a = split_run(held_a)
        b, rest_b = split_run(held_b, len(a[0]))
        receive = server._receive_segments
        faults = []

        def once(*args):
            if not faults:
                faults.append(args)
                raise RuntimeError("a fault of the endpoint")
            return receive(*args)

        server._receive_segments = once
        addr = client_address(server)
        before = server.stats["datagrams_received"]
        deliver(server, [(a + b, len(a[0]))], addr)
        for d in rest_a + rest_b:
            server.datagram_received(d, addr)
        # The first datagram is lost (QUIC repairs it); every other one arrives.
        assert server.stats["endpoint_errors"] == 1
        assert server.stats["datagrams_received"] - before == len(a) + len(b) - 1 + len(rest_a) + len(rest_b)
        results = await asyncio.wait_for(asyncio.gather(first, second), 10)
        assert results == [[(200, payload(25_000))], [(200, payload(26_000))]]
        client.close()
        server.close()

    asyncio.run(main())
