"""ngtcp2's example programs (gtlsclient, gtlsserver) as HTTP/3 peers of
vask.QuicEndpoint, driven from asyncio.

Every peer runs on 127.0.0.1 with a free port, is bounded in time and is
stopped by its process id. gtlsclient exits 0 even after a stall, so tests
compare the bytes it saved, never its exit code.
"""

import asyncio
import contextlib
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

import vask
from h3_endpoint_app import payload, serve
from interop import peer_env
from vask.endpoint_socket import split_coalesced


def binary(name: str) -> str:
    for folder in ("/usr/bin", "/usr/sbin", *os.environ.get("PATH", "").split(os.pathsep)):
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    pytest.skip(f"{name} is not installed (scripts/ensure-deps interop installs ngtcp2-client/ngtcp2-server)")


def make_certificate(folder: Path) -> "tuple[Path, Path]":
    """An ECDSA P-256 key and self-signed certificate, made as the README says."""
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "30", "-subj", "/CN=localhost"],
                   check=True, capture_output=True, timeout=60)
    return key, cert


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def udp_port_bound(port: int) -> bool:
    try:
        lines = Path("/proc/net/udp").read_text().splitlines()[1:]
    except OSError:
        return True  # cannot tell: the client's retransmissions cover a late start
    return any(int(line.split()[1].split(":")[1], 16) == port for line in lines)


async def stop(proc) -> None:
    if proc.returncode is None:
        with contextlib.suppress(ProcessLookupError):
            os.kill(proc.pid, signal.SIGTERM)
        try:
            await asyncio.wait_for(proc.wait(), 5)
        except TimeoutError:
            with contextlib.suppress(ProcessLookupError):
                os.kill(proc.pid, signal.SIGKILL)
            await proc.wait()


def urls(port: int, sizes) -> "list[str]":
    return [f"https://localhost:{port}/size/{n}" for n in sizes]


async def gtlsclient(port: int, sizes, download: Path, *options: str, timeout: float = 20) -> "dict[int, bytes]":
    """Fetches /size/N for each N from a server on 127.0.0.1:port; returns
    what it saved, by N (a file is missing or short when its transfer stalled)."""
    download.mkdir(parents=True, exist_ok=True)
    proc = await asyncio.create_subprocess_exec(
        binary("gtlsclient"), "-q", "--exit-on-all-streams-close", "--timeout=5s", f"--download={download}",
        *options, "127.0.0.1", str(port), *urls(port, sizes),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=peer_env())
    try:
        await asyncio.wait_for(proc.wait(), timeout)
    except TimeoutError:
        pass
    finally:
        await stop(proc)
    saved = {}
    for n in sizes:
        f = download / str(n)
        if f.exists():
            saved[n] = f.read_bytes()
    return saved


def check_saved(saved: "dict[int, bytes]", sizes) -> None:
    """Every size arrived whole and unaltered (compared by content)."""
    got = {n: len(saved.get(n, b"")) for n in sizes}
    assert got == {n: n for n in sizes}, f"bytes received by size: {got}"
    for n in sizes:
        assert saved[n] == payload(n), f"/size/{n} arrived altered"


@contextlib.asynccontextmanager
async def vask_server(key: Path, cert: Path, handler=serve, **kwargs):
    endpoint = await vask.QuicEndpoint.create(("127.0.0.1", 0), credentials=vask.load_credentials(cert, key),
                                              handler=handler, **kwargs)
    try:
        yield endpoint
    finally:
        endpoint.close()


@contextlib.asynccontextmanager
async def gtlsserver(key: Path, cert: Path, htdocs: Path, *options: str):
    """gtlsserver serving the files in htdocs; yields its port."""
    port = free_udp_port()
    proc = await asyncio.create_subprocess_exec(
        binary("gtlsserver"), "-q", "-d", str(htdocs), *options, "127.0.0.1", str(port), str(key), str(cert),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=peer_env())
    try:
        deadline = time.monotonic() + 5
        while not udp_port_bound(port):
            if proc.returncode is not None or time.monotonic() > deadline:
                raise AssertionError("gtlsserver did not start")
            await asyncio.sleep(0.02)
        yield port
    finally:
        await stop(proc)


def write_htdocs(folder: Path, sizes) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    for n in sizes:
        (folder / f"file-{n}").write_bytes(payload(n))
    return folder


def record_datagrams(endpoint) -> "tuple[list[bytes], list[bytes]]":
    """Every datagram the endpoint receives and sends from now on."""
    received, sent = [], []
    transport = endpoint._transport
    receive, send, send_segments = endpoint.datagram_received, transport.send_datagrams, transport.send_segments
    endpoint.datagram_received = lambda data, addr: (received.append(bytes(data)), receive(data, addr))
    transport.send_datagrams = lambda datagrams, addr: (sent.extend(map(bytes, datagrams)), send(datagrams, addr))
    transport.send_segments = lambda buffer, segment, addr: (sent.extend(split_coalesced(buffer, segment)),
                                                             send_segments(buffer, segment, addr))
    return received, sent


ZERO_RTT = 1  # long-header packet type of 0-RTT in QUIC version 1


def _varint(data: bytes, i: int) -> "tuple[int, int]":
    length = 1 << (data[i] >> 6)
    return int.from_bytes(bytes([data[i] & 0x3F]) + data[i + 1:i + length], "big"), length


def long_header_types(datagram: bytes) -> "list[int]":
    """The packet types of the long-header packets coalesced in a datagram."""
    types, i = [], 0
    while i + 6 < len(datagram) and datagram[i] & 0x80:
        packet_type = (datagram[i] >> 4) & 3
        types.append(packet_type)
        if packet_type == 3:  # Retry runs to the end of the datagram
            break
        i += 5
        i += 1 + datagram[i]  # Destination Connection ID
        i += 1 + datagram[i]  # Source Connection ID
        if packet_type == 0:  # Initial: token
            token_length, n = _varint(datagram, i)
            i += n + token_length
        length, n = _varint(datagram, i)
        i += n + length
    return types


def carries_zero_rtt(datagrams) -> bool:
    """Whether any datagram holds a 0-RTT packet (peers coalesce it behind
    their Initial, so every packet is looked at)."""
    return any(ZERO_RTT in long_header_types(d) for d in datagrams)


def start_key_update(conn, interval: float = 0.01) -> "list[float]":
    """Asks for a key update until the engine takes it (it refuses one until
    the handshake is confirmed and the current keys have been acknowledged).
    Returns a list that gets the time of the update once it has started (the
    key phase bit itself is under header protection, not visible here)."""
    started = []

    def attempt():
        try:
            conn.h3.request_key_update()
        except vask.LocalProtocolError:
            asyncio.get_running_loop().call_later(interval, attempt)
            return
        started.append(time.monotonic())
        conn.transmit()
    attempt()
    return started
