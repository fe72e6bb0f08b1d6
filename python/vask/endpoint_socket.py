"""The endpoint's UDP socket: many datagrams per system call where Linux allows.

A run of equal-sized datagrams to one peer (the last may be shorter) leaves
in one sendmsg carrying a UDP_SEGMENT control message (UDP GSO); the kernel
cuts it back into the same datagrams, so the wire does not change. With
UDP_GRO on, one recvmsg may return several datagrams of one peer glued
together, with their size in a control message; they are split back here.
Where the kernel or the platform has neither, each datagram takes its own
call. Each time the socket becomes readable it is read until it is empty
(or a budget is spent, so that the application's tasks get to run).
"""

import collections
import errno
import socket
import struct

SOL_UDP = getattr(socket, "SOL_UDP", 17)
UDP_SEGMENT = 103
UDP_GRO = 104
# The kernel refuses a GSO send of more segments or bytes than these.
MAX_SEGMENTS = 64
MAX_GSO_BYTES = 65000
RECEIVE_SIZE = 65535
# The receive buffer asked for (the kernel caps it at net.core.rmem_max): the
# default of about 200 KB overflows under one window of a bulk transfer while
# the application is busy, and every datagram it drops is a loss to repair.
RECEIVE_BUFFER = 4 << 20
# Datagrams read per readable event before the loop's other work runs.
READ_BUDGET = 256
_INT = struct.Struct("=i")
_SEGMENT = struct.Struct("=H")
_GRO_SPACE = socket.CMSG_SPACE(_INT.size) if hasattr(socket, "CMSG_SPACE") else 0
# Errors a GSO send gives where the device or kernel cannot segment.
_GSO_REFUSED = (errno.EIO, errno.EINVAL, errno.ENOPROTOOPT, errno.EOPNOTSUPP)


def split_coalesced(buffer: bytes, segment_size: int) -> "list[bytes]":
    """The datagrams a GRO read glued together: `segment_size` bytes each,
    the last one possibly shorter. A segment size of 0 (none reported) or
    one at least as long as the buffer means a single datagram."""
    if segment_size <= 0 or segment_size >= len(buffer):
        return [buffer]
    return [buffer[i:i + segment_size] for i in range(0, len(buffer), segment_size)]


def gso_runs(sizes, max_segments: int = MAX_SEGMENTS, max_bytes: int = MAX_GSO_BYTES):
    """Cuts a sequence of datagram sizes (all to one peer) into the runs one
    GSO send can carry, as (start, end) index pairs: equal sizes, a shorter
    datagram ends its run, at most `max_segments` datagrams and `max_bytes`."""
    n = len(sizes)
    i = 0
    while i < n:
        size = sizes[i]
        limit = min(max_segments, max_bytes // size) if size else 1
        j = i + 1
        while j < n and j - i < limit:
            s = sizes[j]
            if s != size:
                if s < size:
                    j += 1
                break
            j += 1
        yield i, j
        i = j


def gro_segment_size(ancillary) -> int:
    """The segment size in recvmsg's control messages, 0 when none is given."""
    for level, kind, data in ancillary:
        if level == SOL_UDP and kind == UDP_GRO and len(data) >= _INT.size:
            return _INT.unpack_from(data)[0]
    return 0


def _widen_receive_buffer(sock: socket.socket) -> None:
    try:
        if sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF) < RECEIVE_BUFFER:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
    except (OSError, AttributeError):
        pass  # the default will do


def _gso_available(sock: socket.socket) -> bool:
    if not hasattr(sock, "sendmsg"):
        return False
    try:
        sock.getsockopt(SOL_UDP, UDP_SEGMENT)
    except OSError:  # ENOPROTOOPT: a kernel without UDP GSO
        return False
    return True


def _enable_gro(sock: socket.socket) -> bool:
    if not hasattr(sock, "recvmsg") or not _GRO_SPACE:
        return False
    try:
        sock.setsockopt(SOL_UDP, UDP_GRO, 1)
    except OSError:
        return False
    return True


