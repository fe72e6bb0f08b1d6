"""gtlsclient (ngtcp2) fetching from a vask HTTP/3 server on a QuicEndpoint:
handshake and GET, 10 MB with its checksum, 24 requests at once, loss,
Retry, key updates from either side, a client that changes its address,
resumption with 0-RTT, several clients at once, and Version Negotiation."""

import asyncio
import time

import pytest

import vask
from h3_credentials import openssl_available
from h3_endpoint_app import respond, run, serve
from h3_gtls import (binary, carries_zero_rtt, check_saved, gtlsclient, make_certificate, record_datagrams,
                     start_key_update, vask_server)

pytestmark = pytest.mark.skipif(not openssl_available(), reason="the openssl tool makes the test certificate")


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    binary("gtlsclient")
    return make_certificate(tmp_path_factory.mktemp("cert"))


def fetch_from_vask(cert, tmp_path, sizes, *options, timeout=20, **server_kwargs):
    """gtlsclient fetches `sizes` from a vask server; returns (saved, stats)."""
    async def main():
        async with vask_server(*cert, **server_kwargs) as server:
            saved = await gtlsclient(server.local_address[1], sizes, tmp_path / "dl", *options, timeout=timeout)
            return saved, server.stats
    return run(main(), timeout + 10)


@pytest.mark.parametrize("case, sizes", [
    ("handshake and a GET", [1000]),
    ("10 MB with its checksum", [10_000_000]),
    ("24 requests at once", [2000 + i for i in range(24)]),
])
def test_fetch(cert, tmp_path, case, sizes):
    saved, stats = fetch_from_vask(cert, tmp_path, sizes)
    check_saved(saved, sizes)
    assert stats["connections_accepted"] == 1 and stats["endpoint_errors"] == 0


def test_request_end_reaches_the_server(cert, tmp_path):
    # gtlsclient puts the FIN of a GET on its HEADERS: the end comes as
    # Request(end_stream=True), and no EndOfMessage follows it.
    ends = []

    async def at_the_end(conn):
        requests = {}
        async for event in conn:
            if isinstance(event, vask.Request):
                requests[event.stream_id] = event
            ended = (isinstance(event, vask.Request) and event.end_stream) or isinstance(event, vask.EndOfMessage)
            if ended and event.stream_id in requests:
                ends.append(type(event).__name__)
                respond(conn, requests.pop(event.stream_id), b"")
            elif ended:
                ends.append(f"second end: {type(event).__name__}")
    saved, _ = fetch_from_vask(cert, tmp_path, [1000, 1001], handler=at_the_end, timeout=4)
    check_saved(saved, [1000, 1001])
    assert len(ends) == 2 and all(not end.startswith("second") for end in ends), ends


def test_bodyless_post_is_answered(cert, tmp_path):
    # A POST without a body ends on its head: the server must not wait for an
    # EndOfMessage that never comes.
    saved, _ = fetch_from_vask(cert, tmp_path, [1000], "--http-method=POST", timeout=4)
    check_saved(saved, [1000])


def test_loss_both_ways(cert, tmp_path):
    sizes = [1_000_000, 1_000_001, 1_000_002]
    saved, _ = fetch_from_vask(cert, tmp_path, sizes, "-t", "0.1", "-r", "0.1", timeout=60)
    check_saved(saved, sizes)


def test_retry(cert, tmp_path):
    saved, stats = fetch_from_vask(cert, tmp_path, [300_000], retry=True)
    check_saved(saved, [300_000])
    assert stats["retry_sent"] == 1 and stats["invalid_token"] == 0


def test_key_update_by_the_client(cert, tmp_path):
    saved, _ = fetch_from_vask(cert, tmp_path, [10_000_000], "--key-update=20ms")
    check_saved(saved, [10_000_000])


def test_key_update_by_the_server(cert, tmp_path):
    updates = []

    async def updating(conn):
        updates.append(start_key_update(conn))
        await serve(conn)

    async def main():
        async with vask_server(*cert, handler=updating) as server:
            start = time.monotonic()
            saved = await gtlsclient(server.local_address[1], [10_000_000], tmp_path / "dl")
            end = time.monotonic()
        check_saved(saved, [10_000_000])
        [[started]] = updates
        assert start < started < end
    run(main(), 40)


@pytest.mark.parametrize("rebinding", [False, pytest.param(True, marks=pytest.mark.xfail(
    reason="a race in the scenario itself: when gtlsclient rebinds just after sending its last ACK, it sends "
           "nothing more from its new address (it has nothing in flight to probe), so no server can learn "
           "the address and the response stalls (seen in about one run of three)", strict=False))],
    ids=["new path", "NAT rebinding"])
def test_client_changes_its_address(cert, tmp_path, rebinding):
    options = ["--change-local-addr=10ms"] + (["--nat-rebinding"] if rebinding else [])
    peers = []

    async def watching(conn):
        peers.append((conn, conn.peer_address))
        await serve(conn)
    saved, _ = fetch_from_vask(cert, tmp_path, [5_000_000], *options, handler=watching)
    check_saved(saved, [5_000_000])
    # The endpoint followed the engine to the client's new address.
    [(conn, first_address)] = peers
    assert conn.peer_address != first_address


def test_resumption_with_early_data(cert, tmp_path):
    session, params = tmp_path / "session", tmp_path / "tp"
    options = [f"--session-file={session}", f"--tp-file={params}"]

    async def main():
        async with vask_server(*cert, early_data=True) as server:
            port = server.local_address[1]
            check_saved(await gtlsclient(port, [1000], tmp_path / "first", *options), [1000])
            assert session.exists() and params.exists(), "gtlsclient saved no session to resume"
            datagrams, _ = record_datagrams(server)
            check_saved(await gtlsclient(port, [1001], tmp_path / "again", *options), [1001])
        assert carries_zero_rtt(datagrams), "the resumed request did not come in 0-RTT"
    run(main(), 40)


def test_several_clients_at_once(cert, tmp_path):
    async def main():
        async with vask_server(*cert) as server:
            port = server.local_address[1]
            sizes = [[400_000 + 10 * i + j for j in range(3)] for i in range(4)]
            results = await asyncio.gather(*(gtlsclient(port, s, tmp_path / f"c{i}") for i, s in enumerate(sizes)))
            for saved, s in zip(results, sizes):
                check_saved(saved, s)
            assert server.stats["connections_accepted"] == 4
    run(main(), 40)


def test_unknown_version_gets_version_negotiation(cert, tmp_path):
    saved, stats = fetch_from_vask(cert, tmp_path, [1000], "-v", "0x1a2a3a4a", "--preferred-versions=v1",
                                   "--handshake-timeout=3s", timeout=10)
    assert stats["version_negotiation_sent"] >= 1
    # The client then chose version 1 and fetched the page.
    check_saved(saved, [1000])

