"""HPACK: vask's decoder against python3-hpack on the same header blocks.

The blocks are a browser-like sequence of requests on one connection,
encoded by hpack.Encoder with and without Huffman coding, so later blocks
refer to the dynamic table. Each pass decodes the whole sequence on a fresh
decoder and builds the (name, value) lists. Prints the median time per pass
for both and the ratio hpack/vask ("vask is N times faster"), once with
the (name, value) lists built as Python objects and once for the decoding
alone. ``--quick`` runs few passes (CI smoke run).
"""

import os
import statistics
import sys
import time

sys.path.append(os.environ.get("VASK_DIST_PACKAGES", "/usr/lib/python3/dist-packages"))

try:
    import _vask_hpack_bench as vh  # noqa: E402
except ImportError:  # pragma: no cover - reported, not fatal
    print("_vask_hpack_bench is not built; skipping")
    sys.exit(0)

try:
    import hpack  # noqa: E402
except ImportError:  # pragma: no cover
    hpack = None

QUICK = "--quick" in sys.argv
ROUNDS = 5 if QUICK else 15
PASSES = 20 if QUICK else 100

PAGES = ["/", "/index.html", "/static/app.js?v=1234", "/static/style.css", "/img/logo.png",
         "/api/v1/items?page=2", "/fonts/inter.woff2", "/favicon.ico"]


def browser_requests(n):
    out = []
    for i in range(n):
        path = PAGES[i % len(PAGES)]
        out.append([
            (b":method", b"GET"),
            (b":scheme", b"https"),
            (b":authority", b"www.example.com"),
            (b":path", path.encode()),
            (b"user-agent", b"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"),
            (b"accept", b"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"),
            (b"accept-language", b"en-US,en;q=0.9"),
            (b"accept-encoding", b"gzip, deflate, br"),
            (b"referer", b"https://www.example.com/index.html"),
            (b"cookie", b"session=8f2a7c91d3e04b6f; theme=dark; lang=en; n=%d" % (i % 3)),
            (b"sec-fetch-dest", b"document" if i % 8 == 0 else b"script"),
            (b"sec-fetch-mode", b"navigate" if i % 8 == 0 else b"no-cors"),
            (b"sec-fetch-site", b"same-origin"),
            (b"cache-control", b"no-cache"),
            (b"if-none-match", b"\"5e8f-17a3b2c4d-%d\"" % i),
        ])
    return out


def encode_sequence(requests, huffman):
    enc = hpack.Encoder()
    return [enc.encode(r, huffman=huffman) for r in requests]


def time_passes(fn):
    samples = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        fn()
        samples.append((time.perf_counter() - t0) / PASSES)
    return statistics.median(samples)


def vask_decode(blocks):
    return lambda: vh.decode(blocks, PASSES)


def vask_decode_only(blocks):
    return lambda: vh.decode_only(blocks, PASSES)


def hpack_decode(blocks):
    def run():
        for _ in range(PASSES):
            d = hpack.Decoder()
            for b in blocks:
                d.decode(b, raw=True)
    return run


def main():
    if hpack is None:
        print("python3-hpack is not installed; nothing to compare against")
        return 0
    requests = browser_requests(24)
    worst = None
    worst_engine = None
    for label, huffman in (("browser requests, Huffman", True), ("browser requests, raw", False)):
        blocks = encode_sequence(requests, huffman)
        # Both decoders must agree before their speed means anything.
        ours = vh.decode(blocks, 1)
        dec = hpack.Decoder()
        theirs = [[(bytes(n), bytes(v)) for n, v in dec.decode(b, raw=True)] for b in blocks]
        assert ours == theirs, "vask and hpack disagree on " + label
        t_vask = time_passes(vask_decode(blocks))
        t_engine = time_passes(vask_decode_only(blocks))
        t_hpack = time_passes(hpack_decode(blocks))
        ratio = t_hpack / t_vask
        worst = ratio if worst is None else min(worst, ratio)
        engine_ratio = t_hpack / t_engine
        worst_engine = engine_ratio if worst_engine is None else min(worst_engine, engine_ratio)
        size = sum(len(b) for b in blocks)
        print(f"decode {label}: {len(blocks)} blocks, {size} bytes; "
              f"hpack {t_hpack * 1e6:.1f} us per pass; "
              f"vask with (name, value) lists {t_vask * 1e6:.1f} us: {ratio:.1f} times faster; "
              f"vask decoding only {t_engine * 1e6:.1f} us: {engine_ratio:.1f} times faster")
    fields = requests[0]
    n = PASSES * 10
    t0 = time.perf_counter()
    for _ in range(n):
        vh.encode(fields)
    t_vask = (time.perf_counter() - t0) / n
    t0 = time.perf_counter()
    for _ in range(n):
        hpack.Encoder().encode(fields, huffman=False)
    t_hpack = (time.perf_counter() - t0) / n
    print(f"encode one request (fresh state each time): vask {t_vask * 1e6:.2f} us, "
          f"hpack {t_hpack * 1e6:.2f} us; vask is {t_hpack / t_vask:.1f} times faster")
    print(f"decode: vask is at least {worst:.1f} times faster than hpack with Python lists built, "
          f"{worst_engine:.1f} times for the decoding itself")
    return 0


if __name__ == "__main__":
    sys.exit(main())
