"""vask.QuicEndpoint over loopback, a vask client and a vask server: exchanges
over IPv4 and IPv6, Retry and its tokens, resumption with 0-RTT, connections
forgotten once closed, bad datagrams dropped and counted, and the example
programs and README blocks as a user runs them."""

import asyncio
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import time

import pytest

import vask
from h3_credentials import openssl_available, self_signed_certificate, server_credentials
from h3_endpoint_app import fetch, payload, run, serve
from h3_gtls import binary, carries_zero_rtt, free_udp_port, gtlsclient, make_certificate, record_datagrams
from interop import EXAMPLES, example_server, peer_env
from vask.endpoint import _resolve
from vask.endpoint_tokens import RetryTokens

pytestmark = pytest.mark.skipif(not openssl_available(), reason="the openssl tool makes the test certificates")

CREDS = server_credentials() if openssl_available() else None


def ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


async def open_pair(host="127.0.0.1", **server_kwargs):
    server = await vask.QuicEndpoint.create((host, 0), credentials=CREDS, handler=serve, **server_kwargs)
    client = await vask.QuicEndpoint.create((host, 0))
    return server, client


async def connect(client, server, **kwargs):
    return await client.connect(server.local_address[0], server.local_address[1],
                                server_certificate=CREDS["certificate"], server_name="localhost", **kwargs)


