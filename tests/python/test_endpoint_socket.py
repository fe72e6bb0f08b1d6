"""The endpoint's UDP socket: GRO reads split back into the datagrams sent,
GSO runs cut where one call may not carry more, the one-datagram-per-call
path where the kernel refuses either, and sends that wait for room."""

import asyncio
import errno
import socket
import sys

import pytest

import vask
from h3_credentials import openssl_available, server_credentials
from h3_endpoint_app import fetch, payload, run, serve
from vask.endpoint_socket import (MAX_GSO_BYTES, MAX_SEGMENTS, SOL_UDP, UDP_GRO, UDP_SEGMENT, DatagramSocket,
                                  TransportSender, gro_segment_size, gso_runs, split_coalesced)


def numbered(sizes):
    """Datagrams of the given sizes, each filled with its own index."""
    return [bytes([i % 256]) * n for i, n in enumerate(sizes)]


@pytest.mark.parametrize("name, sizes, segment", [
    ("equal datagrams", [1200] * 10, 1200),
    ("a shorter last one", [1200] * 7 + [431], 1200),
    ("a one-byte last one", [1200, 1200, 1], 1200),
    ("one datagram, its own size reported", [1200], 1200),
    ("one datagram shorter than the segment size", [700], 1200),
    ("no segment size reported", [5000], 0),
])
def test_gro_buffer_splits_into_the_datagrams_sent(name, sizes, segment):
    datagrams = numbered(sizes)
    assert split_coalesced(b"".join(datagrams), segment) == datagrams, name


def test_gro_segment_size_is_read_from_its_control_message():
    assert gro_segment_size([(SOL_UDP, UDP_GRO, (1200).to_bytes(4, sys.byteorder))]) == 1200
    assert gro_segment_size([(socket.SOL_SOCKET, 1, b"\x00" * 4)]) == 0
    assert gro_segment_size([]) == 0


@pytest.mark.parametrize("name, sizes, runs", [
    ("equal sizes: one run", [1200] * 5, [(0, 5)]),
    ("the last one shorter joins the run", [1200, 1200, 800], [(0, 3)]),
    ("a shorter one ends the run", [1200, 800, 1200, 1200], [(0, 2), (2, 4)]),
    ("a longer one starts a new run", [800, 800, 1200], [(0, 2), (2, 3)]),
    ("at most 64 segments", [100] * 130, [(0, 64), (64, 128), (128, 130)]),
    ("at most 65,000 bytes", [1452] * 50, [(0, 44), (44, 50)]),
    ("a shorter last one past the byte cap starts its own run", [1300] * 50 + [10], [(0, 50), (50, 51)]),
    ("a shorter last one past the segment cap starts its own run", [100] * 64 + [10], [(0, 64), (64, 65)]),
    ("one datagram", [1200], [(0, 1)]),
    ("none", [], []),
])
def test_gso_runs(name, sizes, runs):
    got = list(gso_runs(sizes))
    assert got == runs, name
    for start, end in got:
        assert end - start <= MAX_SEGMENTS and sum(sizes[start:end]) <= MAX_GSO_BYTES, name


class Recorder:
    """A protocol that keeps what the socket hands it."""

    def __init__(self):
        self.datagrams, self.errors, self.batches, self.lost = [], [], 0, False

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.datagrams.append(data)

    def error_received(self, exc):
        self.errors.append(exc)

    def connection_lost(self, exc):
        self.lost = True

    def _batch_begin(self):
        self.batches += 1

    def _batch_end(self):
        pass


def loopback_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    return sock


@pytest.mark.parametrize("offload", [None, False], ids=["as the kernel allows", "one datagram per call"])
def test_datagrams_arrive_as_sent_over_loopback(offload):
    sizes = [1200] * 70 + [333, 1200, 1200, 90, 5]

    async def main():
        loop = asyncio.get_running_loop()
        receiver, sender = Recorder(), Recorder()
        rx = DatagramSocket(loop, loopback_socket(), receiver, gso=offload, gro=offload)
        tx = DatagramSocket(loop, loopback_socket(), sender, gso=offload, gro=offload)
        datagrams = numbered(sizes)
        tx.send_datagrams(datagrams, rx.get_extra_info("sockname"))
        for _ in range(200):
            if len(receiver.datagrams) >= len(datagrams):
                break
            await asyncio.sleep(0.01)
        assert receiver.datagrams == datagrams
        assert sender.errors == [] and receiver.errors == []
        rx.close()
        tx.close()
        await asyncio.sleep(0)
        assert receiver.lost and sender.lost
    asyncio.run(main())


class FakeLoop:
    def __init__(self):
        self.readers, self.writers, self.soon = {}, {}, []

    def add_reader(self, fd, cb):
        self.readers[fd] = cb

    def remove_reader(self, fd):
        self.readers.pop(fd, None)

    def add_writer(self, fd, cb):
        self.writers[fd] = cb

    def remove_writer(self, fd):
        self.writers.pop(fd, None)

    def call_soon(self, cb, *args):
        self.soon.append((cb, args))


