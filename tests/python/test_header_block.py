"""HeaderBlock: the lazy header sequence of HTTP/1.1 requests and responses."""

import gc
import operator
import sys

import pytest

import vask


def block(*fields, head=b"GET / HTTP/1.1\r\n"):
    """The HeaderBlock parsed from a request with these (name, value) fields."""
    conn = vask.H1Connection(vask.SERVER)
    conn.receive_data(head + b"".join(n + b": " + v + b"\r\n" for n, v in fields) + b"\r\n")
    headers = conn.next_event().headers
    assert type(headers) is vask.HeaderBlock
    return headers


def basic():
    return block((b"Host", b"a"), (b"X-Test", b"b"))


def name_hash(name):
    h = 157
    for c in name.lower():
        h = (h * 33 + c) % 256
    return h


# --- sequence access --------------------------------------------------------------

def test_length_and_item_access():
    hb = basic()
    assert len(hb) == 2
    assert hb[0] == (b"Host", b"a")
    assert type(hb[0]) is tuple
    assert hb[1] == hb[-1] == (b"X-Test", b"b")
    assert hb[-2] == hb[0]


@pytest.mark.parametrize("index", [2, 3, -3, -100, 2**62, -(2**62)])
def test_index_out_of_range(index):
    with pytest.raises(IndexError, match="^header index out of range$"):
        basic()[index]


def test_index_beyond_machine_size():
    with pytest.raises(IndexError):
        basic()[2**70]


def test_index_protocol_keys():
    class Idx:
        def __init__(self, i):
            self.i = i

        def __index__(self):
            return self.i

    hb = basic()
    assert hb[Idx(1)] == hb[True] == (b"X-Test", b"b")
    assert hb[Idx(-2)] == hb[False] == (b"Host", b"a")


@pytest.mark.parametrize("key", ["0", 1.0, None, b"Host", (0,)])
def test_non_index_keys_are_refused(key):
    with pytest.raises(TypeError, match="^header indices must be integers or slices$"):
        basic()[key]


@pytest.mark.parametrize("sl", [
    slice(0, 2), slice(None, None, -1), slice(1, None), slice(5, 10), slice(None, None, 2),
    slice(-1, -3, -1), slice(-100, 100), slice(0, 0),
])
def test_slices_follow_list_slicing(sl):
    fields = [(b"Host", b"a"), (b"X-Test", b"b"), (b"Accept", b"*/*"), (b"X-Last", b"z")]
    result = block(*fields)[sl]
    assert type(result) is list
    assert result == fields[sl]


def test_iteration_and_repr():
    hb = basic()
    assert list(hb) == [(b"Host", b"a"), (b"X-Test", b"b")]
    assert [name for name, _ in hb] == [b"Host", b"X-Test"]
    assert repr(hb) == "[(b'Host', b'a'), (b'X-Test', b'b')]"


FIELDS = [(b"Host", b"a"), (b"X-Test", b"b"), (b"Accept", b"*/*"), (b"X-Last", b"z")]


def _kept_tuples(hb):
    return [t for t in hb]


def _unpacked(hb):
    return [(name, value) for name, value in hb]


def _names_kept_tuples_dropped(hb):
    names, values = [], []
    for t in hb:
        names.append(t[0])
        values.append(t[1])
    return list(zip(names, values))


def _interleaved(hb):
    a, b = iter(hb), iter(hb)
    out = []
    for x, y in zip(a, b):
        assert x == y
        out.append(x)
    return out


def _nested(hb):
    return [(outer, inner) for outer in hb for inner in hb if inner == outer]


def _partly_used_then_list(hb):
    it = iter(hb)
    first = next(it)
    return [first] + list(it)


def _while_the_connection_moves_on(_hb):
    # A block of the first request read while the same connection answers
    # it and parses the requests after it: the block is a copy, not a view.
    conn = vask.H1Connection(vask.SERVER)
    raw = b"GET / HTTP/1.1\r\n" + b"".join(n + b": " + v + b"\r\n" for n, v in FIELDS) + b"\r\n"
    other = b"GET /2 HTTP/1.1\r\nHost: other\r\nX-Test: other\r\n\r\n"
    conn.receive_data(raw)
    first = conn.next_event().headers
    out = []
    for pair in first:
        out.append(pair)
        assert conn.next_event() is vask.NEED_DATA
        conn.send_response(200, [(b"Content-Length", b"0")])
        conn.end_message()
        conn.start_next_cycle()
        conn.receive_data(other)
        assert conn.next_event().headers.get(b"x-test") == b"other"
    del conn
    gc.collect()
    return out


