"""HTTP/1.1: vask against h11 on the same byte streams, in one interpreter.

Prints the median time of each case for both and the ratio h11/vask
("vask is N times faster"). ``--quick`` runs few iterations (CI smoke run).
"""

import os
import statistics
import sys
import time

sys.path.append(os.environ.get("VASK_DIST_PACKAGES", "/usr/lib/python3/dist-packages"))

import vask  # noqa: E402

try:
    import h11  # noqa: E402
except ImportError:  # pragma: no cover - reported, not fatal
    h11 = None

QUICK = "--quick" in sys.argv
REPEATS = 3 if QUICK else 7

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
RESPONSE_BODY = b"y" * 1024
RESPONSE_FIELDS = [(b"Content-Type", b"text/plain"), (b"Content-Length", b"1024"),
                   (b"Cache-Control", b"max-age=0")]


def median_time(fn, iterations):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn(iterations)
        times.append(time.perf_counter() - start)
    return statistics.median(times) / iterations


# --- vask ---------------------------------------------------------------

def vask_parse(n, eager=False):
    for _ in range(n):
        c = vask.H1Connection(vask.SERVER)
        c.receive_data(BROWSER_GET)
        nxt = c._next_event_eager_for_benchmark if eager else c.next_event
        while nxt() is not vask.NEED_DATA:
            pass


def vask_pipelined(buf, count):
    def run(n):
        for _ in range(n):
            c = vask.H1Connection(vask.SERVER)
            c.receive_data(buf)
            for _ in range(count):
                while c.next_event() is not vask.NEED_DATA:
                    pass
                c.send_response(200, [(b"Content-Length", b"0")])
                c.end_message()
                c.start_next_cycle()
            c.data_to_send()
    return run


def vask_body(n):
    # The usual loop: the head is read before the body arrives.
    for _ in range(n):
        c = vask.H1Connection(vask.SERVER)
        c.receive_data(BODY_HEAD)
        c.next_event()
        c.receive_data(BODY_1M)
        while c.next_event() is not vask.NEED_DATA:
            pass


def vask_serialize(n):
    conns = []
    for _ in range(n):
        c = vask.H1Connection(vask.SERVER)
        c.receive_data(SMALL_GET)
        while c.next_event() is not vask.NEED_DATA:
            pass
        conns.append(c)
    start = time.perf_counter()
    for c in conns:
        c.send_response(200, RESPONSE_FIELDS)
        c.send_data(RESPONSE_BODY)
        c.end_message()
        c.data_to_send()
    return time.perf_counter() - start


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
        while c.next_event() is not h11.NEED_DATA:
            pass


def h11_pipelined(buf, count):
    def run(n):
        for _ in range(n):
            c = h11.Connection(h11.SERVER)
            c.receive_data(buf)
            for _ in range(count):
                while True:
                    e = c.next_event()
                    if e is h11.NEED_DATA or e is h11.PAUSED:
                        break
                    if type(e) is h11.EndOfMessage:
                        break
                c.send(h11.Response(status_code=200, headers=[(b"Content-Length", b"0")]))
                c.send(h11.EndOfMessage())
                c.start_next_cycle()
    return run


def h11_body(n):
    for _ in range(n):
        c = h11.Connection(h11.SERVER)
        c.receive_data(BODY_HEAD)
        c.next_event()
        c.receive_data(BODY_1M)
        while c.next_event() is not h11.NEED_DATA:
            pass


def h11_serialize(n):
    conns = []
    for _ in range(n):
        c = h11.Connection(h11.SERVER)
        c.receive_data(SMALL_GET)
        while c.next_event() is not h11.NEED_DATA:
            pass
        conns.append(c)
    start = time.perf_counter()
    for c in conns:
        out = c.send(h11.Response(status_code=200, headers=RESPONSE_FIELDS))
        out += c.send(h11.Data(data=RESPONSE_BODY))
        out += c.send(h11.EndOfMessage())
    return time.perf_counter() - start


def timed_serialize(fn, n):
    return statistics.median(fn(n) for _ in range(REPEATS)) / n


def report(name, t_vask, t_h11):
    if t_h11 is None:
        print(f"{name:<46} vask {t_vask * 1e6:10.2f} us   (h11 not installed)")
        return
    print(f"{name:<46} vask {t_vask * 1e6:10.2f} us   h11 {t_h11 * 1e6:10.2f} us   "
          f"vask/h11 speed-up x{t_h11 / t_vask:6.1f}")


def main():
    scale = 1 if QUICK else 20
    pipelined_count = 1000 if QUICK else 10000
    pipelined = SMALL_GET * pipelined_count
    print(f"HTTP/1.1 benchmark ({'quick' if QUICK else 'full'}; medians of {REPEATS})")
    cases = [
        ("parse browser GET (15 headers) to events", lambda n: vask_parse(n), h11_parse, 500 * scale),
        ("same, eager header lists", lambda n: vask_parse(n, eager=True), h11_parse, 500 * scale),
        (f"{pipelined_count} pipelined requests + responses", vask_pipelined(pipelined, pipelined_count),
         h11_pipelined(pipelined, pipelined_count), 1),
        ("1 MiB Content-Length body", vask_body, h11_body, 5 * scale),
    ]
    for name, fv, fh, n in cases:
        tv = median_time(fv, n)
        th = median_time(fh, n) if (fh and h11) else None
        report(name, tv, th)
    tv = timed_serialize(vask_serialize, 200 * scale)
    th = timed_serialize(h11_serialize, 200 * scale) if h11 else None
    report("serialize response + 1 KiB body (data_to_send)", tv, th)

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
    ts = statistics.median(vask_bytewise(small) for _ in range(REPEATS)) / len(small)
    tb = statistics.median(vask_bytewise(big) for _ in range(REPEATS)) / len(big)
    print(f"{'head fed one byte at a time, per byte':<46} 16 KiB {ts * 1e9:8.1f} ns   "
          f"60 KiB {tb * 1e9:8.1f} ns   growth x{tb / ts:4.2f} (1.0 = linear)")


if __name__ == "__main__":
    main()