class FakeSocket:
    """A socket whose kernel lacks GSO and GRO, or refuses a GSO send with
    `sendmsg_error`, or has room for only `room` more sends."""

    def __init__(self, *, options_error=None, sendmsg_error=None, room=None):
        self.options_error, self.sendmsg_error, self.room = options_error, sendmsg_error, room
        self.calls, self.wire = [], []

    def fileno(self):
        return 99

    def setblocking(self, flag):
        assert flag is False

    def getsockname(self):
        return ("127.0.0.1", 1)

    def getsockopt(self, level, option):
        if self.options_error:
            raise OSError(self.options_error, "no")
        return 0

    def setsockopt(self, level, option, value):
        if self.options_error:
            raise OSError(self.options_error, "no")

    def _take_room(self):
        if self.room is not None:
            if self.room == 0:
                raise BlockingIOError(errno.EAGAIN, "full")
            self.room -= 1

    def sendmsg(self, buffers, ancillary, flags, addr):
        self._take_room()
        [(level, kind, data)] = ancillary
        assert (level, kind) == (SOL_UDP, UDP_SEGMENT)
        if self.sendmsg_error:
            raise OSError(self.sendmsg_error, "no")
        segment = int.from_bytes(data, sys.byteorder)
        self.calls.append("sendmsg")
        self.wire += split_coalesced(b"".join(buffers), segment)

    def sendto(self, data, addr):
        self._take_room()
        self.calls.append("sendto")
        self.wire.append(bytes(data))

    def recvfrom(self, size):
        raise BlockingIOError(errno.EAGAIN, "empty")

    def recvmsg(self, size, ancillary_size):
        raise BlockingIOError(errno.EAGAIN, "empty")

    def close(self):
        pass


def send(transport, how, datagrams, addr=("127.0.0.1", 2)):
    """Through send_datagrams (a list) or send_segments (one buffer of
    equal segments, the last possibly shorter, as the endpoint sends)."""
    if how == "glued":
        transport.send_segments(b"".join(datagrams), len(datagrams[0]), addr)
    else:
        transport.send_datagrams(datagrams, addr)


@pytest.mark.parametrize("how", ["list", "glued"])
@pytest.mark.parametrize("name, socket_options, gso_after, calls", [
    ("GSO at hand: one call", {}, True, ["sendmsg"]),
    ("kernel without UDP GSO or GRO", {"options_error": errno.ENOPROTOOPT}, False, ["sendto"] * 4),
    ("device refuses the GSO send", {"sendmsg_error": errno.EIO}, False, ["sendto"] * 4),
])
def test_without_offload_each_datagram_takes_its_own_call(name, socket_options, gso_after, calls, how):
    fake = FakeSocket(**socket_options)  # a fresh one per run: it records what it was sent
    protocol = Recorder()
    transport = DatagramSocket(FakeLoop(), fake, protocol)
    datagrams = numbered([1200, 1200, 1200, 700])
    send(transport, how, datagrams)
    assert fake.wire == datagrams, name
    assert fake.calls == calls, name
    assert transport.gso is gso_after, name
    assert protocol.errors == [], name
    if not gso_after:  # detected once: later sends go one by one at once
        fake.calls.clear()
        send(transport, how, datagrams[:2])
        assert fake.calls == ["sendto"] * 2, name
    assert transport.gro is (fake.options_error is None), name


@pytest.mark.parametrize("how", ["list", "glued"])
def test_sends_the_socket_has_no_room_for_wait_in_order(how):
    fake = FakeSocket(room=1)
    loop = FakeLoop()
    transport = DatagramSocket(loop, fake, Recorder(), gso=False, gro=False)
    first, second = numbered([30, 30, 10]), numbered([40, 20])
    send(transport, how, first)
    send(transport, how, second)
    assert fake.wire == first[:1] and 99 in loop.writers
    fake.room = 2
    loop.writers[99]()
    assert fake.wire == first and 99 in loop.writers  # still waiting for room
    fake.room = None
    loop.writers[99]()
    assert fake.wire == first + second and 99 not in loop.writers


def test_a_gso_send_the_socket_has_no_room_for_waits_whole():
    fake = FakeSocket(room=0)
    loop = FakeLoop()
    transport = DatagramSocket(loop, fake, Recorder(), gso=True, gro=False)
    first, second = numbered([30, 30, 10]), numbered([40, 40])
    send(transport, "glued", first)
    send(transport, "glued", second)
    assert fake.wire == [] and 99 in loop.writers
    fake.room = None
    loop.writers[99]()
    assert fake.wire == first + second and 99 not in loop.writers
    assert fake.calls == ["sendmsg", "sendmsg"]


@pytest.mark.skipif(not openssl_available(), reason="the openssl tool makes the test certificates")
def test_endpoint_on_a_loop_that_cannot_watch_sockets_uses_asyncio_transport():
    creds = server_credentials()

    def cannot(*args):
        raise NotImplementedError

    async def main():
        loop = asyncio.get_running_loop()
        loop.add_reader = cannot  # as on Windows' proactor loop
        try:
            server = await vask.QuicEndpoint.create(("127.0.0.1", 0), credentials=creds, handler=serve)
        finally:
            del loop.add_reader
        assert type(server._transport) is TransportSender
        client = await vask.QuicEndpoint.create(("127.0.0.1", 0))
        conn = await client.connect("127.0.0.1", server.local_address[1], server_certificate=creds["certificate"],
                                    server_name="localhost")
        assert await fetch(conn, [b"/size/300000"]) == [(200, payload(300_000))]
        client.close()
        server.close()
        await server.wait_closed()
    run(main())
