// Packets handled without a connection: the first header of a datagram as an
// endpoint reads it before routing, Version Negotiation and Retry (RFC 9000
// section 17, RFC 8999 invariants, RFC 9001 section 5.8 integrity tag).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/slice.h"

namespace vask::quic {

inline constexpr uint32_t kQuicVersion1 = 1;
inline constexpr size_t kRetryIntegrityTagSize = 16;

// The first header of a datagram. Slices borrow the datagram.
struct DatagramHeaderInfo {
  ByteSlice dcid;   // empty for short headers (its length is the endpoint's)
  ByteSlice scid;
  uint32_t version = 0;
  bool long_header = false;
  bool v1_initial = false;
  ByteSlice token;  // only a version-1 Initial carries one
};

// Reads the first header. Malformed for empty input, a first byte below
// 0x40, or a long header that breaks the invariants: fewer than 7 bytes,
// fixed bit clear, a connection ID over 20 bytes or past the end, or (for a
// version-1 Initial) a token length that is incomplete or runs past the end.
EngineError parse_datagram_header(ByteSlice datagram, DatagramHeaderInfo* out);

// Appends a Version Negotiation packet offering version 1: 0xC0, version 0,
// the two connection IDs with one-byte lengths, then 00 00 00 01. Callers
// pass the received packet's SCID as dcid and its DCID as scid. Both IDs
// must be shorter than 256 bytes (invariant). OutOfMemory.
EngineError write_version_negotiation(ByteBuffer& out, ByteSlice dcid, ByteSlice scid);

// The Version Negotiation answer to a packet that carried `received_dcid`
// and `received_scid`: the IDs swap places, so the answer reaches its sender
// (RFC 9000 17.2.1). As write_version_negotiation.
EngineError write_version_negotiation_reply(ByteBuffer& out, ByteSlice received_dcid, ByteSlice received_scid);

// The Retry integrity tag over the pseudo-packet (odcid length, odcid, then
// the Retry packet without its tag). OutOfMemory for the scratch buffer;
// CryptoError from the cipher library.
EngineError retry_integrity_tag(ByteSlice odcid, ByteSlice retry_without_tag, uint8_t tag[kRetryIntegrityTagSize]);

// Appends a version-1 Retry (first byte 0xF0, the two connection IDs, the
// token, the integrity tag for odcid). IDs shorter than 256 bytes
// (invariant). OutOfMemory (the buffer is left as it was); CryptoError.
EngineError write_retry(ByteBuffer& out, ByteSlice dcid, ByteSlice scid, ByteSlice token, ByteSlice odcid);

}  // namespace vask::quic
