"""Decoded fields by where they came from. Lists share one Python object
per HPACK table entry; these cases make the entries those objects belong to
change under them (evictions, size updates, more live entries than object
slots, a name taken from the entry its own insert evicts) and check every
list against a small model of the dynamic table. The same lists reach
vask.H2Connection's events, and a name sent by static-table index is checked
as the same name sent as a literal."""

import random

import hpack
import pytest

from hyperframe.frame import HeadersFrame, SettingsFrame

import vask

vh = pytest.importorskip("_vask_hpack_bench")

STATIC = [(bytes(n), bytes(v)) for n, v in hpack.table.HeaderTable.STATIC_TABLE]


def integer(value, prefix_bits, pattern):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([pattern | value])
    out = bytearray([pattern | limit])
    value -= limit
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


def string(raw):
    return integer(len(raw), 7, 0) + raw


def indexed(i):
    return ("indexed", i)


def insert(name, value):
    """Literal with incremental indexing; `name` is bytes or an index."""
    return ("insert", name, value)


def plain(name, value):
    return ("plain", name, value)


def size_update(size):
    return ("size", size)


class Model:
    """The dynamic table, newest first, and the block encoding."""

    def __init__(self, max_size):
        self.entries = []
        self.max_size = max_size

    def size(self):
        return sum(len(n) + len(v) + 32 for n, v in self.entries)

    def lookup(self, i):
        return STATIC[i - 1] if i <= len(STATIC) else self.entries[i - len(STATIC) - 1]

    def add(self, name, value):
        self.entries.insert(0, (name, value))
        while self.size() > self.max_size:
            self.entries.pop()

    def block(self, reps):
        """(encoded block, expected fields), applying the block to the model."""
        wire, fields = b"", []
        for rep in reps:
            if rep[0] == "size":
                wire += integer(rep[1], 5, 0x20)
                self.max_size = rep[1]
                while self.size() > self.max_size:
                    self.entries.pop()
                continue
            if rep[0] == "indexed":
                wire += integer(rep[1], 7, 0x80)
                fields.append(self.lookup(rep[1]))
                continue
            kind, name, value = rep
            prefix, pattern = (6, 0x40) if kind == "insert" else (4, 0x00)
            if isinstance(name, int):
                wire += integer(name, prefix, pattern)
                name = self.lookup(name)[0]
            else:
                wire += integer(0, prefix, pattern) + string(name)
            wire += string(value)
            fields.append((name, value))
            if kind == "insert":
                self.add(name, value)
        return wire, fields


def many_live_entries():
    # A table far larger than the object slots: entries whose numbers share
    # a slot are live at the same time.
    keys = [(b"k%d" % i, b"v%d" % i) for i in range(5000)]
    order = list(range(62, 62 + len(keys)))
    random.Random(3).shuffle(order)
    inserts = [[insert(n, v) for n, v in keys[i:i + 1000]] for i in range(0, len(keys), 1000)]
    refs = [[indexed(i) for i in order[j:j + 1000]] for j in range(0, len(order), 1000)]
    return 1 << 20, inserts + refs + refs[:1]


