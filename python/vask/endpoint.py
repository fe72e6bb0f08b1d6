"""QuicEndpoint: HTTP/3 over one asyncio UDP socket.

H3Connection is a sans-I/O engine for one connection. The endpoint owns the
socket and everything between it and the connections: it routes each
datagram to its connection by Destination Connection ID, answers unknown
versions with Version Negotiation, creates server connections for new
Initials (optionally after a Retry), issues and routes further connection
IDs, follows a client that migrates, keeps one timer per connection, sends
what the connections queue, and forgets connections once they have closed.

Bad input never raises out of the endpoint: a datagram that cannot be used
is dropped and counted in `QuicEndpoint.stats`. At most
`max_pending_handshakes` server connections (256 by default) may be waiting
for their handshake at once; Initials beyond that are dropped, and a
handshake that has not finished after `handshake_timeout` seconds (10 by
default) is given up. Each such connection holds about 30 KiB, so a flood of
Initials with new connection IDs takes at most some 8 MB.
"""

import collections
import os
import socket
import time
import types

from vask import _vask
from vask.endpoint_addresses import address_key, address_tuple, for_socket_family
from vask.endpoint_socket import MAX_GSO_BYTES, MAX_SEGMENTS, DatagramSocket, TransportSender
from vask.endpoint_tokens import RetryTokens

__all__ = ["QuicEndpoint", "EndpointConnection", "ResumptionTicket"]

# asyncio (and logging, which it loads) are imported where they are used, so
# that `import vask` stays light: the package imports this module eagerly,
# because a module __getattr__ would keep CPython from specialising every
# `vask.X` lookup in its users' loops.


def _log():
    import logging

    return logging.getLogger("vask.endpoint")

H3Connection = _vask.H3Connection
NEED_DATA = _vask.NEED_DATA
CONNECTION_CLOSED = _vask.CONNECTION_CLOSED
_LocalProtocolError = _vask.LocalProtocolError
_RemoteProtocolError = _vask.RemoteProtocolError

# Every connection ID this endpoint issues has this length, so that a short
# header's Destination Connection ID can be cut out without any state.
CID_LENGTH = 8
# The largest UDP payload QUIC allows (RFC 9000 18.2, max_udp_payload_size).
MAX_DATAGRAM_SIZE = 65527
# Clients pad datagrams with Initials to this size (RFC 9000 14.1); a server
# drops smaller ones, and answers nothing smaller with Version Negotiation.
MIN_INITIAL_SIZE = 1200
MAX_PENDING_HANDSHAKES = 256
HANDSHAKE_TIMEOUT = 10.0
# Connection IDs a server connection holds beyond its first, within the
# peer's active_connection_id_limit; a client migrating needs a fresh one.
SPARE_CONNECTION_IDS = 3
DEFAULT_IDLE_TIMEOUT_MS = 30_000
# A client's receive windows. The engine's own (64 KiB for the connection)
# hold a download to one window per round trip between two busy processes;
# these let a bulk response keep the path full. Data is credited back as the
# application reads it, so an application that reads holds far less.
CLIENT_CONNECTION_WINDOW = 16 << 20
CLIENT_STREAM_WINDOW = 6 << 20
# Concurrent requests a server allows each client (RFC 9114 6.1 recommends
# no fewer than 100).
SERVER_REQUEST_STREAMS = 100
# A ticket is good for a day; RFC 9001 4.6.1: a QUIC ticket that allows early
# data carries max_early_data_size 0xffffffff.
TICKET_LIFETIME = 86400
EARLY_DATA_ANY = 0xFFFFFFFF
# What a client assumes of the server for 0-RTT: the engine gives no access
# to the transport parameters the server sent last time, so 0-RTT keeps to
# modest limits (one request stream of 64 KiB, the three unidirectional
# streams HTTP/3 opens). Assuming less than was granted is sound (RFC 9000
# 7.4.1); only a server that granted less than this last time could see its
# limits overrun by the early data.
EARLY_TRANSPORT_PARAMS = bytes.fromhex(
    "04 04 80 01 00 00"   # initial_max_data 65536
    "06 04 80 01 00 00"   # initial_max_stream_data_bidi_remote 65536
    "07 04 80 00 40 00"   # initial_max_stream_data_uni 16384
    "08 01 01"            # initial_max_streams_bidi 1
    "09 01 03")           # initial_max_streams_uni 3


