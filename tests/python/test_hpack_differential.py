"""vask's HPACK codec against python3-hpack, in both directions.

Blocks written by hpack.Encoder (Huffman on and off, dynamic-table
references, table size updates) must decode in vask to what hpack.Decoder
makes of them; blocks written by vask's encoder must decode in hpack.Decoder
to the fields vask was given.
"""

import random

import pytest

vh = pytest.importorskip("_vask_hpack_bench")
hpack = pytest.importorskip("hpack")


def browser_requests(n):
    pages = [b"/", b"/index.html", b"/app.js?v=1", b"/style.css", b"/api/items?page=2"]
    return [[
        (b":method", b"GET" if i % 4 else b"POST"),
        (b":scheme", b"https"),
        (b":authority", b"www.example.com"),
        (b":path", pages[i % len(pages)]),
        (b"user-agent", b"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"),
        (b"accept", b"*/*"),
        (b"accept-encoding", b"gzip, deflate, br"),
        (b"cookie", b"session=%d; theme=dark" % (i % 3)),
        (b"if-none-match", b'"etag-%d"' % i),
    ] for i in range(n)]


def responses(n):
    return [[
        (b":status", [b"200", b"304", b"404", b"302"][i % 4]),
        (b"cache-control", b"private"),
        (b"date", b"Mon, 21 Oct 2013 20:13:%02d GMT" % (i % 60)),
        (b"location", b"https://www.example.com/%d" % i),
        (b"content-encoding", b"gzip"),
        (b"set-cookie", b"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=%d" % i),
    ] for i in range(n)]


def random_lists(n, seed):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        fields = []
        for _ in range(rng.randrange(0, 12)):
            name = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz-") for _ in range(rng.randrange(1, 20)))
            size = rng.choice([0, 1, 5, 126, 127, 128, 300, 2000, 5000])
            value = bytes(rng.randrange(256) for _ in range(size))
            fields.append((name, value))
        out.append(fields)
    return out


CORPUS = {
    "browser requests": browser_requests(30),
    "responses": responses(30),
    "random fields": random_lists(40, 7),
    "empty lists": [[], [(b"a", b"")], []],
}


def table_size(decoder):
    return sum(len(n) + len(v) + 32 for n, v in decoder.header_table.dynamic_entries)


def as_bytes(fields):
    return [(bytes(n), bytes(v)) for n, v in fields]


@pytest.mark.parametrize("huffman", [True, False], ids=["huffman", "raw"])
@pytest.mark.parametrize("corpus", sorted(CORPUS))
def test_hpack_encoder_output_decodes_alike(corpus, huffman):
    enc = hpack.Encoder()
    theirs = hpack.Decoder()
    ours = vh.Decoder()
    for i, fields in enumerate(CORPUS[corpus]):
        if i == len(CORPUS[corpus]) // 2:
            # A table size update mid-connection, then back up.
            enc.header_table_size = 256
        if i == len(CORPUS[corpus]) // 2 + 3:
            enc.header_table_size = 4096
        block = enc.encode(fields, huffman=huffman)
        want = as_bytes(theirs.decode(block, raw=True))
        assert ours.decode(block) == want, f"block {i}"
        assert want == as_bytes(fields)
        assert ours.table_size == table_size(theirs), f"block {i}"


@pytest.mark.parametrize("corpus", sorted(CORPUS))
def test_vask_encoder_output_decodes_in_hpack(corpus):
    theirs = hpack.Decoder()
    for i, fields in enumerate(CORPUS[corpus]):
        block = vh.encode(fields)
        assert as_bytes(theirs.decode(block, raw=True)) == fields, f"block {i}"
        # Nothing is ever indexed by vask's encoder.
        assert table_size(theirs) == 0


def test_mutated_blocks_agree_when_both_accept():
    # Corrupted blocks: whenever both decoders accept one, they must agree
    # on its fields; vask's refusals are ValueErrors, never crashes.
    rng = random.Random(11)
    base = [hpack.Encoder().encode(f, huffman=h) for f in browser_requests(5) + responses(5)
            for h in (True, False)]
    agreed = 0
    for _ in range(3000):
        block = bytearray(rng.choice(base))
        for _ in range(rng.randrange(1, 4)):
            block[rng.randrange(len(block))] = rng.randrange(256)
        block = bytes(block)
        try:
            want = as_bytes(hpack.Decoder().decode(block, raw=True))
        except Exception:
            want = None
        try:
            got = vh.Decoder().decode(block)
        except ValueError:
            got = None
        if want is not None and got is not None:
            assert got == want, block.hex()
            agreed += 1
    assert agreed > 0
