"""HTTP/2: a vask client and server against a python-h2 client and server,
each pair exchanging bytes in memory in one interpreter.

Cases: small GET exchanges (request head, response head and a short body,
both directions parsed) with 1, 10 and 100 streams in flight at once; and
one 10 MiB response body flowing under the windows with WINDOW_UPDATE
credit. Both sides read every header and count every body byte; the body
is handed over as fresh 16 KiB slices of one 10 MiB object on both sides.
Each row runs both in alternating rounds and prints the median time and
the ratio h2/vask ("vask is N times faster") with its spread over the
rounds. ``--quick`` runs few iterations (CI smoke run).
"""

import os
import statistics
import sys

sys.path.append(os.environ.get("VASK_DIST_PACKAGES", "/usr/lib/python3/dist-packages"))

import vask  # noqa: E402
from rounds import timed, compare, report, report_alone, time_only  # noqa: E402

try:
    import h2.config  # noqa: E402
    import h2.connection  # noqa: E402
    import h2.events  # noqa: E402
except ImportError:  # pragma: no cover - reported, not fatal
    h2 = None

QUICK = "--quick" in sys.argv
ROUNDS = 3 if QUICK else 7
SMALL = 1000 if QUICK else 10000
BIG_BODY = bytes(range(256)) * (10 * 4096)  # 10 MiB
BIG = len(BIG_BODY)
SLICE = 16384
REQUEST = [(b"host", b"www.example.com"), (b"user-agent", b"bench/1.0"), (b"accept", b"*/*")]
RESPONSE = [(b"content-type", b"text/plain"), (b"content-length", b"12")]
BODY = b"hello world\n"

# A connection serves at most 4096 peer streams in its life: both sides
# start a new pair of connections after this many exchanges.
PER_CONNECTION = 1000


def read_headers(headers):
    for _name, _value in headers:
        pass


# --- vask ---------------------------------------------------------------

def vask_small(concurrent):
    def run(n):
        done = 0
        client = server = None
        for i in range(0, n, concurrent):
            if i % PER_CONNECTION == 0:
                client = vask.H2Connection(vask.CLIENT)
                server = vask.H2Connection(vask.SERVER)
            for _ in range(concurrent):
                client.send_request(b"GET", b"/index.html", b"2", REQUEST).end_message()
            server.receive_data(client.data_to_send())
            while (ev := server.next_event()) is not vask.NEED_DATA:
                if type(ev) is vask.Request:
                    read_headers(ev.headers)
                    out = server.stream(ev.stream_id)
                    out.send_response(200, RESPONSE)
                    out.send_data(BODY)
                    out.end_message()
            client.receive_data(server.data_to_send())
            got = 0
            while (ev := client.next_event()) is not vask.NEED_DATA:
                t = type(ev)
                if t is vask.Response:
                    read_headers(ev.headers)
                elif t is vask.Data:
                    got += len(ev.data)
                elif t is vask.EndOfMessage:
                    done += 1
            assert got == concurrent * len(BODY)
        assert done == n
    return run


def vask_pair_with_response():
    client = vask.H2Connection(vask.CLIENT)
    server = vask.H2Connection(vask.SERVER)
    client.send_request(b"GET", b"/big", b"2", REQUEST).end_message()
    server.receive_data(client.data_to_send())
    out = None
    while (ev := server.next_event()) is not vask.NEED_DATA:
        if type(ev) is vask.Request:
            read_headers(ev.headers)
            out = server.stream(ev.stream_id)
            out.send_response(200, [(b"content-length", str(BIG).encode())])
    return client, server, out


def vask_drain_client(client):
    got, ended = 0, False
    while (ev := client.next_event()) is not vask.NEED_DATA:
        t = type(ev)
        if t is vask.Data:
            got += len(ev.data)
        elif t is vask.Response:
            read_headers(ev.headers)
        elif t is vask.EndOfMessage:
            ended = True
    return got, ended


def vask_big_windowed(n):
    """The body offered as the windows allow, the way the h2 case sends it."""
    for _ in range(n):
        client, server, out = vask_pair_with_response()
        sent = received = 0
        ended = False
        while not ended:
            while sent < BIG:
                k = min(BIG - sent, out.send_window, server.send_window, SLICE)
                if k <= 0:
                    break
                out.send_data(BIG_BODY[sent:sent + k])
                sent += k
                if sent == BIG:
                    out.end_message()
            client.receive_data(server.data_to_send())
            got, ended = vask_drain_client(client)
            received += got
            server.receive_data(client.data_to_send())
            while server.next_event() is not vask.NEED_DATA:
                pass
        assert received == BIG