@pytest.mark.parametrize("read", [
    _kept_tuples, _unpacked, _names_kept_tuples_dropped, _interleaved, _partly_used_then_list,
    _while_the_connection_moves_on,
])
def test_every_way_of_iterating_sees_the_fields(read):
    assert read(block(*FIELDS)) == FIELDS


def test_tuples_kept_by_the_caller_are_never_changed():
    hb = block(*FIELDS)
    it = iter(hb)
    kept = [next(it), next(it)]
    name = next(it)[0]
    rest = list(it)
    assert kept == FIELDS[:2] and name == b"Accept" and rest == FIELDS[3:]
    assert _nested(hb) == [(f, f) for f in FIELDS]


def test_iterator_protocol():
    hb = block(*FIELDS)
    it = iter(hb)
    assert iter(it) is it and it is not hb
    assert [operator.length_hint(it)] + [next(it) and operator.length_hint(it) for _ in FIELDS] == [4, 3, 2, 1, 0]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    assert operator.length_hint(it) == 0
    assert list(iter(hb)) == FIELDS  # a new iterator starts again
    with pytest.raises(TypeError):
        type(it)()


def test_blocks_and_iterators_keep_reference_counts_balanced():
    hb = block(*FIELDS)
    iterator_type = type(iter(hb))
    kept = [hb[0][0], hb[2][1]]
    watched = [vask.HeaderBlock, iterator_type] + kept
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(100):
        other = block(*FIELDS)
        _unpacked(other), _kept_tuples(other), _partly_used_then_list(other)
        it = iter(other)
        next(it)
        del other, it
    assert [sys.getrefcount(o) for o in watched] == before


def test_empty_block():
    hb = block(head=b"GET / HTTP/1.0\r\n")
    assert len(hb) == 0
    assert hb.to_list() == [] and list(hb) == [] and hb[:] == []
    assert hb.get(b"Host") is None
    assert hb.get(b"Host", b"dflt") == b"dflt"
    assert hb.getall(b"Host") == []
    assert repr(hb) == "[]"
    with pytest.raises(IndexError, match="header index out of range"):
        hb[-1]
    with pytest.raises(IndexError):
        hb[0]


def test_many_fields_of_odd_lengths_round_trip():
    # Lengths that are not multiples of the entry size exercise the packing.
    fields = [(b"X-" + b"n" * i, b"v" * (i * 7 % 23)) for i in range(1, 40)]
    fields.insert(0, (b"Host", b"h"))
    hb = block(*fields)
    assert len(hb) == len(fields)
    assert hb.to_list() == fields
    assert [hb[i] for i in range(-len(fields), 0)] == fields


def test_empty_and_high_bytes_values_are_kept():
    hb = block((b"Host", b"a"), (b"X-Empty", b""), (b"X-High", b"\x80\xfe\xff"))
    assert hb[1] == (b"X-Empty", b"")
    assert hb.get(b"x-high") == b"\x80\xfe\xff"


# --- get / getall ------------------------------------------------------------------

@pytest.mark.parametrize("name", [b"Host", b"host", b"HOST", b"hOsT"])
def test_get_ignores_case(name):
    assert basic().get(name) == b"a"


@pytest.mark.parametrize("args, expected", [
    ((b"Missing",), None),
    ((b"Missing", b"d"), b"d"),
    ((b"Missing", None), None),
    ((b"Hos",), None),
    ((b"Hostt",), None),
    ((b"",), None),
])
def test_get_absent_returns_default(args, expected):
    assert basic().get(*args) == expected


def test_get_returns_the_given_default_object():
    sentinel = object()
    assert basic().get(b"nope", sentinel) is sentinel


