// The end of a connection with CONNECTION_CLOSE: sending it in every packet
// space the peer may be able to read, and the closing period after it, in
// which datagrams that still arrive are answered with the same
// CONNECTION_CLOSE at a falling rate (RFC 9000 10.2).
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "quic/connection.h"

namespace vask::quic {

// APPLICATION_ERROR, the code an application close carries outside 1-RTT
// packets.
inline constexpr uint64_t kApplicationErrorCode = 0x0c;

// Sends CONNECTION_CLOSE, one packet per space with write keys (Initial,
// Handshake, 1-RTT; never 0-RTT), so that a peer that has not got the
// latest keys yet still learns of it (RFC 9000 10.2.3): before the
// handshake is confirmed that can be more than one. 0x1d only for an
// application close in a 1-RTT packet; an application close in an Initial
// or Handshake packet becomes 0x1c with APPLICATION_ERROR and no reason. A
// client's Initial close is padded to fill a 1200-byte datagram. Each packet
// is sent at c.last_time and kept for the closing period. Marks the
// connection closed (CloseState::Closing) when at least one packet went out;
// Ok without sending when already closed. Otherwise the first send error
// (ProtocolViolation without any write keys, AmplificationLimited,
// OutOfMemory) with the connection left open.
EngineError send_connection_close(QuicConnection& c, bool is_application, uint64_t error_code, ByteSlice reason);

// A datagram that arrived after the connection closed. In the closing
// period the kept CONNECTION_CLOSE datagrams go out again after the 1st,
// 2nd, 4th, 8th, ... such datagram, to the address it came from when that is
// a known path (to the active path when no address is given; an unknown
// address gets nothing), within the anti-amplification limit. Draining and
// silently closed connections send nothing. Never an error: allocation
// failure only skips the answer.
void answer_after_close(QuicConnection& c, uint64_t datagram_length, ByteSlice address, bool has_address);

}  // namespace vask::quic
