"""HTTP/2: a vask client and server against a python-h2 client and server,
each pair exchanging bytes in memory in one interpreter.

Cases: N small GET exchanges on one connection (request head, response head
and a short body, both directions parsed), and one 10 MiB response body
flowing under the windows with WINDOW_UPDATE credit. Prints the median time
of each case for both and the ratio h2/vask ("vask is N times faster").
``--quick`` runs few iterations (CI smoke run).
"""

import os
import statistics
import sys
import time

sys.path.append(os.environ.get("VASK_DIST_PACKAGES", "/usr/lib/python3/dist-packages"))

import vask  # noqa: E402

try:
    import h2.config  # noqa: E402
    import h2.connection  # noqa: E402
    import h2.events  # noqa: E402
except ImportError:  # pragma: no cover - reported, not fatal
    h2 = None

QUICK = "--quick" in sys.argv
REPEATS = 3 if QUICK else 5
SMALL = 2000 if QUICK else 10000
BIG = 10 * 1024 * 1024
BIG_ROUNDS = 1 if QUICK else 3
REQUEST = [(b"host", b"www.example.com"), (b"user-agent", b"bench/1.0"), (b"accept", b"*/*")]
RESPONSE = [(b"content-type", b"text/plain"), (b"content-length", b"12")]
BODY = b"hello world\n"
CHUNK = b"z" * 16384


def median(fn):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


# --- vask ---------------------------------------------------------------

# A connection serves at most 4096 peer streams in its life: both sides
# start a new pair of connections after this many exchanges.
PER_CONNECTION = 1000


def vask_small(n):
    done = 0
    for i in range(n):
        if i % PER_CONNECTION == 0:
            client = vask.H2Connection(vask.CLIENT)
            server = vask.H2Connection(vask.SERVER)
        s = client.send_request(b"GET", b"/index.html", b"2", REQUEST)
        s.end_message()
        server.receive_data(client.data_to_send())
        while (ev := server.next_event()) is not vask.NEED_DATA:
            if type(ev) is vask.Request:
                out = server.stream(ev.stream_id)
                out.send_response(200, RESPONSE)
                out.send_data(BODY)
                out.end_message()
        client.receive_data(server.data_to_send())
        while (ev := client.next_event()) is not vask.NEED_DATA:
            if type(ev) is vask.EndOfMessage:
                done += 1
    assert done == n


def vask_big_windowed():
    """The body offered as the windows allow, the way the h2 case sends it."""
    client = vask.H2Connection(vask.CLIENT)
    server = vask.H2Connection(vask.SERVER)
    client.send_request(b"GET", b"/big", b"2", REQUEST).end_message()
    server.receive_data(client.data_to_send())
    out = None
    while (ev := server.next_event()) is not vask.NEED_DATA:
        if type(ev) is vask.Request:
            out = server.stream(ev.stream_id)
            out.send_response(200, [(b"content-length", str(BIG).encode())])
    sent = received = 0
    ended = False
    while not ended:
        while sent < BIG:
            n = min(BIG - sent, out.send_window, server.send_window, len(CHUNK))
            if n <= 0:
                break
            out.send_data(CHUNK[:n])
            sent += n
            if sent == BIG:
                out.end_message()
        client.receive_data(server.data_to_send())
        while (ev := client.next_event()) is not vask.NEED_DATA:
            if type(ev) is vask.Data:
                received += len(ev.data)
            elif type(ev) is vask.EndOfMessage:
                ended = True
        server.receive_data(client.data_to_send())
        while server.next_event() is not vask.NEED_DATA:
            pass
    assert received == BIG


def vask_big():
    """The whole body handed over at once and parked in the engine."""
    client = vask.H2Connection(vask.CLIENT)
    server = vask.H2Connection(vask.SERVER)
    client.send_request(b"GET", b"/big", b"2", REQUEST).end_message()
    server.receive_data(client.data_to_send())
    while (ev := server.next_event()) is not vask.NEED_DATA:
        if type(ev) is vask.Request:
            out = server.stream(ev.stream_id)
            out.send_response(200, [(b"content-length", str(BIG).encode())])
            for _ in range(BIG // len(CHUNK)):
                out.send_data(CHUNK)  # parked beyond the windows
            out.end_message()
    received, ended = 0, False
    while not ended:
        client.receive_data(server.data_to_send())
        while (ev := client.next_event()) is not vask.NEED_DATA:
            if type(ev) is vask.Data:
                received += len(ev.data)
            elif type(ev) is vask.EndOfMessage:
                ended = True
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


def h2_small(n):
    done = 0
    for i in range(n):
        if i % PER_CONNECTION == 0:
            client, server = h2_pair()
        sid = client.get_next_available_stream_id()
        client.send_headers(sid, H2_REQUEST, end_stream=True)
        for ev in server.receive_data(client.data_to_send()):
            if type(ev) is h2.events.RequestReceived:
                server.send_headers(ev.stream_id, [(b":status", b"200")] + RESPONSE)
                server.send_data(ev.stream_id, BODY, end_stream=True)
        for ev in client.receive_data(server.data_to_send()):
            if type(ev) is h2.events.StreamEnded:
                done += 1
    assert done == n


def h2_big():
    client, server = h2_pair()
    client.send_headers(1, [(b":method", b"GET"), (b":scheme", b"http"), (b":authority", b"a"),
                            (b":path", b"/big")], end_stream=True)
    server.receive_data(client.data_to_send())
    server.send_headers(1, [(b":status", b"200"), (b"content-length", str(BIG).encode())])
    sent = received = 0
    ended = False
    while not ended:
        while sent < BIG:
            n = min(BIG - sent, server.local_flow_control_window(1), server.max_outbound_frame_size)
            if n <= 0:
                break
            server.send_data(1, CHUNK[:n], end_stream=sent + n == BIG)
            sent += n
        for ev in client.receive_data(server.data_to_send()):
            if type(ev) is h2.events.DataReceived:
                received += len(ev.data)
                client.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif type(ev) is h2.events.StreamEnded:
                ended = True
        server.receive_data(client.data_to_send())
    assert received == BIG


def report(name, vask_time, h2_time, unit):
    if h2_time is None:
        print(f"{name:<34} vask {vask_time * 1e6:10.2f} us/{unit}   (python-h2 not installed)")
        return
    print(f"{name:<34} vask {vask_time * 1e6:10.2f} us/{unit}   h2 {h2_time * 1e6:10.2f} us/{unit}   "
          f"vask is {h2_time / vask_time:6.1f}x faster")


def main():
    v_small = median(lambda: vask_small(SMALL)) / SMALL
    h_small = median(lambda: h2_small(SMALL)) / SMALL if h2 else None
    report(f"small GET exchange (x{SMALL})", v_small, h_small, "exchange")
    h_big = median(lambda: [h2_big() for _ in range(BIG_ROUNDS)]) / BIG_ROUNDS if h2 else None
    mib = BIG / (1 << 20)
    for name, fn in (("10 MiB body, sent as windows allow", vask_big_windowed),
                     ("10 MiB body, parked at once", vask_big)):
        v_big = median(lambda: [fn() for _ in range(BIG_ROUNDS)]) / BIG_ROUNDS
        report(name, v_big, h_big, "body")
        line = f"{'':<34} vask {mib / v_big:10.1f} MiB/s"
        if h_big:
            line += f"   h2 {mib / h_big:10.1f} MiB/s"
        print(line)


if __name__ == "__main__":
    main()
