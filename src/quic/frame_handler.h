// Applying one decoded frame of a received packet to the connection: which
// frames each packet kind may carry, the ACK owed for it, and each frame's
// effect (CRYPTO reassembly and the handshake, streams, flow control,
// connection IDs, paths, tokens, the peer's close, the end of the handshake).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "quic/connection.h"
#include "quic/frame.h"

namespace vask::quic {

// CRYPTO bytes kept per space, and out-of-order segments held at once.
inline constexpr size_t kMaxCryptoBytes = 65536;
inline constexpr size_t kMaxCryptoSegments = 256;
inline constexpr size_t kMaxCloseReason = 1024;

// Frames other than PADDING, ACK and CONNECTION_CLOSE make a packet
// ack-eliciting (RFC 9000 13.2.1).
bool ack_eliciting(FrameKind k);

// Applies `f`, received in a packet of `space` (is_long: a long header, so
// the application space means 0-RTT). ProtocolViolation for a frame the
// packet kind does not allow (before any effect), CRYPTO that conflicts
// with bytes received or exceeds the space's limits, bad connection IDs,
// MAX_STREAMS above 2^60, NEW_TOKEN or HANDSHAKE_DONE at a server, a
// PATH_RESPONSE from the wrong path; the stream errors (StreamStateError,
// StreamLimitError, FlowControlError, FinalSizeError, StreamBufferExceeded);
// OutOfMemory; the handshake driver's and send_packet's errors unchanged.
// A stream limit reached by the peer sends CONNECTION_CLOSE itself.
EngineError handle_frame(QuicConnection& c, const QuicFrame& f, size_t space, bool is_long, uint64_t now);

// Drops a space's keys, in-flight packets, CRYPTO send state and received
// ranges (Initial and Handshake when their keys are retired). The CRYPTO
// receive buffer, packet numbers and largest acknowledged stay.
void discard_packet_space(QuicConnection& c, size_t space);

// Keeps a NEW_TOKEN token (copied); with 8 held the oldest is dropped.
// OutOfMemory.
EngineError store_new_token(QuicConnection& c, ByteSlice token);

// CRYPTO data at offset for the space: checks it against what is stored,
// appends it in order or keeps it as a segment. ProtocolViolation for a
// conflict, an end past 2^64, more than 65536 bytes or 256 segments;
// OutOfMemory. Does not run the handshake.
EngineError reassemble_crypto(PacketSpace& s, uint64_t offset, ByteSlice data);

}  // namespace vask::quic
