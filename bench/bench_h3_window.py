"""HTTP/3 bulk transfer in memory: a vask client and server in one
interpreter, one response body carried datagram by datagram, the client
giving credit back with consume_data as it reads.

The same transfer runs with a 1 MiB and a 16 MiB flow-control window in
alternating rounds. Prints the CPU seconds per GB of client and server
together for both and the ratio 16 MiB / 1 MiB: the cost per byte must not
grow with the window (1.0 = it does not). ``--quick`` moves less data.
"""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import vask  # noqa: E402

try:
    from h3_credentials import openssl_available, server_credentials  # noqa: E402
except ImportError:  # pragma: no cover
    openssl_available = None

QUICK = "--quick" in sys.argv
ROUNDS = 2 if QUICK else 5
TOTAL = (8 if QUICK else 50) * 1000 * 1000
CHUNK = bytes(range(256)) * 256  # 64 KiB
WINDOWS = (1 << 20, 16 << 20)


def transfer(window):
    """CPU seconds per byte of one response of TOTAL bytes."""
    creds = server_credentials()
    tp = {"initial_max_data": window, "initial_max_stream_data_bidi_local": window,
          "initial_max_stream_data_bidi_remote": window}
    server = vask.H3Connection(vask.SERVER, credentials=creds, transport_params=tp)
    client = vask.H3Connection(vask.CLIENT, server_certificate=creds["certificate"], server_name=b"localhost",
                               transport_params=tp)
    now = 1_000_000
    for _ in range(50):
        moved = 0
        for d in client.data_to_send():
            server.receive_datagram(d, now, b"client")
            moved += 1
        for d in server.data_to_send():
            client.receive_datagram(d, now, b"server")
            moved += 1
        now += 1000
        if not moved:
            break
    client.send_request(b"GET", b"/big", b"", [(b"host", b"localhost")]).end_message()
    for d in client.data_to_send():
        server.receive_datagram(d, now, b"client")
    while server.next_event() is not vask.NEED_DATA:
        pass
    srv = server.stream(0)
    srv.send_response(200, [(b"content-length", str(TOTAL).encode())])
    sent = received = 0
    done = False
    start = time.process_time()
    while not done:
        # Keep about 1 MiB offered beyond what has left.
        while sent < TOTAL and (srv.pending_bytes or 0) < (1 << 20):
            n = min(len(CHUNK), TOTAL - sent)
            srv.send_data(CHUNK[:n])
            sent += n
            if sent == TOTAL:
                srv.end_message()
        server.handle_timeout(now)
        out = server.data_to_send()
        # Events are drained between slices of datagrams, as an endpoint
        # reading its socket would.
        for i in range(0, len(out), 256):
            for d in out[i:i + 256]:
                client.receive_datagram(d, now, b"server")
            while (ev := client.next_event()) is not vask.NEED_DATA:
                t = type(ev)
                if t is vask.Data:
                    received += len(ev.data)
                    client.consume_data(0, len(ev.data))
                elif t is vask.EndOfMessage:
                    done = True
        client.handle_timeout(now)
        for d in client.data_to_send():
            server.receive_datagram(d, now, b"client")
        now += 200
    cpu = time.process_time() - start
    assert received == TOTAL
    return cpu / TOTAL


def main():
    if openssl_available is None or not openssl_available():
        print("the openssl tool makes the test certificates; skipping")
        return 0
    print(f"HTTP/3 in-memory transfer ({'quick' if QUICK else 'full'}; {TOTAL / 1e6:.0f} MB, "
          f"medians of {ROUNDS} alternating rounds)")
    small, big, ratios = [], [], []
    for r in range(ROUNDS):
        order = WINDOWS if r % 2 == 0 else WINDOWS[::-1]
        got = {w: transfer(w) for w in order}
        small.append(got[WINDOWS[0]])
        big.append(got[WINDOWS[1]])
        ratios.append(big[-1] / small[-1])
    print(f"{'CPU s/GB, client + server, 1 MiB window':<52} vask {statistics.median(small) * 1e9:8.2f}")
    print(f"{'CPU s/GB, client + server, 16 MiB window':<52} vask {statistics.median(big) * 1e9:8.2f}")
    print(f"{'per-byte cost, 16 MiB / 1 MiB window':<52} x{statistics.median(ratios):5.2f} "
          f"(rounds x{min(ratios):.2f} .. x{max(ratios):.2f}; 1.0 = no growth)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
