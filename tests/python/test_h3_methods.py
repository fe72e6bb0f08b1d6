"""H3Connection methods: what a server answers before its first datagram,
GOAWAY and CONNECTION_CLOSE, timers, SETTINGS on demand, NEW_TOKEN and
session tickets with resumption, connection IDs, paths, key update and the
QuicEndpoint hooks."""

import types

import pytest

import vask
import vask.results
from h3_credentials import openssl_available, server_credentials
from h3_pair import CLIENT_ADDRESS, SERVER_ADDRESS, Pair, kinds

pytestmark = pytest.mark.skipif(not openssl_available(), reason="the openssl tool makes the test certificates")

NO_DATAGRAM = "no datagram received yet: the HTTP/3 connection is not established"
PROTOCOL_ERROR = "HTTP/3 protocol error"


def raises(exc, text, call, *args, **kwargs):
    with pytest.raises(exc) as info:
        call(*args, **kwargs)
    assert str(info.value) == text


def request(pair, target=b"/"):
    stream = pair.client.send_request(b"GET", target, b"", [(b"host", b"h")])
    stream.end_message()
    pair.settle()
    return stream


# ---- a server before its first datagram ------------------------------------

@pytest.mark.parametrize("name,args,value", [
    ("goaway_received", (), None),
    ("peer_settings", (), None),
    ("close_info", (), None),
    ("next_timeout", (), None),
    ("is_closed", (), False),
    ("idle_timed_out", (), False),
    ("data_to_send", (), []),
    ("data_to_send_with_addresses", (), []),
    ("validation_tokens", (), []),
    ("session_tickets", (), []),
    ("_endpoint_ready", (), False),
    ("_endpoint_connection_id_generation", (), 0),
    ("_endpoint_peer_address", (), None),
    ("handle_timeout", (5,), None),
    ("next_event", (), vask.NEED_DATA),
])
def test_queries_before_the_first_datagram(name, args, value):
    server = vask.H3Connection(vask.SERVER)
    assert getattr(server, name)(*args) == value


@pytest.mark.parametrize("call", [
    lambda c: c.close(),
    lambda c: c.shutdown(0),
    lambda c: c.consume_data(0, 0),
    lambda c: c.initiate_connection(),
    lambda c: c.request_key_update(),
    lambda c: c.local_connection_ids(),
    lambda c: c.send_new_token(b"t"),
    lambda c: c.send_session_ticket(b"t"),
    lambda c: c.use_peer_connection_id(1),
    lambda c: c.issue_connection_id(1, b"c", bytes(16)),
    lambda c: c.challenge_path(b"addr", bytes(8)),
    lambda c: c.send_request(b"GET", b"/", b"", [(b"host", b"h")]),
    lambda c: c.stream(0).send_response(200),
    lambda c: c.stream(0).send_informational(100),
    lambda c: c.stream(0).send_data(b"x"),
    lambda c: c.stream(0).end_message(),
    lambda c: c.stream(0).reset(),
])
def test_commands_before_the_first_datagram(call):
    raises(vask.LocalProtocolError, NO_DATAGRAM, call, vask.H3Connection(vask.SERVER))


def test_stream_getters_before_the_first_datagram():
    stream = vask.H3Connection(vask.SERVER).stream(0)
    assert (stream.send_window, stream.pending_bytes) == (None, None)


@pytest.mark.parametrize("call,exc,text", [
    # Argument checks come before the connection check.
    (lambda c: c.close(error_code=2**62), ValueError, "error_code must fit in QUIC's 62-bit integer range"),
    (lambda c: c.close(error_code=-1), ValueError, "error_code must fit in QUIC's 62-bit integer range"),
    (lambda c: c.send_session_ticket(b"t", 2**32), ValueError, "lifetime and age_add must fit in uint32"),
    (lambda c: c.send_session_ticket(b"t", 0, 2**32), ValueError, "lifetime and age_add must fit in uint32"),
    (lambda c: c.send_session_ticket(b"t", 0, 0, b"", b"", 2**32), ValueError,
     "max_early_data_size must fit in uint32"),
    (lambda c: c.stream(0).send_response(1000), ValueError, "status code out of range"),
    (lambda c: c.stream(0).send_informational(200), ValueError, "informational status code must be in 100..199"),
    (lambda c: c.stream(0).send_informational(101), ValueError, "HTTP/2 and HTTP/3 have no 101 Switching Protocols"),
    (lambda c: c.stream(0).reset(2**62), ValueError, "error code exceeds the 62-bit QUIC range"),
])
def test_argument_errors_come_first(call, exc, text):
    raises(exc, text, call, vask.H3Connection(vask.SERVER))


