"""Resumption with 0-RTT between two vask endpoints: what a server accepts as
early data (once per ticket, and only the tickets it issued itself), and
that a request sent in 0-RTT arrives whole whether or not the server accepts
it."""

import types

import pytest

import vask
from h3_credentials import openssl_available, server_credentials
from h3_pair import Pair

pytestmark = pytest.mark.skipif(not openssl_available(), reason="the openssl tool makes the test certificates")

# The server's default transport parameters, as a client remembers them.
SERVER_DEFAULT_PARAMS = bytes.fromhex("04 04 80 10 00 00 08 01 08 09 01 08 06 04 80 04 00 00 07 04 80 04 00 00")
BODY = bytes(range(256)) * 12  # spans several packets


def issue_ticket(pair, ticket, nonce=b"n", max_early_data_size=16384):
    psk = pair.server.send_session_ticket(ticket, 3600, 0, nonce, b"", max_early_data_size)
    pair.settle()
    return psk


def resuming_pair(earlier, ticket, psk, server_kwargs=None):
    """A pair whose client resumes `ticket` one second after `earlier` and
    offers early data."""
    later = 1_000_000
    return Pair(client_kwargs={"resumption": types.SimpleNamespace(identity=ticket, psk=psk),
                               "obfuscated_ticket_age": later // 1000, "early_data": True,
                               "remembered_transport_params": SERVER_DEFAULT_PARAMS},
                server_kwargs=server_kwargs, now=earlier.now + later)


def send_early_post(pair, body=BODY):
    stream = pair.client.send_request(b"POST", b"/early", b"", [(b"host", b"h")])
    stream.send_data(body)
    stream.end_message()
    datagrams = pair.client.data_to_send()
    assert any(d[0] & 0xF0 == 0xD0 for d in datagrams), "the request leaves in 0-RTT"
    return datagrams


def received_request(events):
    """(target, body, ended) of the one request among the events."""
    [request] = [e for e in events if type(e) is vask.Request]
    body = b"".join(e.data for e in events if type(e) is vask.Data and e.stream_id == request.stream_id)
    ended = any(type(e) is vask.EndOfMessage and e.stream_id == request.stream_id for e in events)
    return request.target, body, ended


def declined_by_a_used_ticket(first):
    psk = issue_ticket(first, b"once")
    used = resuming_pair(first, b"once", psk)
    used.to_server(send_early_post(used))
    assert received_request(used.server_events()) == (b"/early", BODY, True), "accepted the first time"
    return resuming_pair(first, b"once", psk)


def declined_by_a_ticket_without_early_data(first):
    return resuming_pair(first, b"no-early", issue_ticket(first, b"no-early", max_early_data_size=None))


def declined_by_an_unknown_ticket(first):
    return resuming_pair(first, b"never-issued", bytes(32))


@pytest.mark.parametrize("declined_pair", [declined_by_a_used_ticket, declined_by_a_ticket_without_early_data,
                                           declined_by_an_unknown_ticket])
def test_declined_early_data_loses_nothing_of_the_request(declined_pair):
    # RFC 9001 4.6.2: what the server did not accept in 0-RTT the client
    # sends again in 1-RTT as soon as it learns of the refusal, so the
    # request and its body arrive whole with no later command or timer.
    pair = declined_pair(Pair().handshake())
    pair.to_server(send_early_post(pair))
    assert [e for e in pair.server_events() if type(e) is vask.Request] == [], "0-RTT was declined"
    pair.settle()
    assert received_request(pair.server_events()) == (b"/early", BODY, True)


def early_requests(server, datagrams, now):
    for d in datagrams:
        try:
            server.receive_datagram(d, now, b"client:4433")
        except vask.RemoteProtocolError:
            break
    return [e.target for e in Pair.events(server)[0] if type(e) is vask.Request]


def test_a_replayed_request_is_refused_even_after_its_ticket_is_issued_again():
    first = Pair().handshake()
    psk = issue_ticket(first, b"replay-me", nonce=b"same")
    pair = resuming_pair(first, b"replay-me", psk)
    recorded = send_early_post(pair)
    assert early_requests(pair.server, recorded, pair.now) == [b"/early"]
    # The same ticket bytes and nonce again: the same PSK, so the recorded
    # ClientHello's binder still holds.
    assert issue_ticket(first, b"replay-me", nonce=b"same") == psk
    for attempt in range(2):
        replayed_on = vask.H3Connection(vask.SERVER, credentials=server_credentials())
        assert early_requests(replayed_on, recorded, pair.now + 1000 * attempt) == [], attempt


def test_a_ticket_opens_early_data_only_on_the_server_that_issued_it():
    first = Pair().handshake()
    psk = issue_ticket(first, b"issued-by-server")
    # Another server of the same process, with its own certificate and key.
    pair = resuming_pair(first, b"issued-by-server", psk,
                         server_kwargs={"credentials": server_credentials("another server")})
    assert early_requests(pair.server, send_early_post(pair), pair.now) == []
    # The issuing server accepts it.
    pair = resuming_pair(first, b"issued-by-server", psk)
    assert early_requests(pair.server, send_early_post(pair), pair.now) == [b"/early"]