class DatagramSocket:
    """A non-blocking UDP socket driven by the loop's reader, standing where
    asyncio's datagram transport would: it calls the protocol's
    `datagram_received(data, addr)` for each datagram (or, where the
    protocol has it, `_segments_received(buffer, segment_size, addr)` for the
    datagrams of one GRO read), framed by `_batch_begin()` and `_batch_end()`
    around each readable event, and
    `error_received(exc)` for socket errors. Sends the socket cannot take at
    once wait, in order, until it can."""

    def __init__(self, loop, sock: socket.socket, protocol, *, gso=None, gro=None):
        sock.setblocking(False)
        _widen_receive_buffer(sock)
        self._loop = loop
        self._sock = sock
        self._fd = sock.fileno()
        self._protocol = protocol
        self.gso = _gso_available(sock) if gso is None else gso
        self.gro = _enable_gro(sock) if gro is None else gro
        self._segment_cmsg = {}
        self._backlog = collections.deque()  # (datagrams, addr) the socket had no room for
        self._closing = False
        self._extra = {"socket": sock, "sockname": sock.getsockname()}
        loop.add_reader(self._fd, self._read_ready)
        protocol.connection_made(self)

    def get_extra_info(self, name, default=None):
        return self._extra.get(name, default)

    def is_closing(self) -> bool:
        return self._closing

    def close(self) -> None:
        if self._closing:
            return
        self._closing = True
        self._loop.remove_reader(self._fd)
        if self._backlog:
            self._backlog.clear()
            self._loop.remove_writer(self._fd)
        self._loop.call_soon(self._finish_close)

    def _finish_close(self) -> None:
        try:
            self._protocol.connection_lost(None)
        finally:
            self._sock.close()

    # --- receive ------------------------------------------------------------------

    def _read_ready(self) -> None:
        protocol = self._protocol
        deliver = protocol.datagram_received
        # A protocol that takes a GRO buffer whole saves cutting it up.
        segments = getattr(protocol, "_segments_received", None)
        sock = self._sock
        budget = READ_BUDGET
        protocol._batch_begin()
        try:
            if self.gro:
                recvmsg = sock.recvmsg
                while budget > 0:
                    data, ancillary, _, addr = recvmsg(RECEIVE_SIZE, _GRO_SPACE)
                    segment = gro_segment_size(ancillary) if ancillary else 0
                    if segment and segment < len(data):
                        if segments is not None:
                            segments(data, segment, addr)
                        else:
                            for datagram in split_coalesced(data, segment):
                                deliver(datagram, addr)
                        budget -= len(data) // segment + 1
                    else:
                        deliver(data, addr)
                        budget -= 1
            else:
                recvfrom = sock.recvfrom
                while budget > 0:
                    data, addr = recvfrom(RECEIVE_SIZE)
                    deliver(data, addr)
                    budget -= 1
        except (BlockingIOError, InterruptedError):
            pass
        except OSError as exc:
            protocol.error_received(exc)
        finally:
            protocol._batch_end()

    # --- send ---------------------------------------------------------------------

    def sendto(self, data: bytes, addr) -> None:
        self.send_datagrams([data], addr)

    def send_datagrams(self, datagrams: "list[bytes]", addr) -> None:
        """Sends the datagrams to addr, in order, as few calls as the kernel allows."""
        if self._closing:
            return
        if self._backlog:
            self._backlog.append((datagrams, addr))
            return
        sent = self._send(datagrams, addr)
        if sent < len(datagrams):
            self._backlog.append((datagrams[sent:], addr))
            self._loop.add_writer(self._fd, self._write_ready)

    def send_segments(self, buffer: bytes, segment: int, addr) -> None:
        """Sends the datagrams glued together in buffer (`segment` bytes
        each, the last possibly shorter; no more than one GSO send takes),
        in order, in one call where the kernel allows."""
        if self._closing:
            return
        if self._backlog or not self.gso or len(buffer) <= segment:
            self.send_datagrams(split_coalesced(buffer, segment), addr)
            return
        try:
            self._sock.sendmsg([buffer], self._cmsg_for(segment), 0, addr)
        except (BlockingIOError, InterruptedError):
            self._backlog.append((split_coalesced(buffer, segment), addr))
            self._loop.add_writer(self._fd, self._write_ready)
        except OSError as exc:
            if exc.errno in _GSO_REFUSED:
                self.gso = False
                self.send_datagrams(split_coalesced(buffer, segment), addr)
            else:
                self._protocol.error_received(exc)

    def _cmsg_for(self, segment: int):
        cmsg = self._segment_cmsg.get(segment)
        if cmsg is None:
            cmsg = self._segment_cmsg[segment] = [(SOL_UDP, UDP_SEGMENT, _SEGMENT.pack(segment))]
        return cmsg

    def _send(self, datagrams, addr) -> int:
        """How many of the datagrams the socket took (all but those after
        the socket ran out of room)."""
        sock = self._sock
        n = len(datagrams)
        if self.gso and n > 1:
            for start, end in gso_runs([len(d) for d in datagrams]):
                if end - start == 1:
                    if not self._send_one(datagrams[start], addr):
                        return start
                    continue
                try:
                    sock.sendmsg([b"".join(datagrams[start:end])], self._cmsg_for(len(datagrams[start])), 0, addr)
                except (BlockingIOError, InterruptedError):
                    return start
                except OSError as exc:
                    if exc.errno in _GSO_REFUSED:
                        # Detected once: from now on, one datagram per call.
                        self.gso = False
                        return start + self._send_each(datagrams[start:], addr)
                    self._protocol.error_received(exc)
            return n
        return self._send_each(datagrams, addr)

    def _send_each(self, datagrams, addr) -> int:
        for i, d in enumerate(datagrams):
            if not self._send_one(d, addr):
                return i
        return len(datagrams)

    def _send_one(self, data, addr) -> bool:
        try:
            self._sock.sendto(data, addr)
        except (BlockingIOError, InterruptedError):
            return False
        except OSError as exc:
            self._protocol.error_received(exc)
        return True

    def _write_ready(self) -> None:
        backlog = self._backlog
        while backlog:
            datagrams, addr = backlog[0]
            sent = self._send(datagrams, addr)
            if sent < len(datagrams):
                backlog[0] = (datagrams[sent:], addr)
                return
            backlog.popleft()
        self._loop.remove_writer(self._fd)


class TransportSender:
    """asyncio's own datagram transport with the same sending methods, for
    loops that cannot watch a socket (Windows' proactor loop): one datagram
    per call, delivered one by one, outside any batch."""

    def __init__(self, transport):
        self._transport = transport

    def get_extra_info(self, name, default=None):
        return self._transport.get_extra_info(name, default)

    def is_closing(self) -> bool:
        return self._transport.is_closing()

    def close(self) -> None:
        self._transport.close()

    def sendto(self, data: bytes, addr) -> None:
        self.send_datagrams([data], addr)

    def send_datagrams(self, datagrams: "list[bytes]", addr) -> None:
        sendto = self._transport.sendto
        for d in datagrams:
            sendto(d, addr)

    def send_segments(self, buffer: bytes, segment: int, addr) -> None:
        self.send_datagrams(split_coalesced(buffer, segment), addr)