@pytest.mark.parametrize("call,exc", [
    (lambda c: c.send_new_token("t"), TypeError),
    (lambda c: c.close(reason="r"), TypeError),
    (lambda c: c.shutdown(-1), OverflowError),
    (lambda c: c.handle_timeout(-1), OverflowError),
    (lambda c: c.handle_timeout("1"), TypeError),
    (lambda c: c.challenge_path("a", bytes(8)), TypeError),
    (lambda c: c.issue_connection_id(1, "c", bytes(16)), TypeError),
    (lambda c: c._set_endpoint_context("cid"), TypeError),
])
def test_conversion_errors(call, exc):
    with pytest.raises(exc):
        call(vask.H3Connection(vask.SERVER))


# ---- GOAWAY and CONNECTION_CLOSE ----------------------------------------------

def test_server_goaway_may_only_go_down():
    pair = Pair().handshake()
    server = pair.server
    server.shutdown(8)
    server.shutdown(8)
    server.shutdown(4)
    for bad in (8, 5, 2**62):
        raises(vask.RemoteProtocolError, PROTOCOL_ERROR, server.shutdown, bad)
    pair.settle()
    events = pair.client_events()
    assert [e.last_stream_id for e in events if type(e) is vask.GoAway] == [8, 8, 4]
    assert pair.client.goaway_received() == 4
    assert pair.server.goaway_received() is None


def test_client_goaway_carries_any_push_id():
    pair = Pair().handshake()
    pair.client.shutdown(5)
    pair.settle()
    assert pair.server.goaway_received() == 5


def test_requests_after_a_goaway_are_refused():
    pair = Pair().handshake()
    request(pair)
    pair.server.shutdown(4)
    pair.settle()
    with pytest.raises(vask.LocalProtocolError, match="^invalid HTTP/3 send$"):
        pair.client.send_request(b"GET", b"/", b"", [(b"host", b"h")])


@pytest.mark.parametrize("kwargs,expected", [
    ({}, (0, b"", True)),
    ({"error_code": 0x100, "reason": b"bye"}, (0x100, b"bye", True)),
    ({"app": False, "error_code": 0xA, "reason": None}, (0xA, b"", False)),
    ({"app": None}, (0, b"", True)),
])
def test_close_reaches_the_peer(kwargs, expected):
    pair = Pair().handshake()
    pair.client.close(**kwargs)
    assert pair.client.is_closed()
    pair.settle()
    info = pair.server.close_info()
    assert type(info) is vask.results.CloseInfo
    assert (info.error_code, info.reason, info.is_application) == expected
    assert pair.server.is_closed() and not pair.server.idle_timed_out()
    assert pair.events(pair.server)[1] is vask.CONNECTION_CLOSED
    assert pair.server.next_event() is vask.CONNECTION_CLOSED
    assert pair.client.close_info() is None


def test_datagrams_and_timers_after_a_close_never_raise():
    pair = Pair().handshake()
    request(pair)
    pair.server.stream(0).send_response(200)
    late = pair.server.data_to_send()  # still in flight when the client closes
    assert late
    pair.client.close(error_code=0x100, reason=b"bye")
    close = pair.client.data_to_send()
    assert len(close) == 1
    # The closing period: each late datagram is dropped or answered with the
    # same CONNECTION_CLOSE, less and less often.
    answers = []
    for n in range(1, 11):
        pair.client.receive_datagram(late[0], pair.now, SERVER_ADDRESS)
        answers += [n for d in pair.client.data_to_send() if d == close[0]]
    assert answers == [1, 2, 4, 8]
    pair.client.handle_timeout(pair.now + 60_000_000)
    # The peer drains: the close and everything after it end nothing badly.
    pair.to_server(close)
    assert pair.server.close_info().error_code == 0x100
    for d in close + late:
        pair.server.receive_datagram(d, pair.now, CLIENT_ADDRESS)
    pair.server.handle_timeout(pair.now + 60_000_000)
    assert pair.server.data_to_send() == []
    assert pair.events(pair.server)[1] is vask.CONNECTION_CLOSED


