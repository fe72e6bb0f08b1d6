"""HTTP/1.1: vask against h11 on the same byte streams, in one interpreter.

Both sides take the same input and consume the same events: every header
of every request is read (h11 builds its lists eagerly; vask's HeaderBlock
is read item by item), every Data event's bytes are counted. Each row runs
both in alternating rounds and prints the median time per iteration and
the ratio h11/vask ("vask is N times faster") with its spread over the
rounds. The row "in one exact-size object" is vask's zero-copy case (the
whole body as the one bytes object passed, kept by reference) and h11's
worst; the 64 KiB reads are what a socket delivers. ``--quick`` runs few
iterations (CI smoke run).
"""

import os
import statistics
import sys
import time

sys.path.append(os.environ.get("VASK_DIST_PACKAGES", "/usr/lib/python3/dist-packages"))

import vask  # noqa: E402
from rounds import compare, report, report_alone, time_only  # noqa: E402

try:
    import h11  # noqa: E402
except ImportError:  # pragma: no cover - reported, not fatal
    h11 = None

QUICK = "--quick" in sys.argv
ROUNDS = 3 if QUICK else 9

BROWSER_GET = (
    b"GET /static/app.js?v=1234 HTTP/1.1\r\n"
    b"Host: www.example.com\r\n"
    b"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    b"Accept: */*\r\n"
    b"Accept-Language: en-US,en;q=0.9\r\n"
    b"Accept-Encoding: gzip, deflate, br\r\n"
    b"Referer: https://www.example.com/index.html\r\n"
    b"Connection: keep-alive\r\n"
    b"Cookie: session=8f2a7c91d3e04b6f; theme=dark; lang=en\r\n"
    b"Sec-Fetch-Dest: script\r\n"
    b"Sec-Fetch-Mode: no-cors\r\n"
    b"Sec-Fetch-Site: same-origin\r\n"
    b"Pragma: no-cache\r\n"
    b"Cache-Control: no-cache\r\n"
    b"If-None-Match: \"5e8f-17a3b2c4d\"\r\n"
    b"DNT: 1\r\n"
    b"\r\n"
)
SMALL_GET = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
BODY_1M = b"x" * (1 << 20)
BODY_HEAD = b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % len(BODY_1M)
# The upload as a socket delivers it: 64 KiB reads, the head inside the first.
READ_SIZE = 64 * 1024
_UPLOAD = BODY_HEAD + BODY_1M
UPLOAD_READS = [_UPLOAD[i:i + READ_SIZE] for i in range(0, len(_UPLOAD), READ_SIZE)]
RESPONSE_BODY = b"y" * 1024
RESPONSE_FIELDS = [(b"Content-Type", b"text/plain"), (b"Content-Length", b"1024"),
                   (b"Cache-Control", b"max-age=0")]


def read_headers(headers):
    for _name, _value in headers:
        pass


# --- vask ---------------------------------------------------------------

# The loops have the shape of h11_parse: one method call per event.
def vask_parse(n):
    for _ in range(n):
        c = vask.H1Connection(vask.SERVER)
        c.receive_data(BROWSER_GET)
        while (ev := c.next_event()) is not vask.NEED_DATA:
            if type(ev) is vask.Request:
                read_headers(ev.headers)


def vask_parse_eager(n):
    for _ in range(n):
        c = vask.H1Connection(vask.SERVER)
        c.receive_data(BROWSER_GET)
        while (ev := c._next_event_eager_for_benchmark()) is not vask.NEED_DATA:
            if type(ev) is vask.Request:
                read_headers(ev.headers)


def vask_pipelined(buf, count):
    def run(n):
        for _ in range(n):
            c = vask.H1Connection(vask.SERVER)
            c.receive_data(buf)
            for _ in range(count):
                while (ev := c.next_event()) is not vask.NEED_DATA:
                    if type(ev) is vask.Request:
                        read_headers(ev.headers)
                c.send_response(200, [(b"Content-Length", b"0")])
                c.end_message()
                c.start_next_cycle()
            c.data_to_send()
    return run


def vask_upload(reads):
    def run(n):
        for _ in range(n):
            c = vask.H1Connection(vask.SERVER)
            got = 0
            for piece in reads:
                c.receive_data(piece)
                while (ev := c.next_event()) is not vask.NEED_DATA:
                    if type(ev) is vask.Data:
                        got += len(ev.data)
                    elif type(ev) is vask.Request:
                        read_headers(ev.headers)
            assert got == len(BODY_1M)
    return run


def vask_serialize(n):
    for _ in range(n):
        c = vask.H1Connection(vask.SERVER)
        c.receive_data(SMALL_GET)
        while c.next_event() is not vask.NEED_DATA:
            pass
        c.send_response(200, RESPONSE_FIELDS)
        c.send_data(RESPONSE_BODY)
        c.end_message()
        c.data_to_send()


def vask_bytewise(head):
    c = vask.H1Connection(vask.SERVER)
    start = time.perf_counter()
    for i in range(len(head)):
        c.receive_data(head[i:i + 1])
        c.next_event()
    return time.perf_counter() - start


# --- h11 ----------------------------------------------------------------

def h11_parse(n):
    for _ in range(n):
        c = h11.Connection(h11.SERVER)
        c.receive_data(BROWSER_GET)
        while (ev := c.next_event()) is not h11.NEED_DATA:
            if type(ev) is h11.Request:
                read_headers(ev.headers)


def h11_pipelined(buf, count):
    def run(n):
        for _ in range(n):
            c = h11.Connection(h11.SERVER)
            c.receive_data(buf)
            for _ in range(count):
                while True:
                    ev = c.next_event()
                    if ev is h11.NEED_DATA or ev is h11.PAUSED:
                        break
                    if type(ev) is h11.Request:
                        read_headers(ev.headers)
                    elif type(ev) is h11.EndOfMessage:
                        break
                c.send(h11.Response(status_code=200, headers=[(b"Content-Length", b"0")]))
                c.send(h11.EndOfMessage())
                c.start_next_cycle()
    return run


def h11_upload(reads):
    def run(n):
        for _ in range(n):
            c = h11.Connection(h11.SERVER)
            got = 0
            for piece in reads:
                c.receive_data(piece)
                while (ev := c.next_event()) is not h11.NEED_DATA:
                    if type(ev) is h11.Data:
                        got += len(ev.data)
                    elif type(ev) is h11.Request:
                        read_headers(ev.headers)
                    elif type(ev) is h11.EndOfMessage:
                        break
            assert got == len(BODY_1M)
    return run


def h11_serialize(n):
    for _ in range(n):
        c = h11.Connection(h11.SERVER)
        c.receive_data(SMALL_GET)
        while c.next_event() is not h11.NEED_DATA:
            pass
        out = c.send(h11.Response(status_code=200, headers=RESPONSE_FIELDS))
        out += c.send(h11.Data(data=RESPONSE_BODY))
        out += c.send(h11.EndOfMessage())


def main():
    scale = 1 if QUICK else 20
    pipelined_count = 1000 if QUICK else 10000
    pipelined = SMALL_GET * pipelined_count
    print(f"HTTP/1.1 benchmark ({'quick' if QUICK else 'full'}; medians of {ROUNDS} alternating rounds)")
    cases = [
        ("browser GET (15 headers), every header read", vask_parse, h11_parse, 500 * scale),
        ("same, vask's eager header lists", vask_parse_eager, h11_parse, 500 * scale),
        (f"{pipelined_count} pipelined requests + responses", vask_pipelined(pipelined, pipelined_count),
         h11_pipelined(pipelined, pipelined_count), 1),
        ("1 MiB upload in 64 KiB reads", vask_upload(UPLOAD_READS), h11_upload(UPLOAD_READS), 5 * scale),
        ("1 MiB body in one exact-size object (zero-copy)", vask_upload([BODY_HEAD, BODY_1M]),
         h11_upload([BODY_HEAD, BODY_1M]), 5 * scale),
        ("serialize response + 1 KiB body (data_to_send)", vask_serialize, h11_serialize, 200 * scale),
    ]
    for name, fv, fh, n in cases:
        if h11 is None:
            report_alone(name, time_only(fv, n, ROUNDS), "h11 not installed")
            continue
        tv, th, ratios = compare(fv, fh, n, ROUNDS)
        report(name, "h11", tv, th, ratios)

    # Byte-at-a-time heads: the cost per byte must not grow with the head.
    def head_of(size):
        line = b"X-Filler-%03d: " + b"v" * 900 + b"\r\n"
        lines, total, i = [], 0, 0
        while total < size - 64:
            lines.append(line % i)
            total += len(lines[-1])
            i += 1
        return b"GET / HTTP/1.1\r\nHost: a\r\n" + b"".join(lines) + b"\r\n"
    small, big = head_of(16 * 1024), head_of(60 * 1024)
    growth = []
    for _ in range(ROUNDS):
        ts = vask_bytewise(small) / len(small)
        tb = vask_bytewise(big) / len(big)
        growth.append(tb / ts)
    print(f"{'head fed one byte at a time, per byte 60 vs 16 KiB':<52} growth x{statistics.median(growth):4.2f} "
          f"(rounds x{min(growth):.2f} .. x{max(growth):.2f}; 1.0 = linear)")


if __name__ == "__main__":
    main()