CASES = {
    "more live entries than object slots": many_live_entries(),
    "eviction by later inserts": (200, [
        [insert(b"a", b"1" * 60), insert(b"b", b"2" * 60)],
        [indexed(62), indexed(63), insert(b"c", b"3" * 60)],  # evicts a
        [indexed(62), indexed(63), insert(b"d", b"4" * 60), indexed(62), indexed(63)],
    ]),
    "size update to zero and back": (4096, [
        [insert(b"a", b"1"), insert(b"b", b"2"), indexed(62), indexed(63)],
        [size_update(0), size_update(4096), insert(b"c", b"3"), insert(b"d", b"4"), indexed(62), indexed(63)],
        [size_update(40), indexed(62), insert(b"e", b"5"), indexed(62)],
    ]),
    "name from the entry its own insert evicts": (100, [
        [insert(b"aaaa", b"x" * 30), indexed(62)],
        [indexed(62), insert(62, b"y" * 30), indexed(62), insert(62, b"z" * 30), indexed(62)],
        [plain(62, b"w"), indexed(62)],
    ]),
    "oversized entry empties the table": (100, [
        [insert(b"a", b"1"), indexed(62), insert(b"big", b"x" * 100), insert(b"n", b"2"), indexed(62)],
    ]),
    "static names and values with entries of equal text": (4096, [
        [indexed(2), insert(2, b"GET"), insert(b":method", b"GET"), indexed(62), indexed(63), indexed(2)],
        [plain(2, b"GET"), indexed(63), indexed(62)],
    ]),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_lists_follow_the_dynamic_table(case):
    table_size, blocks = CASES[case]
    model = Model(table_size)
    decoder = vh.Decoder(table_size)
    for i, reps in enumerate(blocks):
        wire, want = model.block(reps)
        assert decoder.decode(wire) == want, f"block {i}"
        assert decoder.table_size == model.size(), f"block {i}"


def indexing_encoder_blocks(rng, count, first):
    """`count` field lists from an encoder that indexes everything, with
    values rotating through more entries than the table holds and a small
    table for a while; `first(k)` gives the leading fields of list k."""
    enc = hpack.Encoder()
    out = []
    for k in range(count):
        if k == count // 3:
            enc.header_table_size = 300
        if k == 2 * count // 3:
            enc.header_table_size = 4096
        regular = [(b"x-%d" % rng.randrange(40), b"v" * rng.randrange(1, 80)) for _ in range(rng.randrange(1, 6))]
        trailers = [(b"x-t", b"t%d" % rng.randrange(20))]
        lead = first(k)
        out.append((lead, regular, trailers, enc.encode(lead + regular), enc.encode(trailers)))
    return out


def headers_frame(sid, block, end_stream):
    f = HeadersFrame(sid)
    f.data = block
    for flag in ["END_HEADERS", "END_STREAM"] if end_stream else ["END_HEADERS"]:
        f.flags.add(flag)
    return f.serialize()


def read_heads(conn, wire, on_end=None):
    """{stream_id: [headers, trailers]} of the Request/Response events."""
    got = {}
    for i in range(0, len(wire), 1000):
        conn.receive_data(wire[i:i + 1000])
        while (ev := conn.next_event()) is not vask.NEED_DATA:
            if type(ev) in (vask.Request, vask.Response):
                got[ev.stream_id] = [ev.headers, None]
            elif type(ev) is vask.EndOfMessage:
                got[ev.stream_id][1] = ev.trailers
                if on_end:
                    on_end(ev.stream_id)
    return {sid: tuple(v) for sid, v in got.items()}


def test_h2_requests_and_trailers_follow_the_dynamic_table():
    rng = random.Random(5)
    server = vask.H2Connection(vask.SERVER)
    blocks = indexing_encoder_blocks(rng, 150, lambda k: [
        (b":method", b"POST"), (b":scheme", b"https"), (b":authority", b"h%d" % rng.randrange(9)),
        (b":path", b"/%d" % rng.randrange(30))])
    wire = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + SettingsFrame(0).serialize()
    want = {}
    for k, (lead, regular, trailers, head_block, trailer_block) in enumerate(blocks):
        wire += headers_frame(2 * k + 1, head_block, False) + headers_frame(2 * k + 1, trailer_block, True)
        want[2 * k + 1] = (regular + [(b"host", lead[2][1])], trailers)

    def answer(sid):
        server.stream(sid).send_response(200, [], end_stream=True)
    assert read_heads(server, wire, answer) == want


def test_h2_responses_and_trailers_follow_the_dynamic_table():
    rng = random.Random(6)
    client = vask.H2Connection(vask.CLIENT)
    blocks = indexing_encoder_blocks(rng, 100, lambda k: [(b":status", b"%d" % rng.choice([200, 404, 500]))])
    wire = SettingsFrame(0).serialize()
    want = {}
    for lead, regular, trailers, head_block, trailer_block in blocks:
        stream = client.send_request(b"GET", b"/", b"2", [(b"host", b"a")])
        stream.end_message()
        sid = stream.stream_id
        wire += headers_frame(sid, head_block, False) + headers_frame(sid, trailer_block, True)
        want[sid] = (regular, trailers)
    assert read_heads(client, wire) == want


def request_block(extra, static_names):
    """A GET with `extra` fields, names by static index where one exists
    (when `static_names`), else as literals; literal values throughout."""
    wire = b""
    for name, value in [(b":method", b"GET"), (b":scheme", b"https"), (b":path", b"/")] + extra:
        index = next((i + 1 for i, (n, _) in enumerate(STATIC) if n == name), 0) if static_names else 0
        wire += integer(index, 4, 0x00) + (b"" if index else string(name)) + string(value)
    return wire


@pytest.mark.parametrize("extra, accepted", [
    ([(b"host", b"a")], True),
    ([(b"content-length", b"0")], True),
    ([(b"content-length", b"x")], False),
    ([(b"transfer-encoding", b"chunked")], False),
    ([(b"te", b"trailers")], True),
    ([(b"te", b"gzip")], False),
    ([(b":status", b"200")], False),
    ([(b":authority", b"a"), (b":authority", b"a")], False),
    ([(b"accept", b"*/*"), (b":authority", b"a")], False),
    ([(b":method", b"GET")], False),
    ([(b"user-agent", b" x")], False),
], ids=lambda v: repr(v) if isinstance(v, list) else str(v))
def test_static_and_literal_names_are_checked_alike(extra, accepted):
    for static_names in (True, False):
        server = vask.H2Connection(vask.SERVER)
        server.receive_data(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + SettingsFrame(0).serialize() +
                            headers_frame(1, request_block(extra, static_names), True))
        kinds = []
        while (ev := server.next_event()) is not vask.NEED_DATA:
            kinds.append(type(ev))
        assert (vask.Request in kinds) == accepted, (static_names, kinds)
        assert (vask.RstStream in kinds) == (not accepted), (static_names, kinds)