def test_get_returns_first_match():
    hb = block((b"Host", b"a"), (b"X-Dup", b"one"), (b"x-dup", b"two"))
    assert hb.get(b"X-DUP") == b"one"


@pytest.mark.parametrize("args", [("Host",), (bytearray(b"Host"),), (None,), (), (b"Host", 1, 2)])
def test_get_argument_errors(args):
    with pytest.raises(TypeError):
        basic().get(*args)


def test_get_takes_no_keywords():
    with pytest.raises(TypeError):
        basic().get(b"Host", default=1)


def test_getall_collects_in_field_order():
    conn = vask.H1Connection(vask.CLIENT)
    conn.receive_data(b"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Length: 0\r\n"
                      b"set-cookie: b=2\r\nSET-COOKIE: c=3\r\n\r\n")
    hb = conn.next_event().headers
    assert hb.getall(b"Set-Cookie") == [b"a=1", b"b=2", b"c=3"]
    assert hb.getall(b"content-length") == [b"0"]
    assert hb.getall(b"x-none") == []
    assert basic().getall(b"x-test") == [b"b"]


@pytest.mark.parametrize("args", [("x-test",), (), (b"a", b"b")])
def test_getall_argument_errors(args):
    with pytest.raises(TypeError):
        basic().getall(*args)


def _colliding_names():
    # Same 8-bit hash, same length, different letters: only the bytes decide.
    seen = {}
    for a in range(ord("a"), ord("z") + 1):
        for b in range(ord("a"), ord("z") + 1):
            name = b"x-" + bytes([a, b])
            other = seen.setdefault(name_hash(name), name)
            if other != name:
                return other, name
    raise AssertionError("no collision found")


def test_names_with_colliding_hashes_are_told_apart():
    first, second = _colliding_names()
    assert name_hash(first) == name_hash(second) and first != second
    hb = block((b"Host", b"h"), (first, b"one"), (second, b"two"), (first.upper(), b"three"))
    assert hb.get(second) == b"two"
    assert hb.get(first.upper()) == b"one"
    assert hb.getall(first) == [b"one", b"three"]
    assert hb.getall(second.upper()) == [b"two"]


def test_names_with_colliding_hashes_of_other_lengths():
    target = name_hash(b"x-test")
    letters = range(ord("a"), ord("z") + 1)
    candidates = [b"x-" + bytes([a, b, c]) for a in letters for b in letters for c in letters]
    other = next(n for n in candidates if name_hash(n) == target)
    hb = block((b"Host", b"h"), (other, b"o"), (b"X-Test", b"t"))
    assert hb.get(b"x-test") == b"t"
    assert hb.get(other) == b"o"


# --- cached names and values -------------------------------------------------------

def test_known_names_and_values_are_shared_objects():
    fields = [(b"Host", b"a"), (b"connection", b"keep-alive"), (b"Accept", b"*/*"),
              (b"X-Custom", b"Keep-Alive")]
    a, b = block(*fields), block(*fields)
    assert a[0][0] is b[0][0]
    assert a[1][0] is b[1][0] and a[1][1] is b[1][1]
    assert a[2][1] is b.get(b"accept")
    assert a[3][0] is not b[3][0]
    assert a[3][1] is not b[3][1]
    assert a.getall(b"connection")[0] is b[1][1]


@pytest.mark.parametrize("name", [b"HOST", b"hOst", b"X-Forwarded-for"])
def test_names_in_other_cases_are_fresh_copies(name):
    host = b"" if name.lower() == b"host" else b"Host: a\r\n"
    raw = b"GET / HTTP/1.1\r\n" + host + name + b": v\r\n\r\n"
    blocks = []
    for _ in range(2):
        conn = vask.H1Connection(vask.SERVER)
        conn.receive_data(raw)
        blocks.append(conn.next_event().headers)
    assert blocks[0][-1][0] == name
    assert blocks[0][-1][0] is not blocks[1][-1][0]


# --- to_list ---------------------------------------------------------------------------

def test_to_list_keeps_names_as_given():
    hb = block((b"HOST", b"a"), (b"X-Test", b"B"))
    assert hb.to_list() == [(b"HOST", b"a"), (b"X-Test", b"B")]
    assert hb.to_list(lowercase_names=False) == hb.to_list()