async def until(predicate, timeout=5.0, message="condition not reached"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(message)
        await asyncio.sleep(0.01)


@pytest.mark.parametrize("host", ["127.0.0.1", pytest.param("::1", marks=pytest.mark.skipif(
    not ipv6_loopback(), reason="no IPv6 loopback"))])
def test_exchange_over_loopback(host):
    async def main():
        server, client = await open_pair(host)
        conn = await connect(client, server)
        # A small body, one far beyond the first congestion window, an
        # upload, and 24 requests at once.
        assert await fetch(conn, [b"/size/11"]) == [(200, payload(11))]
        assert await fetch(conn, [b"/size/2000000"]) == [(200, payload(2_000_000))]
        upload = payload(300_000)
        assert await fetch(conn, [b"/echo"], method=b"POST", body=upload) == [(200, upload)]
        paths = [f"/size/{1000 + i}".encode() for i in range(24)]
        assert await fetch(conn, paths) == [(200, payload(1000 + i)) for i in range(24)]
        assert await fetch(conn, [b"/missing"]) == [(404, b"")]
        [accepted] = server.connections
        assert accepted.peer_address[:2] == client.local_address[:2]
        assert server.stats["connections_accepted"] == 1
        conn.close()
        await asyncio.wait_for(accepted.wait_closed(), 5)
        assert server.connections == [] and client.connections == []
        assert await conn.next_event() is vask.CONNECTION_CLOSED
        client.close()
        server.close()
    run(main())


@pytest.mark.parametrize("host", ["127.0.0.1", "127.1", "0.0.0.0", "::1", "localhost", None])
def test_hosts_resolve_as_the_loops_resolver_resolves_them(host):
    async def main():
        loop = asyncio.get_running_loop()
        expected = await loop.getaddrinfo(host, 4433, type=socket.SOCK_DGRAM)
        numeric = host is not None and host != "localhost"
        if numeric:  # read without the loop's resolver thread
            loop.getaddrinfo = None
        assert await _resolve(loop, host, 4433) == expected

    asyncio.run(main())


def test_connection_ids_route_and_are_forgotten_after_close():
    async def main():
        server, client = await open_pair()
        conn = await connect(client, server)
        await fetch(conn, [b"/size/10"])
        [accepted] = server.connections
        # The server holds spare connection IDs for the client to migrate to.
        cids = [c.connection_id for c in accepted.h3.local_connection_ids()]
        assert len(cids) >= 2 and all(len(c) == 8 for c in cids)
        conn.close()
        await asyncio.wait_for(accepted.wait_closed(), 5)
        loop = asyncio.get_running_loop()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as raw:
            raw.setblocking(False)
            before = server.stats["unknown_connection_id"]
            for cid in cids:
                await loop.sock_sendto(raw, b"\x40" + cid + bytes(40), server.local_address)
            await until(lambda: server.stats["unknown_connection_id"] == before + len(cids))
        client.close()
        server.close()
    run(main())


def initial_from_a_new_client(version=1):
    """The first datagram of a fresh vask client: a padded Initial."""
    h3 = vask.H3Connection(vask.CLIENT, server_certificate=CREDS["certificate"], server_name=b"localhost")
    [datagram] = h3.data_to_send()
    if version != 1:
        datagram = datagram[:1] + version.to_bytes(4, "big") + datagram[5:]
    return datagram


def bad_datagrams():
    garbage_initial = bytearray(initial_from_a_new_client())
    garbage_initial[60:] = bytes(len(garbage_initial) - 60)  # the protected payload zeroed
    return [
        ("empty", b"", "malformed"),
        ("fixed bit clear", bytes(30), "malformed"),
        ("truncated long header", b"\xc0\x00\x00\x00\x01\x08\x01", "malformed"),
        ("short header, unknown connection ID", b"\x41" + bytes(40), "unknown_connection_id"),
        ("Handshake packet, unknown connection ID", b"\xe0\x00\x00\x00\x01\x08" + bytes(8) + b"\x00\x10" + bytes(40),
         "unknown_connection_id"),
        ("Initial in a datagram under 1200 bytes", initial_from_a_new_client()[:600], "initial_too_small"),
        ("Initial that does not decrypt", bytes(garbage_initial), "refused_initial"),
        ("unknown version, too small to answer", initial_from_a_new_client(0x1A2A3A4A)[:300],
         "unsupported_version_dropped"),
        ("Version Negotiation", b"\xc0\x00\x00\x00\x00\x08" + bytes(8) + b"\x00\x00\x00\x00\x01",
         "version_negotiation_received"),
    ]


def test_bad_datagrams_are_dropped_and_counted():
    async def main():
        server, client = await open_pair()
        loop = asyncio.get_running_loop()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as raw:
            raw.setblocking(False)
            for name, datagram, counter in bad_datagrams():
                before = server.stats[counter]
                await loop.sock_sendto(raw, datagram, server.local_address)
                await until(lambda: server.stats[counter] == before + 1, message=name)
            # Larger than any QUIC datagram: dropped before it is looked at.
            server.datagram_received(bytes(70000), ("127.0.0.1", 9))
            assert server.stats["oversized"] == 1
            # Nothing was answered, and no connection was kept.
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(loop.sock_recvfrom(raw, 2048), 0.2)
            assert server.connections == []
            assert server.stats["endpoint_errors"] == 0

            # An unknown version in a full-size datagram gets Version
            # Negotiation listing version 1, with the connection IDs swapped.
            probe = initial_from_a_new_client(0x1A2A3A4A)
            header = vask.parse_datagram_header(probe[:1] + b"\x00\x00\x00\x01" + probe[5:])
            await loop.sock_sendto(raw, probe, server.local_address)
            reply, _ = await asyncio.wait_for(loop.sock_recvfrom(raw, 2048), 2)
            assert reply[0] & 0x80 and reply[1:5] == bytes(4)
            dcid_len = reply[5]
            assert reply[6:6 + dcid_len] == header.scid
            scid_at = 6 + dcid_len
            assert reply[scid_at + 1:scid_at + 1 + reply[scid_at]] == header.dcid
            assert reply[-4:] == b"\x00\x00\x00\x01"
        # The server still serves.
        conn = await connect(client, server)
        assert await fetch(conn, [b"/size/5"]) == [(200, payload(5))]
        client.close()
        server.close()
    run(main())


def test_initial_flood_is_capped_and_expires():
    async def main():
        server, client = await open_pair(max_pending_handshakes=4, handshake_timeout=0.5)
        loop = asyncio.get_running_loop()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as raw:
            raw.setblocking(False)
            for _ in range(10):
                await loop.sock_sendto(raw, initial_from_a_new_client(), server.local_address)
            await until(lambda: server.stats["datagrams_received"] == 10)
        assert len(server.connections) == 4
        assert server.stats["handshake_limit"] == 6
        # Handshakes that never finish are given up, which makes room again.
        await until(lambda: server.connections == [], timeout=5)
        assert server.stats["handshake_timeouts"] == 4
        conn = await connect(client, server)
        assert await fetch(conn, [b"/size/5"]) == [(200, payload(5))]
        client.close()
        server.close()
    run(main())


def test_retry_validates_the_client_address():
    async def main():
        server, client = await open_pair(retry=True)
        conn = await connect(client, server)
        assert await fetch(conn, [b"/size/70000"]) == [(200, payload(70000))]
        assert server.stats["retry_sent"] == 1

        # By hand: the token comes back in the next Initial, and only
        # unaltered and from the address it was given to does it open a
        # connection.
        h3 = vask.H3Connection(vask.CLIENT, server_certificate=CREDS["certificate"], server_name=b"localhost")
        loop = asyncio.get_running_loop()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as raw, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as elsewhere:
            raw.setblocking(False)
            elsewhere.setblocking(False)
            await loop.sock_sendto(raw, h3.data_to_send()[0], server.local_address)
            retry, _ = await asyncio.wait_for(loop.sock_recvfrom(raw, 2048), 2)
            assert retry[0] & 0xF0 == 0xF0 and server.stats["retry_sent"] == 2
            h3.receive_datagram(retry, 1000, b"server")
            [second] = h3.data_to_send()
            token = vask.parse_datagram_header(second).token
            at = second.index(token) + len(token) - 1
            altered = second[:at] + bytes([second[at] ^ 1]) + second[at + 1:]
            await loop.sock_sendto(raw, altered, server.local_address)
            await until(lambda: server.stats["invalid_token"] == 1)
            await loop.sock_sendto(elsewhere, second, server.local_address)
            await until(lambda: server.stats["invalid_token"] == 2)
            assert len(server.connections) == 1
            await loop.sock_sendto(raw, second, server.local_address)
            await until(lambda: len(server.connections) == 2)
        client.close()
        server.close()
    run(main())


class FakeClock:
    def __init__(self):
        self.t = 100.0

    def __call__(self):
        return self.t


def test_retry_tokens_bind_address_connection_ids_and_time():
    clock = FakeClock()
    tokens = RetryTokens(lifetime=10, clock=clock)
    addr, odcid, scid = b"\x7f\x00\x00\x01\x10\x00", bytes(range(8)), b"retry-id"
    token = tokens.mint(addr, odcid, scid)
    assert RetryTokens.is_retry_token(token)
    assert tokens.verify(token, addr, scid) == odcid
    altered = bytearray(token)
    altered[3] ^= 1
    refused = [
        ("another address", token, b"\x7f\x00\x00\x02\x10\x00", scid),
        ("another connection ID", token, addr, b"other-id"),
        ("altered", bytes(altered), addr, scid),
        ("truncated", token[:-1], addr, scid),
        ("minted by another endpoint", RetryTokens(clock=clock).mint(addr, odcid, scid), addr, scid),
        ("not a Retry token", b"\x02" + token[1:], addr, scid),
    ]
    for name, t, a, d in refused:
        assert tokens.verify(t, a, d) is None, name
    clock.t += 10.5
    assert tokens.verify(token, addr, scid) is None, "expired"


def test_resumption_with_early_data():
    async def main():
        server, client = await open_pair(early_data=True)
        first = await connect(client, server)
        await fetch(first, [b"/size/10"])
        await until(lambda: first.resumption_ticket() is not None)
        ticket = first.resumption_ticket()
        assert ticket.allows_early_data
        first.close()

        seen, _ = record_datagrams(server)
        again = await connect(client, server, ticket=ticket, early_data=True)
        # connect() returned before the handshake: the request leaves in 0-RTT.
        assert await fetch(again, [b"/size/1000"]) == [(200, payload(1000))]
        assert carries_zero_rtt(seen), "no 0-RTT packet reached the server"
        client.close()
        server.close()
    run(main())


def test_server_refuses_credentials_that_do_not_match():
    wrong = {"certificate": self_signed_certificate("other"), "private_key_scalar": CREDS["private_key_scalar"]}
    with pytest.raises(ValueError, match="the leaf certificate public key does not match the signing key"):
        vask.QuicEndpoint(credentials=wrong)


def test_client_fails_clearly_against_an_unpinned_server():
    async def main():
        server, client = await open_pair()
        with pytest.raises(ConnectionError):
            await client.connect("127.0.0.1", server.local_address[1], server_name="localhost",
                                 server_certificate=self_signed_certificate("other"))
        assert client.connections == []
        client.close()
        server.close()
    run(main())


def test_example_server_and_client(tmp_path):
    """examples/h3_server.py and examples/h3_client.py as a user runs them."""
    key, cert = make_certificate(tmp_path)
    with example_server("h3_server.py", "--cert", str(cert), "--key", str(key)) as (host, port):
        base = f"https://{host}:{port}"
        out = subprocess.run([sys.executable, f"{EXAMPLES}/h3_client.py", "--cert", str(cert), f"{base}/",
                              f"{base}/size/12", f"{base}/nothing"], capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stderr
        assert out.stdout.splitlines() == [
            "GET / -> 200", "  content-type: text/plain", "  content-length: 28", "Hello from vask over HTTP/3",
            "GET /size/12 -> 200", "  content-type: text/plain", "  content-length: 12", "vask vask va",
            "GET /nothing -> 404", "  content-type: text/plain", "  content-length: 10", "not found"]
        echo = subprocess.run([sys.executable, f"{EXAMPLES}/h3_client.py", "--cert", str(cert), "-d", "ping",
                               f"{base}/echo"], capture_output=True, text=True, timeout=30)
        assert echo.stdout.splitlines()[-1] == "ping"
        # And ngtcp2's client, as the README shows it.
        gtls = shutil.which("gtlsclient")
        if gtls:
            subprocess.run([gtls, "-q", "--exit-on-all-streams-close", f"--download={tmp_path}", host, str(port),
                            f"https://localhost:{port}/"], capture_output=True, timeout=30, env=peer_env())
            assert (tmp_path / "index.html").read_bytes() == b"Hello from vask over HTTP/3\n"


def test_example_server_answers_a_request_that_ends_on_its_head(tmp_path):
    """gtlsclient's bodyless POST carries its FIN on the HEADERS: the example
    server answers it (404 here) instead of waiting for an EndOfMessage."""
    binary("gtlsclient")
    key, cert = make_certificate(tmp_path)
    with example_server("h3_server.py", "--cert", str(cert), "--key", str(key)) as (_, port):
        saved = run(gtlsclient(port, [12], tmp_path / "dl", "--http-method=POST", timeout=4), 14)
    assert saved == {12: b"not found\n"}


def test_readme_endpoint_blocks_serve_and_fetch(tmp_path, monkeypatch, capsys):
    """The README's server and client blocks, run as written against each
    other (on a free port instead of 4433)."""
    import pathlib
    import re

    from h3_gtls import free_udp_port

    readme = (pathlib.Path(EXAMPLES).parent / "README.md").read_text(encoding="utf-8")
    code = [m[1] for m in re.finditer(r"^```python\n(.*?)^```$", readme, re.M | re.S) if "QuicEndpoint" in m[1]]
    assert len(code) == 2, "the README has one server and one client block"
    make_certificate(tmp_path)
    monkeypatch.chdir(tmp_path)
    namespace = {}
    exec(compile("\n".join(code).replace("4433", str(free_udp_port())), "README.md", "exec"), namespace)

    async def main():
        server = asyncio.ensure_future(namespace["serve"]())
        await asyncio.sleep(0.1)
        try:
            await asyncio.wait_for(namespace["get"](), 10)
        finally:
            server.cancel()
    asyncio.run(main())
    assert capsys.readouterr().out == "b'hello over HTTP/3\\n'\n"