# Before confirmation the close goes in every space the server has keys for;
# the client reads the Initial one first, where an application close is
# APPLICATION_ERROR without its reason (RFC 9000 10.2.3).
@pytest.mark.parametrize("app,expected", [(False, (0x101, b"early", False)), (True, (0xC, b"", False))])
def test_close_during_the_handshake(app, expected):
    pair = Pair()
    pair.to_server()
    pair.server.close(app=app, error_code=0x101, reason=b"early")
    pair.to_client()
    info = pair.client.close_info()
    assert (info.error_code, info.reason, info.is_application) == expected
    assert pair.client.is_closed()


# ---- timers --------------------------------------------------------------------

def test_lost_initial_is_probed_again():
    pair = Pair()
    first = pair.client.data_to_send()
    # Before any clock the timer is due at once; that call gives the clock
    # the first Initial is timed from.
    assert pair.client.next_timeout() == 0
    pair.client.handle_timeout(pair.now)
    assert pair.client.data_to_send() == []
    deadline = pair.client.next_timeout()
    assert deadline == pair.now + 999_000
    pair.client.handle_timeout(deadline - 1)
    assert pair.client.data_to_send() == []
    pair.client.handle_timeout(deadline)
    probe = pair.client.data_to_send()
    assert probe and all(len(d) == 1200 for d in probe) and probe != first
    # The probe alone completes the handshake.
    pair.to_server(probe)
    pair.settle()
    request(pair)
    assert kinds(pair.server_events())[-2:] == ["Request", "EndOfMessage"]


def test_idle_timeout_closes_silently():
    pair = Pair(client_kwargs={"transport_params": {"max_idle_timeout": 500}}).handshake()
    # With an RTT sample three probe timeouts are well below 500 ms, so the
    # idle period is the transport parameter's.
    request(pair)
    deadline = pair.client.next_timeout()
    assert deadline is not None and deadline <= pair.now + 500_000
    pair.client.handle_timeout(deadline + 1)
    assert pair.client.is_closed() and pair.client.idle_timed_out()
    assert pair.client.data_to_send() == []
    assert pair.events(pair.client)[1] is vask.CONNECTION_CLOSED
    assert pair.client.next_timeout() is None
    with pytest.raises(vask.RemoteProtocolError, match="^QUIC protocol violation$"):
        pair.client.receive_datagram(b"\x40" + bytes(40), pair.now)


def test_initiate_connection_sends_settings_once():
    pair = Pair().handshake()
    pair.server.initiate_connection()
    sent = pair.server.data_to_send()
    assert sent
    pair.server.initiate_connection()
    assert pair.server.data_to_send() == []
    pair.to_client(sent)
    assert kinds(pair.client_events()) == ["Settings"]
    assert pair.client.peer_settings() is not None


# ---- NEW_TOKEN and session tickets ---------------------------------------------------

NEW_TOKEN_TEXT = "cannot send a NEW_TOKEN before the HTTP/3 server handshake is confirmed, or the token is empty"
TICKET_TEXT = ("cannot send a TLS session ticket before the HTTP/3 server handshake is confirmed, or the ticket "
               "fields are invalid")


def test_new_token_reaches_the_client():
    pair = Pair()
    pair.to_server()
    raises(vask.LocalProtocolError, NEW_TOKEN_TEXT, pair.server.send_new_token, b"t")  # not confirmed yet
    pair.settle()
    raises(vask.LocalProtocolError, NEW_TOKEN_TEXT, pair.server.send_new_token, b"")
    raises(vask.LocalProtocolError, NEW_TOKEN_TEXT, pair.client.send_new_token, b"t")
    pair.server.send_new_token(b"t")
    pair.server.send_new_token(b"second token")
    sent = pair.server.data_to_send()
    assert len(sent) == 2
    pair.to_client(sent)
    assert pair.client.validation_tokens() == [b"t", b"second token"]
    # A token is accepted as validation_token of a later client.
    later = Pair(client_kwargs={"validation_token": b"t"}).handshake()
    request(later)
    assert kinds(later.server_events())[-1] == "EndOfMessage"


