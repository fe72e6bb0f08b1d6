"""Peer addresses: asyncio's address tuples as the opaque bytes the engine keys
its paths by, and back.

IPv4 (host, port) becomes 4 address bytes and 2 port bytes; IPv6
(host, port, flowinfo, scope_id) becomes 16 address bytes, 2 port bytes and
4 scope bytes (flowinfo does not name a path, so it is not kept).
"""

import functools
import socket
import struct

_PORT = struct.Struct("!H")
_PORT_SCOPE = struct.Struct("!HI")


def address_key(address) -> bytes:
    """The engine's key for an asyncio datagram address tuple."""
    host, port = address[0], address[1]
    if len(address) == 2:
        return socket.inet_pton(socket.AF_INET, host) + _PORT.pack(port)
    if "%" in host:  # a scoped literal such as fe80::1%eth0
        host = host.split("%", 1)[0]
    return socket.inet_pton(socket.AF_INET6, host) + _PORT_SCOPE.pack(port, address[3])


@functools.lru_cache(maxsize=4096)
def address_tuple(key: bytes):
    """The asyncio address tuple for a key made by address_key."""
    if len(key) == 6:
        return socket.inet_ntop(socket.AF_INET, key[:4]), _PORT.unpack_from(key, 4)[0]
    if len(key) == 22:
        port, scope = _PORT_SCOPE.unpack_from(key, 16)
        return socket.inet_ntop(socket.AF_INET6, key[:16]), port, 0, scope
    raise ValueError(f"not an endpoint address key: {key!r}")


def for_socket_family(address, family):
    """`address` as the socket of `family` sends to it: IPv4 destinations of an
    IPv6 (dual-stack) socket become IPv4-mapped IPv6 addresses."""
    if family == socket.AF_INET6 and len(address) == 2:
        return "::ffff:" + address[0], address[1], 0, 0
    return address
