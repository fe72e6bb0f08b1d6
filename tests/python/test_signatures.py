"""help() and inspect.signature on the extension: every class has a
docstring, every method a text signature, and each signature tells the truth
about the arguments the method's parser accepts."""

import inspect
import re

import pytest
import vask
from h3_credentials import server_credentials

ARITY = re.compile(r"takes (no|exactly|at most|at least)|expected at (most|least)|missing required|"
                   r"[Rr]equired argument|positional argument")
KEYWORD = re.compile(r"keyword")


def h1():
    return vask.H1Connection(vask.SERVER)


def h2():
    return vask.H2Connection(vask.CLIENT)


def h3():
    return vask.H3Connection(vask.CLIENT, server_certificate=server_credentials()["certificate"],
                             server_name=b"localhost")


def h2_stream():
    return h2().send_request(b"GET", b"/", b"2", [(b"host", b"a")])


def h2_received_stream():
    client, server = vask.H2Connection(vask.CLIENT), vask.H2Connection(vask.SERVER)
    client.send_request(b"GET", b"/", b"2", [(b"host", b"a")]).end_message()
    server.receive_data(client.data_to_send())
    request = next(e for e in iter(server.next_event, vask.NEED_DATA) if isinstance(e, vask.Request))
    return server.stream(request.stream_id)


def header_block():
    c = h1()
    c.receive_data(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
    return c.next_event().headers


# A fresh object of each class for every call, so one call's effect never
# meets the next.
MAKERS = {
    vask.H1Connection: h1,
    vask.H2Connection: h2,
    vask.H3Connection: h3,
    vask.Stream: h2_stream,
    vask.HeaderBlock: header_block,
}


def methods():
    for cls, make in MAKERS.items():
        for name in sorted(set(dir(cls)) - set(dir(object))):
            if callable(getattr(cls, name)) and not name.startswith("__"):
                yield pytest.param(make, name, id=f"{cls.__name__}.{name}")
    for name in ("parse_datagram_header", "_build_version_negotiation", "_build_retry"):
        yield pytest.param(lambda: vask, name, id=name)


def public_types():
    return [o for o in vars(vask._vask).values() if isinstance(o, type)]


def test_every_class_has_a_docstring():
    missing = [t.__name__ for t in public_types() if not (t.__doc__ or "").strip()]
    assert missing == []
    assert "HTTP/2 only" not in vask.Stream.stream_id.__doc__
    assert "HTTP/3" in vask.Stream.stream_id.__doc__


def test_constructors_show_their_arguments():
    h3_keywords = ["credentials", "transport_params", "random", "ephemeral_seed", "alpn", "connection_id",
                   "server_name", "server_certificate", "resumption", "obfuscated_ticket_age", "early_data",
                   "remembered_transport_params", "validation_token"]
    sig = inspect.signature(vask.H3Connection)
    assert list(sig.parameters) == ["role", "protocol"] + h3_keywords
    assert all(sig.parameters[k].kind is inspect.Parameter.KEYWORD_ONLY for k in h3_keywords)
    for k in h3_keywords:
        assert k in vask.H3Connection.__doc__.split("--\n", 1)[-1]
    # Every keyword the signature lists is one the constructor takes.
    vask.H3Connection(vask.SERVER, credentials=server_credentials(), **{k: None for k in h3_keywords[1:]})
    for cls, protocol in ((vask.H1Connection, 1), (vask.H2Connection, 2)):
        assert str(inspect.signature(cls)) == f"(role, protocol={protocol})"
        cls(role=vask.CLIENT, protocol=protocol)


def call_error(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        return str(e)
    except Exception:  # a refusal of the values, not of the arguments
        return ""
    return ""


# Values that the parser accepts for every parameter that can be named, per
# method taking keywords: the call names each parameter as the signature does.
H2_SERVER = lambda: vask.H2Connection(vask.SERVER)  # noqa: E731
BY_NAME = {
    "Stream.send_response": (h2_received_stream, {"status": 200, "headers": [], "end_stream": True}),
    "H2Connection.close": (h2, {"error_code": 0, "last_stream_id": None}),
    "H2Connection.initiate_upgrade_connection": (
        H2_SERVER, {"method": b"GET", "target": b"/", "headers": [(b"host", b"a")], "settings_header": None}),
    "H3Connection.close": (h3, {"app": False, "error_code": 0, "reason": b""}),
    "HeaderBlock.to_list": (header_block, {"lowercase_names": True}),
    "_build_retry": (lambda: vask, {"original_destination_connection_id": bytes(8),
                                    "client_source_connection_id": b"\x01",
                                    "server_source_connection_id": bytes(8), "token": b"t", "version": 1}),
}


@pytest.mark.parametrize("make, name", methods())
def test_signature_matches_the_parser(make, name):
    fn = getattr(make(), name)
    assert fn.__doc__.strip(), "no docstring beyond the signature"
    params = list(inspect.signature(fn).parameters.values())
    positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    required = [p for p in positional if p.default is p.empty]

    # As many positional arguments as the signature has are taken; one more
    # is refused, and so are none when it requires some.
    assert not ARITY.search(call_error(getattr(make(), name), *[None] * len(positional)))
    assert ARITY.search(call_error(getattr(make(), name), *[None] * (len(positional) + 1)))
    if required:
        assert ARITY.search(call_error(getattr(make(), name)))

    # A positional-only parameter cannot be named; the others are named in
    # a call of their own below.
    for p in params:
        if p.kind is p.POSITIONAL_ONLY:
            assert KEYWORD.search(call_error(getattr(make(), name), **{p.name: None})), p.name
    named = [p.name for p in params if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
    qualified = name if make() is vask else f"{type(make()).__name__}.{name}"
    assert named == list(BY_NAME.get(qualified, (None, {}))[1])


@pytest.mark.parametrize("qualified", BY_NAME)
def test_every_named_parameter_is_taken_by_name(qualified):
    make, values = BY_NAME[qualified]
    fn = getattr(make(), qualified.rsplit(".", 1)[-1])
    assert list(inspect.signature(fn).parameters) == list(values)
    fn(**values)
