// Receiving one UDP datagram: coalesced packets split, headers parsed,
// Version Negotiation and Retry handled, protection removed (with the
// receive side of key update), duplicates dropped, frames applied, packet
// numbers recorded for acknowledgement, the idle timer restarted, the owed
// ACK sent, stateless resets recognised, and pending CRYPTO data and path
// challenges flushed at the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "quic/connection.h"

namespace vask::quic {

// A version-1 long header. Slices borrow the packet.
struct LongHeader {
  ByteSlice dcid;
  ByteSlice scid;
  ByteSlice token;      // Initial: the token; Retry: bytes between the SCID and the tag
  ByteSlice retry_tag;  // Retry only: 16 bytes
  uint64_t length = 0;  // the Length field; 0 for Retry
  size_t pn_offset = 0; // position after the Length field
  uint32_t version = 0;
  uint8_t type = 0;     // 0 Initial, 1 0-RTT, 2 Handshake, 3 Retry
  EngineError error = EngineError::Ok;
};

// Parses a long header. Truncated for a short input or a field running past
// it; Malformed for a first byte below 0xc0 or a connection ID over 20
// bytes; UnknownVersion for a version other than 1.
LongHeader parse_long_header(ByteSlice bytes);

// Applies one datagram received at `now` from `address` (opaque bytes, or
// none when has_address is false). Packets that cannot be used are dropped
// silently (the call still succeeds). A packet whose CONNECTION_CLOSE
// closes the connection is not acknowledged and nothing after it is
// applied. A server holds up to four 1-RTT packets that arrive before the
// client's Finished is verified and processes them at the end of the
// datagram that verifies it (their errors are that datagram's); further
// ones are dropped. After a CONNECTION_CLOSE was sent or received the call
// succeeds and may repeat ours (answer_after_close). Errors: the sticky
// error; ProtocolViolation for a connection closed silently, a Version
// Negotiation without version 1 (which closes the connection) or an
// undecodable frame; every error of the frame handler and of the senders
// run at the end of the datagram; OutOfMemory, which also makes the
// connection unusable when it strikes during frame handling. The caller
// decides which errors close the connection with a CONNECTION_CLOSE.
EngineError quic_receive_datagram(QuicConnection& c, ByteSlice datagram, uint64_t now, ByteSlice address,
                                  bool has_address);

}  // namespace vask::quic
