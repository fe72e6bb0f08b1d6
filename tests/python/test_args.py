"""Header-sequence conversion, observed through the request head that
send_request writes."""

import sys

import pytest

import vask

SEQUENCE_TEXT = "headers must be a sequence of (name, value) pairs"
PAIR_TEXT = "each header must be a (name, value) pair"


class MyBytes(bytes):
    pass


class Seq:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def sent_fields(headers):
    conn = vask.H1Connection(vask.CLIENT)
    conn.send_request(b"GET", b"/", b"1.1", headers)
    head = conn.data_to_send()
    lines = head.split(b"\r\n")
    assert lines[0] == b"GET / HTTP/1.1" and head.endswith(b"\r\n\r\n")
    return [tuple(line.split(b": ", 1)) for line in lines[1:-2]]


def many(n):
    return [(b"X-%d" % i, b"v%d" % i) for i in range(n)]


@pytest.mark.parametrize("headers,expected", [
    ([], []),
    ((), []),
    ([(b"A", b"1")], [(b"A", b"1")]),
    (((b"A", b"1"), (b"B", b"2")), [(b"A", b"1"), (b"B", b"2")]),
    (many(16), many(16)),
    (many(17), many(17)),
    (tuple(many(40)), many(40)),
    ([(b"A", b"1"), [b"B", b"2"], (b"C", b"3")], [(b"A", b"1"), (b"B", b"2"), (b"C", b"3")]),
    (many(20) + [[b"L", b"l"]] + many(3), many(20) + [(b"L", b"l")] + many(3)),
    ([(b"a", b"b", b"c")], [(b"a", b"b")]),
    ([(MyBytes(b"Sub"), MyBytes(b"class"))], [(b"Sub", b"class")]),
    (Seq([(b"A", b"1"), (b"B", b"2")]), [(b"A", b"1"), (b"B", b"2")]),
    (Seq(many(18)), many(18)),
], ids=["empty list", "empty tuple", "one", "tuple of tuples", "16 inline", "17 on the heap", "40 tuple",
        "list item mid-way", "list item after heap fields", "extra element ignored", "bytes subclasses",
        "custom sequence", "custom sequence on the heap"])
def test_headers_convert(headers, expected):
    assert sent_fields(headers) == expected


@pytest.mark.parametrize("headers,text", [
    (None, SEQUENCE_TEXT),
    ((h for h in [(b"A", b"1")]), SEQUENCE_TEXT),
    ({b"A": b"1"}, SEQUENCE_TEXT),
    (5, SEQUENCE_TEXT),
    ([(b"a",)], PAIR_TEXT),
    ([(b"A", b"1"), b"x"], PAIR_TEXT),
    ([(b"A", b"1"), 7], PAIR_TEXT),
    (many(17) + [()], PAIR_TEXT),
    ([("a", "b")], None),
    ([(b"a", "b")], None),
    ([(b"a", 1)], None),
], ids=["None", "generator", "dict", "int", "one element", "bytes item", "int item", "empty item on heap",
        "str pair", "str value", "int value"])
def test_headers_refused(headers, text):
    conn = vask.H1Connection(vask.CLIENT)
    with pytest.raises(TypeError) as info:
        conn.send_request(b"GET", b"/", b"1.1", headers)
    if text is not None:
        assert str(info.value) == text
    assert conn.data_to_send() == b""
    # Nothing was half-sent: the writer is still idle.
    conn.send_request(b"GET", b"/", b"1.1", [])


@pytest.mark.parametrize("shape", ["list", "tuple", "custom"])
@pytest.mark.parametrize("count", [3, 30])
def test_conversion_keeps_no_references(shape, count):
    name = b"X-Tracked"
    value = b"tracked-value"
    items = [(name, value)] * count
    wrap = {"list": list, "tuple": tuple, "custom": Seq}[shape]
    before = (sys.getrefcount(name), sys.getrefcount(value))
    conn = vask.H1Connection(vask.CLIENT)
    conn.send_request(b"GET", b"/", b"1.1", wrap(items))
    with pytest.raises(TypeError):
        vask.H1Connection(vask.CLIENT).send_request(b"GET", b"/", b"1.1", wrap(items + [(name, 1)]))
    assert (sys.getrefcount(name), sys.getrefcount(value)) == before
