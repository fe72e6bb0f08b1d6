"""Record classes that the engine returns results as."""

from dataclasses import dataclass

__all__ = [
    "DatagramHeader",
    "OutboundDatagram",
    "CloseInfo",
    "LocalConnectionId",
    "SessionTicket",
]


@dataclass(frozen=True, slots=True)
class DatagramHeader:
    """The first packet header of a datagram, as parse_datagram_header reads it."""

    dcid: bytes
    scid: bytes
    version: int
    long_header: bool
    v1_initial: bool
    token: bytes


@dataclass(frozen=True, slots=True)
class CloseInfo:
    """The peer's CONNECTION_CLOSE."""

    error_code: int
    reason: bytes
    is_application: bool


@dataclass(frozen=True, slots=True)
class LocalConnectionId:
    """One connection ID this endpoint issued, with its sequence number."""

    sequence_number: int
    connection_id: bytes


@dataclass(frozen=True, slots=True)
class SessionTicket:
    """A TLS session ticket received from a server."""

    lifetime: int
    age_add: int
    nonce: bytes
    ticket: bytes
    extensions: bytes
    max_early_data_size: "int | None"
    psk: "bytes | None"


@dataclass(slots=True)
class OutboundDatagram:
    """One datagram to send and the address key it goes to (None: the current path).

    The engine creates instances without calling the class and then sets both
    attributes, so the class must stay constructible that way.
    """

    data: bytes
    peer_address: "bytes | None" = None
