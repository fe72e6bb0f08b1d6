"""HPACK: vask's codec against python3-hpack on the same header blocks.

Decode: the blocks are a browser-like sequence of 24 requests on one
connection, encoded by hpack.Encoder with and without Huffman coding, so
later blocks refer to the dynamic table. Each pass decodes the whole
sequence on a fresh decoder and builds the (name, value) lists of bytes on
both sides: the headline ratio. vask's lists are made by the code that makes
an HTTP/2 event's headers (the bench module links it), so the row costs what
users get. vask's decoding without building Python objects is printed
alone, as a measure of the engine, not compared.

Encode: a 40-request page load with the same choices on both sides: no
field enters the dynamic table (vask writes literals without indexing,
hpack never-indexed literals) and no Huffman coding; the encoded sizes of
both are printed, and hpack's default (indexing and Huffman) size for
reference.

Every row runs both in alternating rounds and prints the ratio
hpack/vask ("vask is N times faster") with its spread over the rounds.
``--quick`` runs few passes (CI smoke run).
"""

import os
import sys

sys.path.append(os.environ.get("VASK_DIST_PACKAGES", "/usr/lib/python3/dist-packages"))

from rounds import compare, report, report_alone, time_only  # noqa: E402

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
ROUNDS = 3 if QUICK else 9
PASSES = 20 if QUICK else 200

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


def vask_decode(blocks):
    return lambda n: vh.decode(blocks, n)


def vask_decode_only(blocks):
    return lambda n: vh.decode_only(blocks, n)


def hpack_decode(blocks):
    def run(n):
        for _ in range(n):
            d = hpack.Decoder()
            for b in blocks:
                d.decode(b, raw=True)
    return run


def vask_encode(page):
    def run(n):
        for _ in range(n):
            for fields in page:
                vh.encode(fields)
    return run


def hpack_encode(page):
    never = [[hpack.NeverIndexedHeaderTuple(k, v) for k, v in fields] for fields in page]

    def run(n):
        for _ in range(n):
            enc = hpack.Encoder()
            for fields in never:
                enc.encode(fields, huffman=False)
    return run, never


def main():
    if hpack is None:
        print("python3-hpack is not installed; nothing to compare against")
        return 0
    print(f"HPACK benchmark ({'quick' if QUICK else 'full'}; medians of {ROUNDS} alternating rounds)")
    requests = browser_requests(24)
    for label, huffman in (("Huffman", True), ("raw", False)):
        blocks = encode_sequence(requests, huffman)
        # Both decoders must agree before their speed means anything.
        ours = vh.decode(blocks, 1)
        dec = hpack.Decoder()
        theirs = [[(bytes(n), bytes(v)) for n, v in dec.decode(b, raw=True)] for b in blocks]
        assert ours == theirs, "vask and hpack disagree on " + label
        size = sum(len(b) for b in blocks)
        name = f"decode 24 requests ({label}, {size} B), lists built"
        tv, th, ratios = compare(vask_decode(blocks), hpack_decode(blocks), PASSES, ROUNDS)
        report(name, "hpack", tv, th, ratios)
        report_alone(f"  vask decoder alone, no Python objects",
                     time_only(vask_decode_only(blocks), PASSES, ROUNDS), "engine only; not compared")

    page = browser_requests(40)
    run_hpack, never = hpack_encode(page)
    vask_size = sum(len(vh.encode(f)) for f in page)
    enc = hpack.Encoder()
    hpack_size = sum(len(enc.encode(f, huffman=False)) for f in never)
    enc = hpack.Encoder()
    default_size = sum(len(enc.encode(f)) for f in page)
    tv, th, ratios = compare(vask_encode(page), run_hpack, PASSES // 4 or 1, ROUNDS)
    report("encode 40 requests, no indexing, no Huffman", "hpack", tv, th, ratios)
    print(f"  encoded sizes: vask {vask_size} B, hpack {hpack_size} B with the same choices "
          f"(hpack also uses exact static-table matches); hpack default (indexing + Huffman) {default_size} B")
    return 0


if __name__ == "__main__":
    sys.exit(main())