def test_to_list_lowercase_names():
    a = block((b"HoSt", b"a"), (b"X-Test", b"B"), (b"X_Odd-1", b"c"))
    b = block((b"host", b"a"), (b"X-Test", b"B"), (b"X_Odd-1", b"c"))
    low_a, low_b = a.to_list(lowercase_names=True), b.to_list(lowercase_names=True)
    assert low_a == [(b"host", b"a"), (b"x-test", b"B"), (b"x_odd-1", b"c")]
    assert low_a[0][0] is low_b[0][0] is b[0][0]
    assert low_a[1][0] is not low_b[1][0]
    assert a[0] == (b"HoSt", b"a")


@pytest.mark.parametrize("value, lowered", [(1, True), ([], False), ("", False), (object(), True)])
def test_to_list_takes_any_truth_value(value, lowered):
    names = [n for n, _ in basic().to_list(lowercase_names=value)]
    assert names == ([b"host", b"x-test"] if lowered else [b"Host", b"X-Test"])


@pytest.mark.parametrize("call", [
    lambda hb: hb.to_list(True),
    lambda hb: hb.to_list(lowercase=True),
    lambda hb: hb.to_list(False, lowercase_names=True),
])
def test_to_list_argument_errors(call):
    with pytest.raises(TypeError):
        call(basic())


def test_method_docstrings():
    assert vask.HeaderBlock.get.__doc__ == "Return the first case-insensitive header value, or default."
    assert vask.HeaderBlock.getall.__doc__ == "Return all values for a case-insensitive header name."
    assert vask.HeaderBlock.to_list.__doc__ == "Materialize the fields, optionally with lowercase names."


# --- comparison -------------------------------------------------------------------------

def test_block_equals_its_list_and_equal_blocks():
    hb = basic()
    assert hb == [(b"Host", b"a"), (b"X-Test", b"b")]
    assert [(b"Host", b"a"), (b"X-Test", b"b")] == hb
    assert hb == basic()
    assert not (hb != basic())


@pytest.mark.parametrize("other", [
    [(b"Host", b"a")],
    [(b"host", b"a"), (b"X-Test", b"b")],
    [(b"Host", b"a"), (b"X-Test", b"c")],
    [[b"Host", b"a"], [b"X-Test", b"b"]],
    ((b"Host", b"a"), (b"X-Test", b"b")),
    None,
    "headers",
])
def test_block_differs_from_other_contents(other):
    hb = basic()
    assert hb != other
    assert not (hb == other)


def test_blocks_with_different_fields_differ():
    assert basic() != block((b"Host", b"a"), (b"x-test", b"b"))


@pytest.mark.parametrize("op", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_ordering_is_not_supported(op):
    assert getattr(basic(), op)(basic()) is NotImplemented
    with pytest.raises(TypeError):
        basic() < basic()


def test_not_hashable():
    with pytest.raises(TypeError):
        hash(basic())


# --- the type ------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs", [((), {}), (([],), {}), ((), {"x": 1})])
def test_construction_is_refused(args, kwargs):
    with pytest.raises(TypeError, match="^vask.HeaderBlock objects are created by HTTP/1 parsing$"):
        vask.HeaderBlock(*args, **kwargs)


def test_not_subclassable_and_not_tracked():
    with pytest.raises(TypeError):
        type("Sub", (vask.HeaderBlock,), {})
    hb = basic()
    assert not gc.is_tracked(hb)
    assert vask.HeaderBlock.__module__ == "vask"


def test_block_outlives_its_connection_and_event():
    conn = vask.H1Connection(vask.SERVER)
    conn.receive_data(b"GET / HTTP/1.1\r\nHost: a\r\nX-Test: b\r\n\r\n")
    hb = conn.next_event().headers
    del conn
    gc.collect()
    assert hb.to_list() == [(b"Host", b"a"), (b"X-Test", b"b")]


def test_fields_are_read_only():
    hb = basic()
    with pytest.raises(TypeError):
        hb[0] = (b"a", b"b")
    with pytest.raises(TypeError):
        del hb[0]
    with pytest.raises(AttributeError):
        hb.extra = 1
