"""Retry tokens (RFC 9000 8.1.2) that only the endpoint that minted them can
verify.

A token is bound to the client's address, the Source Connection ID the Retry
carried (the Destination Connection ID the client uses next) and the
original Destination Connection ID, and it expires. Layout:

    0x01 | expiry (u64, ms on the endpoint's monotonic clock)
         | len(odcid) (u8) | odcid | HMAC-SHA256 tag, first 16 bytes

The tag covers every field before it plus the address and the Retry Source
Connection ID, under a secret drawn when the endpoint starts, so tokens do not
outlive the endpoint and cannot be forged or moved to another address.
"""

import os
import struct
import time

RETRY_TOKEN = 0x01
_TAG_SIZE = 16
_HEAD = struct.Struct("!BQB")


class RetryTokens:
    """Mints and checks the endpoint's Retry tokens."""

    def __init__(self, lifetime: float = 10.0, secret: "bytes | None" = None, clock=time.monotonic):
        self._secret = secret if secret is not None else os.urandom(32)
        self._lifetime_ms = int(lifetime * 1000)
        self._clock = clock

    def _now_ms(self) -> int:
        return int(self._clock() * 1000)

    def _tag(self, body: bytes, address: bytes, retry_scid: bytes) -> bytes:
        import hashlib  # here: an endpoint without Retry never needs them
        import hmac

        bound = body + bytes([len(address)]) + address + bytes([len(retry_scid)]) + retry_scid
        return hmac.new(self._secret, bound, hashlib.sha256).digest()[:_TAG_SIZE]

    def mint(self, address: bytes, original_dcid: bytes, retry_scid: bytes) -> bytes:
        """A token for the client at `address` whose first Initial carried
        `original_dcid`, answered by a Retry from `retry_scid`."""
        body = _HEAD.pack(RETRY_TOKEN, self._now_ms() + self._lifetime_ms, len(original_dcid)) + original_dcid
        return body + self._tag(body, address, retry_scid)

    def verify(self, token: bytes, address: bytes, dcid: bytes) -> "bytes | None":
        """The original Destination Connection ID a valid token carries, or
        None when the token is not ours, altered, expired, from another
        address or presented with another Destination Connection ID."""
        if len(token) < _HEAD.size + _TAG_SIZE or token[0] != RETRY_TOKEN:
            return None
        _, expiry, odcid_len = _HEAD.unpack_from(token)
        body_len = _HEAD.size + odcid_len
        if len(token) != body_len + _TAG_SIZE:
            return None
        body = token[:body_len]
        import hmac

        if not hmac.compare_digest(token[body_len:], self._tag(body, address, dcid)):
            return None
        if expiry < self._now_ms():
            return None
        return body[_HEAD.size:]

    @staticmethod
    def is_retry_token(token: bytes) -> bool:
        """Whether a token claims to be one of ours (NEW_TOKEN tokens of other
        servers, or none at all, do not)."""
        return len(token) > 0 and token[0] == RETRY_TOKEN