def vask_big_parked(n):
    """The whole body handed over at once and parked in the engine."""
    for _ in range(n):
        client, server, out = vask_pair_with_response()
        for sent in range(0, BIG, SLICE):
            out.send_data(BIG_BODY[sent:sent + SLICE])  # parked beyond the windows
        out.end_message()
        received, ended = 0, False
        while not ended:
            client.receive_data(server.data_to_send())
            got, ended = vask_drain_client(client)
            received += got
            server.receive_data(client.data_to_send())  # WINDOW_UPDATEs flush what is parked
            while server.next_event() is not vask.NEED_DATA:
                pass
        assert received == BIG


# --- h2 -----------------------------------------------------------------

def h2_pair():
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding=None))
    client.initiate_connection()
    server.initiate_connection()
    return client, server


H2_REQUEST = [(b":method", b"GET"), (b":scheme", b"http"), (b":authority", b"www.example.com"),
              (b":path", b"/index.html"), (b"user-agent", b"bench/1.0"), (b"accept", b"*/*")]


def h2_small(concurrent):
    def run(n):
        done = 0
        client = server = None
        for i in range(0, n, concurrent):
            if i % PER_CONNECTION == 0:
                client, server = h2_pair()
            for _ in range(concurrent):
                client.send_headers(client.get_next_available_stream_id(), H2_REQUEST, end_stream=True)
            for ev in server.receive_data(client.data_to_send()):
                if type(ev) is h2.events.RequestReceived:
                    read_headers(ev.headers)
                    server.send_headers(ev.stream_id, [(b":status", b"200")] + RESPONSE)
                    server.send_data(ev.stream_id, BODY, end_stream=True)
            got = 0
            for ev in client.receive_data(server.data_to_send()):
                t = type(ev)
                if t is h2.events.ResponseReceived:
                    read_headers(ev.headers)
                elif t is h2.events.DataReceived:
                    got += len(ev.data)
                elif t is h2.events.StreamEnded:
                    done += 1
            assert got == concurrent * len(BODY)
        assert done == n
    return run


def h2_big(n):
    for _ in range(n):
        client, server = h2_pair()
        client.send_headers(1, H2_REQUEST, end_stream=True)
        for ev in server.receive_data(client.data_to_send()):
            if type(ev) is h2.events.RequestReceived:
                read_headers(ev.headers)
        server.send_headers(1, [(b":status", b"200"), (b"content-length", str(BIG).encode())])
        sent = received = 0
        ended = False
        while not ended:
            while sent < BIG:
                k = min(BIG - sent, server.local_flow_control_window(1), server.max_outbound_frame_size, SLICE)
                if k <= 0:
                    break
                server.send_data(1, BIG_BODY[sent:sent + k], end_stream=sent + k == BIG)
                sent += k
            for ev in client.receive_data(server.data_to_send()):
                t = type(ev)
                if t is h2.events.DataReceived:
                    received += len(ev.data)
                    client.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif t is h2.events.ResponseReceived:
                    read_headers(ev.headers)
                elif t is h2.events.StreamEnded:
                    ended = True
            server.receive_data(client.data_to_send())
        assert received == BIG


def main():
    print(f"HTTP/2 benchmark ({'quick' if QUICK else 'full'}; medians of {ROUNDS} alternating rounds)")
    # The body figure before anything else ran (after a warm-up that lets
    # the allocator reach its working size), to compare with the same
    # figure after the small exchanges below: the two must agree.
    bodies = (("windowed", vask_big_windowed), ("parked", vask_big_parked))
    fresh = {label: time_only(fn, 1, ROUNDS, warm=5) for label, fn in bodies}
    for concurrent in (1, 10, 100):
        name = f"small GET exchange, {concurrent} at a time (per exchange)"
        if h2 is None:
            report_alone(name, time_only(vask_small(concurrent), SMALL, ROUNDS, concurrent), "python-h2 not installed")
            continue
        tv, th, ratios = compare(vask_small(concurrent), h2_small(concurrent), SMALL, ROUNDS, concurrent)
        report(name, "h2", tv, th, ratios)
    mib = BIG / (1 << 20)
    for name, fn in (("10 MiB body, sent as windows allow", vask_big_windowed),
                     ("10 MiB body, vask parks it at once", vask_big_parked)):
        if h2 is None:
            tv = time_only(fn, 1, ROUNDS)
            report_alone(name, tv, "python-h2 not installed", unit="ms")
            continue
        tv, th, ratios = compare(fn, h2_big, 1, ROUNDS, warm=3)
        report(name, "h2", tv, th, ratios, unit="ms")
        print(f"{'':<52} vask {mib / tv:10.1f} MiB/s   h2 {mib / th:10.1f} MiB/s")
    for label, fn in bodies:
        after = [timed(fn, 1) / fresh[label] for _ in range(ROUNDS)]
        print(f"{'10 MiB body (' + label + ') after small GETs / before':<52} vask x{statistics.median(after):5.2f} "
              f"(rounds x{min(after):.2f} .. x{max(after):.2f}; 1.0 = stable)")


if __name__ == "__main__":
    main()
