// QUIC frame decoder (RFC 9000 section 19). Pure: it reads a borrowed payload,
// allocates nothing and changes no state. Byte fields of a decoded frame are
// slices of the input, valid as long as the caller keeps the payload alive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "quic/varint.h"

namespace vask::quic {

// Tag of a decoded frame, in RFC frame order with type ranges collapsed.
enum class FrameKind : uint8_t {
  Padding = 0,
  Ping = 1,
  Ack = 2,
  ResetStream = 3,
  StopSending = 4,
  Crypto = 5,
  NewToken = 6,
  Stream = 7,
  MaxData = 8,
  MaxStreamData = 9,
  MaxStreams = 10,
  DataBlocked = 11,
  StreamDataBlocked = 12,
  StreamsBlocked = 13,
  NewConnectionId = 14,
  RetireConnectionId = 15,
  PathChallenge = 16,
  PathResponse = 17,
  ConnectionClose = 18,
  HandshakeDone = 19,
};

inline constexpr size_t kMaxConnectionIdLength = 20;
inline constexpr size_t kStatelessResetTokenLength = 16;

// One decoded frame. Only the fields of its kind are meaningful; when error
// is not Ok nothing but error is.
struct QuicFrame {
  FrameKind kind = FrameKind::Padding;
  EngineError error = EngineError::Ok;
  size_t length = 0;  // bytes the frame occupies in the input, type included

  // ACK: largest acknowledged, ack delay, range count, first range; the
  // (Gap, ACK Range Length) pairs stay undecoded in ack_ranges.
  uint64_t largest_acknowledged = 0;
  uint64_t ack_delay = 0;
  uint64_t ack_range_count = 0;
  uint64_t first_ack_range = 0;
  ByteSlice ack_ranges;
  bool ecn_present = false;
  uint64_t ect0 = 0, ect1 = 0, ecn_ce = 0;

  // RESET_STREAM, STOP_SENDING, STREAM, MAX_STREAM_DATA, STREAM_DATA_BLOCKED.
  uint64_t stream_id = 0;
  // RESET_STREAM, STOP_SENDING, CONNECTION_CLOSE.
  uint64_t error_code = 0;
  // RESET_STREAM.
  uint64_t final_size = 0;
  // STREAM, CRYPTO: offset and data; STREAM also fin.
  uint64_t offset = 0;
  ByteSlice data;
  bool fin = false;
  // MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS, DATA_BLOCKED,
  // STREAM_DATA_BLOCKED, STREAMS_BLOCKED: the limit carried.
  uint64_t maximum = 0;
  // MAX_STREAMS, STREAMS_BLOCKED.
  bool bidirectional = false;
  // NEW_TOKEN.
  ByteSlice token;
  // NEW_CONNECTION_ID, RETIRE_CONNECTION_ID.
  uint64_t sequence_number = 0;
  uint64_t retire_prior_to = 0;
  ByteSlice connection_id;
  ByteSlice stateless_reset_token;  // 16 bytes
  // PATH_CHALLENGE, PATH_RESPONSE: 8 bytes.
  ByteSlice path_data;
  // CONNECTION_CLOSE.
  uint64_t frame_type = 0;  // 0 for the application form
  ByteSlice reason;
  bool is_application = false;
};

// Decodes the frame that starts at the first byte of `input`. Errors in the
// result: Truncated when the input ends inside the type, a field or the
// announced data; FrameEncodingError for an unknown type (0x1f and above),
// an empty NEW_TOKEN, NEW_CONNECTION_ID with Retire Prior To above its
// Sequence Number or a connection ID length outside 1..20, and STREAM or
// CRYPTO whose end offset exceeds 2^62-1. PADDING covers the whole run of
// zero bytes; STREAM without a Length bit takes the rest of the input.
QuicFrame decode_frame(ByteSlice input);

// Reads the next (Gap, ACK Range Length) pair from a reader over an ACK
// frame's ack_ranges. False when the reader is exhausted or holds only an
// incomplete pair.
bool read_ack_range(Reader& r, uint64_t* gap, uint64_t* range_length);

}  // namespace vask::quic