def _is_ip_literal(host: str) -> bool:
    import ipaddress  # here: a process that names its servers never needs it

    try:
        ipaddress.ip_address(host)
    except ValueError:
        return False
    return True


def _dual_stack_socket() -> "socket.socket | None":
    """A UDP socket on port 0 of every address that reaches IPv6 and, as
    IPv4-mapped addresses, IPv4; None where the system has no IPv6."""
    try:
        sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    except OSError:
        return None
    try:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        sock.bind(("::", 0))
    except OSError:
        sock.close()
        return None
    return sock


def _bound_socket(family, address) -> socket.socket:
    sock = socket.socket(family, socket.SOCK_DGRAM)
    try:
        sock.bind(address)
    except OSError:
        sock.close()
        raise
    return sock


async def _resolve(loop, host, port) -> list:
    """getaddrinfo for a UDP socket. A numeric host is read at once: the
    loop's resolver would start a thread for it."""
    try:
        return socket.getaddrinfo(host, port, type=socket.SOCK_DGRAM, flags=socket.AI_NUMERICHOST)
    except (socket.gaierror, UnicodeError):
        return await loop.getaddrinfo(host, port, type=socket.SOCK_DGRAM)


async def _socket_for(loop, local_addr) -> socket.socket:
    """A UDP socket bound to the first address local_addr resolves to that binds."""
    host, port = local_addr[0], local_addr[1]
    infos = await _resolve(loop, host, port)
    error = OSError(f"{host} resolves to no address")
    for family, _, _, _, address in infos:
        try:
            return _bound_socket(family, address)
        except OSError as exc:
            error = exc
    raise error


def now_us() -> int:
    """The clock every connection gets: microseconds of the monotonic clock."""
    return time.monotonic_ns() // 1000


class ResumptionTicket:
    """A session ticket a client connection received, with the time it
    arrived (the ticket's age is sent when resuming, RFC 8446 4.2.11.1)."""

    __slots__ = ("ticket", "received_at")

    def __init__(self, ticket, received_at: float):
        self.ticket = ticket  # vask.results.SessionTicket
        self.received_at = received_at  # time.monotonic()

    @property
    def allows_early_data(self) -> bool:
        return self.ticket.max_early_data_size is not None and self.ticket.psk is not None

    def obfuscated_age(self, now: float) -> int:
        age_ms = max(0, int((now - self.received_at) * 1000))
        return (age_ms + self.ticket.age_add) % (1 << 32)