def resumed_pair(earlier, ticket_bytes, psk, age_add=0, **client_kwargs):
    """A new pair resuming `ticket_bytes` two seconds after `earlier` (the
    ticket's age counts from the issuing connection's clock)."""
    later = 2_000_000
    return Pair(client_kwargs={"resumption": types.SimpleNamespace(identity=ticket_bytes, psk=psk),
                               "obfuscated_ticket_age": (later // 1000 + age_add) % 2**32, **client_kwargs},
                now=earlier.now + later)


def test_session_ticket_and_resumption():
    pair = Pair()
    pair.to_server()
    raises(vask.LocalProtocolError, TICKET_TEXT, pair.server.send_session_ticket, b"ticket")
    pair.settle()
    raises(vask.LocalProtocolError, TICKET_TEXT, pair.client.send_session_ticket, b"ticket")
    raises(vask.LocalProtocolError, TICKET_TEXT, pair.server.send_session_ticket, b"")
    psk = pair.server.send_session_ticket(b"resume-me", 3600, 99, b"n1", b"", 16384)
    assert isinstance(psk, bytes) and len(psk) == 32
    pair.settle()
    [ticket] = pair.client.session_tickets()
    assert (ticket.lifetime, ticket.age_add, ticket.nonce, ticket.ticket, ticket.max_early_data_size,
            ticket.psk) == (3600, 99, b"n1", b"resume-me", 16384, psk)

    resumed = resumed_pair(pair, ticket.ticket, ticket.psk, age_add=99).handshake()
    request(resumed, b"/again")
    events = resumed.server_events()
    assert [e.target for e in events if type(e) is vask.Request] == [b"/again"]


@pytest.mark.parametrize("psk_ok", [True, False])
def test_early_data_needs_the_ticket_psk(psk_ok):
    pair = Pair().handshake()
    psk = pair.server.send_session_ticket(b"checked-ticket", 3600, 0, b"n", b"", 16384)
    pair.settle()
    resumed = resumed_pair(pair, b"checked-ticket", psk if psk_ok else bytes(32), early_data=True,
                           remembered_transport_params=SERVER_DEFAULT_PARAMS)
    resumed.client.send_request(b"GET", b"/early", b"", [(b"host", b"h")]).end_message()
    try:
        resumed.to_server()
    except vask.RemoteProtocolError:
        assert not psk_ok
    # Only a PSK the server derived itself opens the 0-RTT keys.
    early = [e.target for e in resumed.server_events() if type(e) is vask.Request]
    assert early == ([b"/early"] if psk_ok else [])


def test_early_data_on_a_resumed_connection():
    pair = Pair().handshake()
    psk = pair.server.send_session_ticket(b"early-ticket", 3600, 0, b"n2", b"", 16384)
    pair.settle()
    resumed = resumed_pair(pair, b"early-ticket", psk, early_data=True,
                           remembered_transport_params=SERVER_DEFAULT_PARAMS)
    # The request leaves before the handshake, in 0-RTT packets.
    resumed.client.send_request(b"GET", b"/early", b"", [(b"host", b"h")]).end_message()
    datagrams = resumed.client.data_to_send()
    assert datagrams[0][0] & 0xF0 == 0xC0 and 0xD0 in [d[0] & 0xF0 for d in datagrams[1:]]
    resumed.to_server(datagrams)
    assert [e.target for e in resumed.server_events() if type(e) is vask.Request] == [b"/early"]
    resumed.settle()
    resumed.client.send_request(b"GET", b"/late", b"", [(b"host", b"h")]).end_message()
    resumed.settle()
    assert [e.target for e in resumed.server_events() if type(e) is vask.Request] == [b"/late"]


# ---- connection IDs and paths --------------------------------------------------------

SERVER_DEFAULT_PARAMS = bytes.fromhex("04 04 80 10 00 00 08 01 08 09 01 08 06 04 80 04 00 00 07 04 80 04 00 00")
INVALID_CID = "invalid local connection id sequence, retire_prior_to, value, or active connection id limit"


def test_issue_connection_id_rules():
    pair = Pair().handshake()
    server = pair.server
    [initial] = server.local_connection_ids()
    assert initial.sequence_number == 0
    refused = [
        ((1, b"cid-1", bytes(15)), ValueError, "stateless_reset_token must be exactly 16 bytes"),
        ((1, b"", bytes(16)), ValueError, "connection_id must be 1..20 bytes"),
        ((1, bytes(21), bytes(16)), ValueError, "connection_id must be 1..20 bytes"),
        ((1, b"cid-1", bytes(16), 2), ValueError, INVALID_CID),
        ((0, b"cid-0", bytes(16)), ValueError, INVALID_CID),
        ((1, initial.connection_id, bytes(16)), ValueError, INVALID_CID),
    ]
    for args, exc, text in refused:
        raises(exc, text, server.issue_connection_id, *args)
    assert server._endpoint_connection_id_generation() == 0
    server.issue_connection_id(1, b"cid-1", bytes(range(16)))
    assert server._endpoint_connection_id_generation() == 1
    for args in [(1, b"cid-x", bytes(16)), (2, b"cid-1", bytes(16)),
                 # a third active ID exceeds the client's default limit of 2
                 (3, b"cid-3", bytes(16))]:
        raises(ValueError, INVALID_CID, server.issue_connection_id, *args)
    assert [(c.sequence_number, c.connection_id) for c in server.local_connection_ids()] == [
        (0, initial.connection_id), (1, b"cid-1")]
    # Retiring the older ones makes room.
    server.issue_connection_id(3, b"cid-3", bytes(16), 3)
    pair.settle()
    # The client's RETIRE_CONNECTION_ID frames leave with its next command
    # or timer.
    pair.client.handle_timeout(pair.now)
    pair.settle()
    assert [c.sequence_number for c in server.local_connection_ids()] == [3]


def test_client_switches_to_a_peer_connection_id():
    pair = Pair().handshake()
    pair.server.issue_connection_id(1, b"server-cid-1", bytes(range(16)))
    pair.settle()
    raises(ValueError, "unknown or retired peer connection id sequence", pair.client.use_peer_connection_id, 7)
    pair.client.use_peer_connection_id(1)
    request(pair)
    sent = pair.client.data_to_send()
    assert sent == []
    events = pair.server_events()
    assert kinds(events)[-2:] == ["Request", "EndOfMessage"]


def test_challenge_path_goes_to_its_address():
    pair = Pair().handshake()
    client = pair.client
    raises(ValueError, "peer_address must not be empty", client.challenge_path, b"", bytes(8))
    raises(ValueError, "path challenge data must be exactly 8 bytes", client.challenge_path, b"elsewhere", bytes(7))
    client.challenge_path(b"elsewhere", b"12345678")
    out = client.data_to_send_with_addresses()
    assert [d.peer_address for d in out] == [b"elsewhere"]
    assert type(out[0]).__name__ == "OutboundDatagram" and isinstance(out[0].data, bytes)
    assert client.data_to_send_with_addresses() == []
    # Ordinary traffic goes to the active path.
    client.send_request(b"GET", b"/", b"", [(b"host", b"h")])
    assert {d.peer_address for d in client.data_to_send_with_addresses()} == {SERVER_ADDRESS}


def test_key_update():
    pair = Pair()
    raises(vask.LocalProtocolError, "cannot request a key update before 1-RTT keys are available",
           pair.client.request_key_update)
    pair.handshake()
    pair.client.request_key_update()
    assert pair.client.data_to_send() == []  # no flush of its own
    # A second update before the peer acknowledged a packet of the first
    # would leave it unable to open ours (RFC 9001 6.1).
    raises(vask.LocalProtocolError, KEY_UPDATE_TOO_SOON, pair.client.request_key_update)
    request(pair)
    assert kinds(pair.server_events())[-2:] == ["Request", "EndOfMessage"]
    pair.server.stream(0).send_response(204, end_stream=True)
    pair.settle()
    assert kinds(pair.client_events())[-2:] == ["Response", "EndOfMessage"]
    # The new phase was acknowledged: after three probe periods, in which the
    # peer makes its next keys, both sides may update again, and the
    # connection keeps working through it.
    raises(vask.LocalProtocolError, KEY_UPDATE_TOO_SOON, pair.client.request_key_update)
    pair.now += 1_000_000
    pair.client.handle_timeout(pair.now)
    pair.server.handle_timeout(pair.now)
    pair.client.request_key_update()
    pair.server.request_key_update()
    request(pair)
    assert kinds(pair.server_events())[-2:] == ["Request", "EndOfMessage"]
    pair.server.stream(4).send_response(204, end_stream=True)
    pair.settle()
    assert kinds(pair.client_events())[-2:] == ["Response", "EndOfMessage"]


KEY_UPDATE_TOO_SOON = ("cannot request another key update until a packet of the current key phase has been "
                       "acknowledged and three probe timeouts have passed")


# ---- QuicEndpoint hooks ----------------------------------------------------------------

FRESH_ONLY = "endpoint context requires a fresh HTTP/3 server connection"


def test_endpoint_context_checks():
    pair = Pair()
    raises(vask.LocalProtocolError, FRESH_ONLY, pair.client._set_endpoint_context, b"cid")
    server = pair.server
    raises(ValueError, "server_connection_id must be 1..20 bytes", server._set_endpoint_context, b"")
    raises(ValueError, "server_connection_id must be 1..20 bytes", server._set_endpoint_context, bytes(21))
    raises(ValueError, "original_destination_connection_id must be 8..20 bytes", server._set_endpoint_context,
           b"cid", bytes(7))
    server._set_endpoint_context(b"endpoint-cid", None, False)
    raises(vask.LocalProtocolError, FRESH_ONLY, server._set_endpoint_context, b"other")
    late = Pair().handshake()
    raises(vask.LocalProtocolError, FRESH_ONLY, late.server._set_endpoint_context, b"cid")


def test_endpoint_chosen_connection_id():
    pair = Pair()
    pair.server._set_endpoint_context(b"endpoint-cid-01", None, True)
    assert pair.server._endpoint_ready() is False
    pair.handshake()
    server = pair.server
    assert server._endpoint_ready() is True
    assert server._endpoint_peer_address() == CLIENT_ADDRESS
    assert pair.client._endpoint_peer_address() == SERVER_ADDRESS
    assert server.local_connection_ids()[0].connection_id == b"endpoint-cid-01"
    raises(vask.LocalProtocolError, "use QuicEndpoint.issue_connection_id() for this connection",
           server.issue_connection_id, 1, b"cid-1", bytes(16))
    server._endpoint_issue_connection_id(1, b"cid-1", bytes(16))
    assert server._endpoint_connection_id_generation() == 1
    request(pair)
    assert kinds(pair.server_events())[-2:] == ["Request", "EndOfMessage"]


@pytest.mark.parametrize("odcid", ["the client's", "another"])
def test_server_after_a_retry(odcid):
    pair = Pair()
    [first] = pair.client.data_to_send()
    header = vask.parse_datagram_header(first)
    retry_scid = b"retry-scid-0001"
    pair.client.receive_datagram(vask._build_retry(header.dcid, header.scid, retry_scid, b"token-xyz"), pair.now,
                                 SERVER_ADDRESS)
    second = pair.client.data_to_send()
    again = vask.parse_datagram_header(second[0])
    assert (again.dcid, again.token) == (retry_scid, b"token-xyz")
    original = header.dcid if odcid == "the client's" else bytes(8)
    pair.server._set_endpoint_context(retry_scid, original, True)
    pair.to_server(second)
    if odcid == "another":
        # The client checks the original destination connection ID the
        # server's transport parameters carry.
        with pytest.raises(vask.RemoteProtocolError, match="^QUIC protocol violation$"):
            pair.settle()
        return
    pair.settle()
    assert [c.connection_id for c in pair.server.local_connection_ids()] == [retry_scid]
    request(pair)
    assert kinds(pair.server_events())[-2:] == ["Request", "EndOfMessage"]


@pytest.mark.parametrize("validated", [False, True])
def test_endpoint_validated_address_lifts_the_amplification_limit(validated):
    creds = server_credentials()
    chain = {"certificates": [creds["certificate"], b"\x30" + bytes(6000)],
             "private_key_scalar": creds["private_key_scalar"]}
    pair = Pair(server_kwargs={"credentials": chain})
    pair.server._set_endpoint_context(b"endpoint-cid-02", None, validated)
    received = pair.to_server()
    assert received == 1
    datagrams = pair.server.data_to_send()
    flight = sum(len(d) for d in datagrams)
    pair.to_client(datagrams)
    if validated:
        assert flight > 6000
    else:
        assert flight <= 3 * 1200
    # Either way the handshake completes once the client answers.
    pair.settle()
    request(pair)
    assert kinds(pair.server_events())[-2:] == ["Request", "EndOfMessage"]
