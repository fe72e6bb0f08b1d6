"""A vask HTTP/3 client on a QuicEndpoint fetching from gtlsserver (ngtcp2):
handshake and GET, 10 MB with its checksum, 24 requests at once, loss,
Retry (gtlsserver -V), a key update started by vask, and resumption with
0-RTT."""

import asyncio

import pytest

import vask
from h3_credentials import openssl_available
from h3_endpoint_app import fetch, payload, run
from h3_gtls import (binary, carries_zero_rtt, gtlsserver, make_certificate, record_datagrams, start_key_update,
                     write_htdocs)

pytestmark = pytest.mark.skipif(not openssl_available(), reason="the openssl tool makes the test certificate")

SIZES = [1000, 1001, 1_000_000, 1_000_001, 1_000_002, 10_000_000] + [2000 + i for i in range(24)]


@pytest.fixture(scope="module")
def peer(tmp_path_factory):
    binary("gtlsserver")
    folder = tmp_path_factory.mktemp("gtls")
    key, cert = make_certificate(folder)
    return key, cert, write_htdocs(folder / "htdocs", SIZES)


async def open_client(port, cert, **kwargs):
    client = await vask.QuicEndpoint.create(("127.0.0.1", 0))
    conn = await asyncio.wait_for(
        client.connect("127.0.0.1", port, server_certificate=vask.load_certificate(cert), server_name="localhost",
                       **kwargs), 10)
    return client, conn


def paths(sizes):
    return [f"/file-{n}".encode() for n in sizes]


def fetch_from_gtls(peer, sizes, *server_options, timeout=20, key_update=False):
    key, cert, htdocs = peer

    async def main():
        async with gtlsserver(key, cert, htdocs, *server_options) as port:
            client, conn = await open_client(port, cert)
            updates = start_key_update(conn) if key_update else None
            try:
                responses = await fetch(conn, paths(sizes))
            finally:
                client.close()
            assert not key_update or updates, "the key update never started"
            return responses
    return run(main(), timeout)


@pytest.mark.parametrize("case, sizes", [
    ("handshake and a GET", [1000]),
    ("10 MB with its checksum", [10_000_000]),
    ("24 requests at once", [2000 + i for i in range(24)]),
])
def test_fetch(peer, case, sizes):
    assert fetch_from_gtls(peer, sizes) == [(200, payload(n)) for n in sizes]


def test_loss_both_ways(peer):
    # Usually done in 1-3 s. A handshake packet lost can leave the client an
    # RTT estimate near 1 s, and a download gives it few samples to correct
    # it, so a lost MAX_DATA waits out probe timeouts of seconds: runs of
    # over 20 s occur, mostly under the sanitizers.
    sizes = [1_000_000, 1_000_001, 1_000_002]
    assert fetch_from_gtls(peer, sizes, "-t", "0.1", "-r", "0.1", timeout=60) == [(200, payload(n)) for n in sizes]


def test_retry(peer):
    assert fetch_from_gtls(peer, [1_000_000], "-V") == [(200, payload(1_000_000))]


def test_key_update_by_vask(peer):
    assert fetch_from_gtls(peer, [10_000_000], key_update=True) == [(200, payload(10_000_000))]


def test_resumption_with_early_data(peer):
    key, cert, htdocs = peer

    async def main():
        async with gtlsserver(key, cert, htdocs) as port:
            client, first = await open_client(port, cert)
            assert await fetch(first, paths([1000])) == [(200, payload(1000))]
            ticket = first.resumption_ticket()
            assert ticket is not None, "gtlsserver sent no session ticket"
            first.close()
            _, sent = record_datagrams(client)
            again = await client.connect("127.0.0.1", port, server_certificate=vask.load_certificate(cert),
                                         server_name="localhost", ticket=ticket, early_data=True)
            assert await asyncio.wait_for(fetch(again, paths([1001])), 5) == [(200, payload(1001))]
            assert carries_zero_rtt(sent), "the request did not leave in 0-RTT"
            client.close()
    run(main(), 30)