class EndpointConnection:
    """One HTTP/3 connection of a QuicEndpoint.

    `h3` is the H3Connection: send requests and responses through it and its
    Stream handles as usual. `await next_event()` (or `async for event in
    connection`) waits for the next event. Whatever the application queues
    leaves once it next waits for an event or yields to the event loop, or at
    once with `transmit()`. DATA a Data event carries is credited back to the
    peer (consume_data) as the event is handed over, so the peer sends as
    fast as the application reads.
    """

    def __init__(self, endpoint: "QuicEndpoint", h3, peer, is_client: bool):
        self.h3 = h3
        self.is_client = is_client
        self._endpoint = endpoint
        self._peer = peer
        self._peer_key = address_key(peer)
        self._last_addr = peer
        self._last_key = self._peer_key
        self._cids = set()         # local connection IDs routed to this connection
        self._initial_dcid = None  # a client's first Destination Connection ID, routed until the handshake
        self._timer = None
        self._timer_deadline = None
        import asyncio

        self._wakeup = asyncio.Event()
        self._transmit_soon = False
        self._dropped = False
        self._established = False
        self._created = time.monotonic()
        self._next_cid_sequence = 1
        self._datagrams = 0
        self._cids_checked_at = 0  # _datagrams when the spare connection IDs were last topped up
        self._ticket_sent = False
        self._ticket = None
        self._closed = endpoint._loop.create_future()
        self._ready = endpoint._loop.create_future() if is_client else None
        # The engine credits DATA back as it hands a Data event over, which
        # saves a consume_data call per event.
        h3._endpoint_credit_on_read()

    # --- what the application uses ------------------------------------------------

    @property
    def peer_address(self):
        """The peer's address, as asyncio gives it (after a migration, the new one)."""
        return self._peer

    @property
    def closed(self) -> bool:
        """Whether the endpoint has let go of this connection."""
        return self._dropped

    async def next_event(self):
        """The next event; CONNECTION_CLOSED once the connection has ended."""
        try:
            return await self.__anext__()
        except StopAsyncIteration:
            return CONNECTION_CLOSED

    def __aiter__(self):
        return self

    async def __anext__(self):
        # The loop itself, not a wrapper of next_event: `async for` then
        # makes one coroutine per event.
        h3 = self.h3
        while True:
            event = h3.next_event()
            if event is NEED_DATA:
                if self._dropped:
                    raise StopAsyncIteration
                self.transmit()
                self._wakeup.clear()
                await self._wakeup.wait()
                continue
            if event is CONNECTION_CLOSED:
                self.transmit()
                raise StopAsyncIteration
            if not self._transmit_soon:
                self._transmit_soon = True
                self._endpoint._loop.call_soon(self._deferred_transmit)
            return event

    def transmit(self) -> None:
        """Send what the connection has queued now and re-arm its timer."""
        self._transmit_soon = False
        if not self._dropped:
            self._endpoint._service(self, now_us())

    def close(self, error_code: int = 0, reason: bytes = b"") -> None:
        """Close with an HTTP/3 application CONNECTION_CLOSE (H3_NO_ERROR by
        default) and send it."""
        if self._dropped:
            return
        try:
            self.h3.close(True, error_code, reason)
        except (_LocalProtocolError, _RemoteProtocolError):
            pass  # already closed, or no datagram received yet
        self.transmit()
        if not self._dropped and self.h3.is_closed() and self.h3.next_timeout() is None:
            self._endpoint._drop(self)

    async def wait_closed(self) -> None:
        """Waits until the endpoint has let go of the connection."""
        import asyncio

        await asyncio.shield(self._closed)

    def resumption_ticket(self) -> "ResumptionTicket | None":
        """The newest session ticket this client connection received, to pass
        as `ticket` to a later QuicEndpoint.connect()."""
        self._endpoint._note_ticket(self)
        return self._ticket

    # --- the endpoint's side ---------------------------------------------------------

    def _deferred_transmit(self) -> None:
        if self._transmit_soon:
            self.transmit()


