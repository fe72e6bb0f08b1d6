"""The shared bytes objects: every cached text comes back as one object in its
role, and texts that differ from one only inside stay fresh copies."""

import pytest

import vask

NAMES = [
    b"Host", b"User-Agent", b"Accept", b"Accept-Encoding", b"Accept-Language", b"Connection", b"Content-Type",
    b"Content-Length", b"Cookie", b"Authorization", b"Referer", b"Cache-Control", b"Origin", b"Sec-Fetch-Site",
    b"Sec-Fetch-Mode", b"Sec-Fetch-Dest", b"Upgrade-Insecure-Requests", b"If-None-Match", b"If-Modified-Since",
    b"Range", b"Pragma", b"DNT", b"X-Requested-With", b"X-Forwarded-For", b"X-Forwarded-Proto", b"X-Real-IP",
    b"Transfer-Encoding",
]
VALUES = [
    b"1", b"*/*", b"cors", b"none", b"close", b"empty", b"https", b"chunked", b"Upgrade", b"no-cache", b"identity",
    b"navigate", b"document", b"text/html", b"websocket", b"max-age=0", b"keep-alive", b"text/plain",
    b"same-origin", b"gzip, deflate", b"en-US,en;q=0.9", b"XMLHttpRequest", b"application/json",
    b"gzip, deflate, br", b"gzip, deflate, br, zstd", b"application/x-www-form-urlencoded",
]
METHODS = [b"GET", b"POST", b"HEAD", b"PUT", b"DELETE", b"CONNECT", b"OPTIONS", b"TRACE", b"PATCH", b"QUERY"]
REASONS = [
    b"OK", b"Created", b"Accepted", b"No Content", b"Moved Permanently", b"Found", b"Not Modified", b"Bad Request",
    b"Unauthorized", b"Forbidden", b"Not Found", b"Internal Server Error", b"Service Unavailable",
]


def near_miss(text):
    """The text with its second byte changed: same length, first and last
    bytes, so only the comparison can tell it apart."""
    if len(text) < 4:
        return None
    swap = b"R" if text[1:2] == b"Q" else b"Q"
    return text[:1] + swap + text[2:]


# Fields the framing reads need values it accepts.
FRAMING_VALUES = {b"content-length": b"0", b"transfer-encoding": b"chunked"}


def request_with(name=b"X-Probe", value=None, method=b"GET"):
    if value is None:
        value = FRAMING_VALUES.get(name.lower(), b"v")
    target = b"example.com:443" if method == b"CONNECT" else b"/"
    host = b"" if name.lower() == b"host" else b"Host: a\r\n"
    conn = vask.H1Connection(vask.SERVER)
    conn.receive_data(method + b" " + target + b" HTTP/1.1\r\n" + name + b": " + value + b"\r\n" + host + b"\r\n")
    return conn.next_event()


def name_object(text):
    return request_with(name=text).headers[0][0]


def value_object(text):
    return request_with(value=text).headers[0][1]


def method_object(text):
    return request_with(method=text).method


def reason_object(text):
    conn = vask.H1Connection(vask.CLIENT)
    conn.send_request(b"GET", b"/", b"1.1", [(b"Host", b"a")])
    conn.receive_data(b"HTTP/1.1 299 " + text + b"\r\nContent-Length: 0\r\n\r\n")
    return conn.next_event().reason


CASES = ([(name_object, t) for t in NAMES] + [(name_object, t.lower()) for t in NAMES]
         + [(value_object, t) for t in VALUES] + [(method_object, t) for t in METHODS]
         + [(reason_object, t) for t in REASONS])


@pytest.mark.parametrize("make, text", CASES, ids=[f"{m.__name__}-{t.decode()}" for m, t in CASES])
def test_cached_text_is_one_object_and_its_near_misses_are_not(make, text):
    first, second = make(text), make(text)
    assert first == text and first is second
    other = near_miss(text)
    if other is not None:
        a, b = make(other), make(other)
        assert a == other and a is not b


@pytest.mark.parametrize("make, text", [
    (name_object, b"HOST"), (name_object, b"Sec-Fetch-Sitf"), (name_object, b"X-Real-Ip"),
    (value_object, b"Keep-Alive"), (value_object, b"no-cachf"), (value_object, b"gzip, deflate, b"),
    (method_object, b"get"), (reason_object, b"Not found"),
])
def test_other_spellings_are_fresh_copies(make, text):
    first, second = make(text), make(text)
    assert first == text and first is not second


def test_to_list_lowercase_maps_every_spelling_of_a_known_name_to_one_object():
    lowered = [request_with(name=spelling).headers.to_list(lowercase_names=True)[0][0]
               for text in NAMES for spelling in (text, text.upper(), text.lower())]
    for i, text in enumerate(NAMES):
        trio = lowered[3 * i:3 * i + 3]
        assert trio[0] == text.lower() and trio[0] is trio[1] is trio[2]