class QuicEndpoint:
    """HTTP/3 connections over one UDP socket, as a server, a client or both.

    Make one with `await QuicEndpoint.create(local_addr, ...)`. Given
    `credentials` (see vask.load_credentials) it accepts connections and calls
    `handler(connection)` for each (a coroutine function runs as a task);
    `connect()` opens client connections. `stats` counts what happened to
    datagrams that could not be used, and more.
    """

    def __init__(self, *, credentials=None, handler=None, retry: bool = False, early_data: bool = False,
                 transport_params: "dict | None" = None, alpn: "bytes | None" = None,
                 max_pending_handshakes: int = MAX_PENDING_HANDSHAKES, handshake_timeout: float = HANDSHAKE_TIMEOUT):
        self._credentials = credentials
        self._handler = handler
        self._retry = retry
        self._early_data = early_data
        self._alpn = alpn
        self._transport_params = {"max_idle_timeout": DEFAULT_IDLE_TIMEOUT_MS,
                                  "initial_max_streams_bidi": SERVER_REQUEST_STREAMS, **(transport_params or {})}
        self._max_pending = max_pending_handshakes
        self._handshake_timeout = handshake_timeout
        self._tokens = RetryTokens()
        self._reset_secret = os.urandom(32)
        self._routes = {}
        self._connections = set()
        self._pending = 0
        self._tasks = set()
        self._sweeper = None
        self._transport = None
        self._family = socket.AF_INET
        self._loop = None
        self._closed = None
        self._batch = None  # while the socket hands over a batch: the connections it reached
        self._batch_now = 0
        self.stats = collections.Counter()
        if credentials is not None:
            # Refuses a bad certificate or key now, with the engine's own
            # words, instead of on the first client.
            H3Connection(_vask.SERVER, credentials=credentials, **self._server_kwargs())

    @classmethod
    async def create(cls, local_addr=None, **kwargs) -> "QuicEndpoint":
        """Binds a UDP socket to `local_addr` ((host, port); default: port 0 on
        every address, IPv6 and IPv4 alike where the system allows) and returns
        the endpoint. Keywords: credentials, handler, retry, early_data,
        transport_params, alpn, max_pending_handshakes, handshake_timeout."""
        import asyncio

        loop = asyncio.get_running_loop()
        endpoint = cls(**kwargs)
        endpoint._loop = loop
        endpoint._closed = loop.create_future()
        if local_addr is None:
            sock = _dual_stack_socket() or _bound_socket(socket.AF_INET, ("0.0.0.0", 0))  # or no IPv6 here
        else:
            sock = await _socket_for(loop, tuple(local_addr))
        try:
            DatagramSocket(loop, sock, endpoint)
        except NotImplementedError:  # a loop that cannot watch a socket
            await loop.create_datagram_endpoint(lambda: endpoint, sock=sock)
        return endpoint

    @property
    def local_address(self):
        """The socket's address, as asyncio reports it."""
        return self._transport.get_extra_info("sockname")

    @property
    def connections(self) -> "list[EndpointConnection]":
        return list(self._connections)

    # --- asyncio protocol -------------------------------------------------------------

    def connection_made(self, transport):
        if not hasattr(transport, "send_datagrams"):
            transport = TransportSender(transport)
        self._transport = transport
        self._family = transport.get_extra_info("socket").family

    def datagram_received(self, data, addr):
        try:
            self._receive(data, addr)
        except Exception:  # a fault of the endpoint itself: keep serving the others
            self.stats["endpoint_errors"] += 1
            _log().exception("datagram from %s dropped", addr)

    def _segments_received(self, buffer: bytes, segment: int, addr) -> None:
        """The datagrams one GRO read glued together (`segment` bytes each,
        the last possibly shorter), all from addr. Each run of 1-RTT ones for
        one connection goes to it in one engine call; any other datagram is
        routed by itself."""
        # A replaced datagram_received (a test's recorder) sees every datagram.
        whole = self._batch is not None and "datagram_received" not in self.__dict__
        view = memoryview(buffer) if whole else None
        at, size = 0, len(buffer)
        while at < size:
            if whole:
                try:
                    taken = self._receive_segments(buffer, view, at, segment, addr)
                except Exception:  # as datagram_received: this datagram is lost, the others go on
                    self.stats["endpoint_errors"] += 1
                    _log().exception("datagram from %s dropped", addr)
                    taken = segment
                if taken:
                    at += taken
                    continue
            self.datagram_received(buffer[at:at + segment], addr)
            at += segment

    def _receive_segments(self, buffer: bytes, view: memoryview, at: int, segment: int, addr) -> int:
        """How many bytes from `at` on went to one connection in one call."""
        if buffer[at] & 0xC0 != 0x40:  # not a short header
            return 0
        cid = buffer[at + 1:at + 1 + CID_LENGTH]
        conn = self._routes.get(cid)
        if conn is None:
            return 0
        taken, accepted, unread, refused, out_of_memory = conn.h3._endpoint_receive_segments(
            view[at:] if at else buffer, segment, self._batch_now, self._key_of(conn, addr), cid)
        stats = self.stats
        stats["datagrams_received"] += taken
        for name, count in (("dropped_unread_events", unread), ("refused_by_connection", refused),
                            ("out_of_memory", out_of_memory)):
            if count:
                stats[name] += count
        if accepted and not conn._established:
            self._mark_established(conn)
        conn._datagrams += taken
        self._batch[conn] = None
        return taken * segment

    def _batch_begin(self) -> None:
        self._batch = {}
        self._batch_now = now_us()

    def _batch_end(self) -> None:
        """Runs what follows input once per connection a batch of datagrams
        reached, so that its answers (ACKs and all) leave together."""
        batch, self._batch = self._batch, None
        if not batch:
            return
        now = now_us()
        for conn in batch:
            if conn._dropped:
                continue
            try:
                self._after_input(conn, now)
            except Exception:
                self.stats["endpoint_errors"] += 1
                _log().exception("output after input failed")
            conn._wakeup.set()

    # asyncio's flow control, for a loop whose own datagram transport carries
    # the endpoint: the transport keeps what it cannot send yet.
    def pause_writing(self):
        pass

    def resume_writing(self):
        pass

    def error_received(self, exc):
        # ICMP errors (port unreachable, ...): QUIC's own timers repair them.
        self.stats["socket_errors"] += 1

    def connection_lost(self, exc):
        for conn in list(self._connections):
            self._drop(conn)
        if self._closed is not None and not self._closed.done():
            self._closed.set_result(None)

    # --- client ----------------------------------------------------------------------

    async def connect(self, host: str, port: int, *, server_certificate: bytes, server_name=None,
                      ticket: "ResumptionTicket | None" = None, early_data: bool = False,
                      transport_params: "dict | None" = None, **h3_kwargs) -> EndpointConnection:
        """Opens a client connection to host:port and returns it once requests
        can be sent: when the server's SETTINGS have arrived (so the handshake
        is done), or at once when 0-RTT is offered. The server's certificate
        (DER) is pinned. `ticket`, from an earlier connection's
        resumption_ticket(), resumes that session; with `early_data` the first
        requests then leave in 0-RTT. Other keywords go to H3Connection.
        Raises ConnectionError when the connection closes first."""
        infos = await _resolve(self._loop, host, port)
        family_ok = [i for i in infos if i[0] == self._family]
        if self._family == socket.AF_INET6:
            family_ok += [i for i in infos if i[0] == socket.AF_INET]
        if not family_ok:
            raise OSError(f"{host} has no address this endpoint's socket can reach")
        peer = for_socket_family(family_ok[0][4], self._family)
        if server_name is None and not _is_ip_literal(host):
            server_name = host  # RFC 6066 3: no IP literals in server_name
        if isinstance(server_name, str):
            server_name = server_name.encode("idna")
        cid = self._new_cid()
        kwargs = {"transport_params": {"max_idle_timeout": DEFAULT_IDLE_TIMEOUT_MS,
                                       "initial_max_data": CLIENT_CONNECTION_WINDOW,
                                       "initial_max_stream_data_bidi_local": CLIENT_STREAM_WINDOW,
                                       **(transport_params or {})},
                  "connection_id": cid, "server_certificate": server_certificate, **h3_kwargs}
        if server_name is not None:
            kwargs["server_name"] = server_name
        if self._alpn is not None:
            kwargs.setdefault("alpn", self._alpn)
        if ticket is not None:
            t = ticket.ticket
            kwargs["resumption"] = types.SimpleNamespace(identity=t.ticket, psk=t.psk)
            kwargs["obfuscated_ticket_age"] = ticket.obfuscated_age(time.monotonic())
            if early_data and ticket.allows_early_data:
                kwargs["early_data"] = True
                kwargs.setdefault("remembered_transport_params", EARLY_TRANSPORT_PARAMS)
        h3 = H3Connection(_vask.CLIENT, **kwargs)
        conn = EndpointConnection(self, h3, peer, is_client=True)
        conn._established = True  # a client's handshake never counts against the server's cap
        self._connections.add(conn)
        self._route(conn, cid)
        self._service(conn, now_us())
        if not kwargs.get("early_data"):
            import asyncio

            await asyncio.shield(conn._ready)
        return conn

    # --- receive ----------------------------------------------------------------------

    def _receive(self, data: bytes, addr) -> None:
        stats = self.stats
        stats["datagrams_received"] += 1
        size = len(data)
        if size == 0:
            stats["malformed"] += 1
            return
        if size > MAX_DATAGRAM_SIZE:
            stats["oversized"] += 1
            return
        first = data[0]
        if first & 0x80:
            try:
                header = _vask.parse_datagram_header(data)
            except _RemoteProtocolError:
                stats["malformed"] += 1
                return
            if header.version != 1:
                self._other_version(header, size, addr)
                return
            conn = self._routes.get(header.dcid)
            if conn is None:
                if header.v1_initial and self._credentials is not None:
                    self._accept(data, header, addr)
                else:
                    stats["unknown_connection_id"] += 1
                return
        else:
            if not first & 0x40:
                stats["malformed"] += 1
                return
            conn = self._routes.get(data[1:1 + CID_LENGTH])
            if conn is None:
                stats["unknown_connection_id"] += 1
                return
        self._deliver(conn, data, addr, short_header=not first & 0x80)

    def _deliver(self, conn: EndpointConnection, data: bytes, addr, short_header: bool) -> None:
        batch = self._batch
        # A batch arrived at one moment: one clock reading serves it.
        now = now_us() if batch is None else self._batch_now
        try:
            conn.h3.receive_datagram(data, now, self._key_of(conn, addr))
        except _LocalProtocolError:
            # The application has not read its events: QUIC sends the
            # datagram's frames again.
            self.stats["dropped_unread_events"] += 1
        except _RemoteProtocolError:
            self.stats["refused_by_connection"] += 1
        except MemoryError:
            self.stats["out_of_memory"] += 1
        else:
            if short_header and not conn._established:
                # Only a peer that completed the handshake has 1-RTT keys.
                self._mark_established(conn)
        conn._datagrams += 1
        if batch is None:
            self._after_input(conn, now)
            conn._wakeup.set()
        else:
            batch[conn] = None

    @staticmethod
    def _key_of(conn: EndpointConnection, addr) -> bytes:
        """The engine's key for addr, worked out again only when it changes."""
        if addr == conn._last_addr:
            return conn._last_key
        key = address_key(addr)
        conn._last_addr, conn._last_key = addr, key
        return key

    def _mark_established(self, conn: EndpointConnection) -> None:
        if not conn._established:
            conn._established = True
            self._pending -= 1

    def _other_version(self, header, size: int, addr) -> None:
        if header.version == 0:
            # Version Negotiation for one of our clients: QUIC v1 is all we
            # speak, so nothing can come of it (RFC 9000 6.2).
            self.stats["version_negotiation_received"] += 1
            return
        if self._credentials is None or size < MIN_INITIAL_SIZE:
            self.stats["unsupported_version_dropped"] += 1
            return
        self._transport.sendto(_vask._build_version_negotiation(header.dcid, header.scid), addr)
        self.stats["version_negotiation_sent"] += 1

    def _accept(self, data: bytes, header, addr) -> None:
        stats = self.stats
        if len(data) < MIN_INITIAL_SIZE:
            stats["initial_too_small"] += 1
            return
        if len(header.dcid) < 8:  # RFC 9000 7.2
            stats["malformed"] += 1
            return
        if self._pending >= self._max_pending:
            stats["handshake_limit"] += 1
            return
        key = address_key(addr)
        original_dcid = None
        if self._retry:
            if not RetryTokens.is_retry_token(header.token):
                self._send_retry(header, key, addr)
                return
            original_dcid = self._tokens.verify(header.token, key, header.dcid)
            if original_dcid is None:
                stats["invalid_token"] += 1
                return
            server_cid = header.dcid
        else:
            server_cid = self._new_cid()
        h3 = H3Connection(_vask.SERVER, credentials=self._credentials, **self._server_kwargs())
        h3._set_endpoint_context(server_cid, original_dcid, original_dcid is not None)
        now = now_us()
        try:
            h3.receive_datagram(data, now, key)
            accepted = h3._endpoint_ready()  # False: the Initial did not authenticate
        except (_LocalProtocolError, _RemoteProtocolError, MemoryError):
            accepted = False
        if not accepted:
            stats["refused_initial"] += 1
            return
        conn = EndpointConnection(self, h3, addr, is_client=False)
        conn._last_addr, conn._last_key = addr, key
        self._connections.add(conn)
        self._pending += 1
        self._route(conn, server_cid)
        if original_dcid is None:
            conn._initial_dcid = header.dcid
            self._routes[header.dcid] = conn
        stats["connections_accepted"] += 1
        try:
            h3.initiate_connection()  # SETTINGS at once (RFC 9114 6.2.1)
        except (_LocalProtocolError, _RemoteProtocolError):
            pass
        # The spare connection IDs leave with the first 1-RTT packets, so a
        # client can migrate as soon as its handshake is done.
        self._refresh_cids(conn)
        self._arm_sweeper()
        if self._handler is not None:
            self._start_handler(conn)
        self._after_input(conn, now)

    def _send_retry(self, header, key: bytes, addr) -> None:
        retry_scid = self._new_cid()
        token = self._tokens.mint(key, header.dcid, retry_scid)
        self._transport.sendto(_vask._build_retry(header.dcid, header.scid, retry_scid, token), addr)
        self.stats["retry_sent"] += 1

    def _server_kwargs(self) -> dict:
        kwargs = {"transport_params": self._transport_params}
        if self._alpn is not None:
            kwargs["alpn"] = self._alpn
        return kwargs

    def _start_handler(self, conn: EndpointConnection) -> None:
        try:
            result = self._handler(conn)
        except Exception:
            _log().exception("connection handler failed")
            return
        import asyncio
        import inspect

        if inspect.isawaitable(result):
            task = asyncio.ensure_future(result)
            self._tasks.add(task)
            task.add_done_callback(self._handler_done)

    def _handler_done(self, task) -> None:
        self._tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            _log().error("connection handler failed", exc_info=task.exception())

    # --- after every receive, command and timeout -------------------------------------

    def _after_input(self, conn: EndpointConnection, now: int) -> None:
        h3 = conn.h3
        peer_key = h3._endpoint_peer_address()
        if peer_key is not None and peer_key != conn._peer_key:
            # The engine validated a new path: the peer migrated.
            try:
                conn._peer = address_tuple(peer_key)
                conn._peer_key = peer_key
            except ValueError:
                pass
            self._refresh_cids(conn)
        if not conn.is_client:
            if not conn._ticket_sent:
                # Sent the moment the handshake is confirmed, ahead of any
                # response, so that even a short-lived client gets it.
                self._send_ticket(conn)
            if conn._established:
                if conn._initial_dcid is not None:
                    self._routes.pop(conn._initial_dcid, None)
                    conn._initial_dcid = None
                if conn._datagrams - conn._cids_checked_at >= 64:
                    conn._cids_checked_at = conn._datagrams
                    self._refresh_cids(conn)
        elif conn.is_client:
            if not conn._ready.done() and h3.peer_settings() is not None:
                conn._ready.set_result(None)
            if conn._ticket is None:
                self._note_ticket(conn)
        self._service(conn, now)

    def _service(self, conn: EndpointConnection, now: int) -> None:
        """Sends what the connection queued, re-arms its timer, and lets go of
        it once it has closed."""
        h3 = conn.h3
        try:
            runs = h3._endpoint_datagram_runs(MAX_SEGMENTS, MAX_GSO_BYTES)
        except MemoryError:
            runs = ()
        if runs:
            # Each run leaves in one call; an address is worked out again
            # only where the engine's key changes.
            send = self._transport.send_segments
            last_key = to = None
            for key, segment, buffer in runs:
                if key is None:
                    send(buffer, segment, conn._peer)
                    continue
                if key != last_key:
                    last_key = key
                    try:
                        to = for_socket_family(address_tuple(key), self._family)
                    except ValueError:
                        to = conn._peer
                send(buffer, segment, to)
        deadline = h3.next_timeout()
        if h3.is_closed() and (deadline is None or deadline <= now):
            self._drop(conn)
            return
        if deadline is None:
            if conn._timer is not None:
                conn._timer.cancel()
                conn._timer = None
            return
        # One timer per connection; a later deadline keeps the armed timer,
        # which re-arms when it fires early.
        if conn._timer is not None:
            if conn._timer_deadline <= deadline:
                return
            conn._timer.cancel()
        loop = self._loop
        conn._timer_deadline = deadline
        conn._timer = loop.call_at(loop.time() + (deadline - now) / 1e6, self._on_timer, conn)

    def _on_timer(self, conn: EndpointConnection) -> None:
        conn._timer = None
        if conn._dropped:
            return
        try:
            now = now_us()
            deadline = conn.h3.next_timeout()
            if deadline is not None and deadline <= now:
                try:
                    conn.h3.handle_timeout(now)
                except (_LocalProtocolError, _RemoteProtocolError, MemoryError):
                    self.stats["timer_errors"] += 1
            self._service(conn, now)
            conn._wakeup.set()
        except Exception:
            self.stats["endpoint_errors"] += 1
            _log().exception("connection timer failed")

    # --- connection IDs -----------------------------------------------------------------

    def _new_cid(self) -> bytes:
        while True:
            cid = os.urandom(CID_LENGTH)
            if cid not in self._routes:
                return cid

    def _route(self, conn: EndpointConnection, cid: bytes) -> None:
        self._routes[cid] = conn
        conn._cids.add(cid)

    def _reset_token(self, cid: bytes) -> bytes:
        import hashlib  # here: only a server issues further connection IDs
        import hmac

        return hmac.new(self._reset_secret, cid, hashlib.sha256).digest()[:16]

    def _refresh_cids(self, conn: EndpointConnection) -> None:
        """Forgets the connection IDs the peer retired and issues new ones
        until the connection holds its spares (or the peer's limit)."""
        try:
            active = {c.connection_id for c in conn.h3.local_connection_ids()}
        except (_LocalProtocolError, MemoryError):
            return
        for cid in conn._cids - active:
            conn._cids.discard(cid)
            if self._routes.get(cid) is conn:
                del self._routes[cid]
        while len(active) < 1 + SPARE_CONNECTION_IDS:
            cid = self._new_cid()
            try:
                conn.h3._endpoint_issue_connection_id(conn._next_cid_sequence, cid, self._reset_token(cid))
            except ValueError:
                break  # the peer's active_connection_id_limit
            except (_LocalProtocolError, _RemoteProtocolError, MemoryError):
                break
            conn._next_cid_sequence += 1
            active.add(cid)
            self._route(conn, cid)

    # --- tickets ------------------------------------------------------------------------

    def _send_ticket(self, conn: EndpointConnection) -> None:
        try:
            conn.h3.send_session_ticket(os.urandom(16), TICKET_LIFETIME, int.from_bytes(os.urandom(4)),
                                        os.urandom(8), b"", EARLY_DATA_ANY if self._early_data else None)
        except _LocalProtocolError:
            return  # handshake not confirmed yet
        except (_RemoteProtocolError, ValueError, MemoryError):
            pass
        conn._ticket_sent = True
        self._mark_established(conn)

    def _note_ticket(self, conn: EndpointConnection) -> None:
        if not conn.is_client:
            return
        try:
            tickets = conn.h3.session_tickets()
        except MemoryError:
            return
        if tickets and (conn._ticket is None or conn._ticket.ticket != tickets[-1]):
            conn._ticket = ResumptionTicket(tickets[-1], time.monotonic())

    # --- handshakes that never finish ---------------------------------------------------

    def _arm_sweeper(self) -> None:
        if self._sweeper is None and self._pending > 0:
            self._sweeper = self._loop.call_later(min(1.0, self._handshake_timeout / 2), self._sweep)

    def _sweep(self) -> None:
        self._sweeper = None
        limit = time.monotonic() - self._handshake_timeout
        for conn in [c for c in self._connections if not c._established and c._created < limit]:
            self.stats["handshake_timeouts"] += 1
            self._drop(conn)
        self._arm_sweeper()

    # --- letting go ---------------------------------------------------------------------

    def _drop(self, conn: EndpointConnection) -> None:
        if conn._dropped:
            return
        conn._dropped = True
        if conn._timer is not None:
            conn._timer.cancel()
            conn._timer = None
        for cid in conn._cids:
            if self._routes.get(cid) is conn:
                del self._routes[cid]
        if conn._initial_dcid is not None and self._routes.get(conn._initial_dcid) is conn:
            del self._routes[conn._initial_dcid]
        if not conn._established:
            self._pending -= 1
        self._connections.discard(conn)
        self.stats["connections_closed"] += 1
        if not conn._closed.done():
            conn._closed.set_result(None)
        if conn._ready is not None and not conn._ready.done():
            conn._ready.set_exception(ConnectionError(f"the QUIC connection closed: {conn.h3.close_info()}"))
            conn._ready.exception()  # nobody may be waiting any more
        conn._wakeup.set()

    def close(self) -> None:
        """Closes every connection (CONNECTION_CLOSE) and then the socket."""
        for conn in list(self._connections):
            try:
                conn.h3.close(True, 0, b"")
            except (_LocalProtocolError, _RemoteProtocolError):
                pass
            self._service(conn, now_us())
            self._drop(conn)
        if self._sweeper is not None:
            self._sweeper.cancel()
            self._sweeper = None
        if self._transport is not None:
            self._transport.close()

    async def wait_closed(self) -> None:
        import asyncio

        await asyncio.shield(self._closed)

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        self.close()
        await self.wait_closed()
