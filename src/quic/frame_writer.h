// QUIC frame writers: each appends one frame in the layout the frame decoder
// reads, with every integer in its shortest variable-length form. On any
// failure the buffer is left as it was: TooLarge for an integer above
// 2^62-1, OutOfMemory when the buffer cannot grow. Connection IDs of 256
// bytes or more are an internal invariant violation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/slice.h"

namespace vask::quic {

// One (Gap, ACK Range Length) pair after the first ACK range.
struct AckRangePair {
  uint64_t gap;
  uint64_t length;
};

EngineError write_ping(ByteBuffer& out);
EngineError write_handshake_done(ByteBuffer& out);
// Type 0x02: Largest Acknowledged, ACK Delay, Range Count, First ACK Range
// and the pairs.
EngineError write_ack(ByteBuffer& out, uint64_t largest, uint64_t ack_delay, uint64_t first_range,
                      const AckRangePair* pairs, size_t pair_count);
EngineError write_reset_stream(ByteBuffer& out, uint64_t stream_id, uint64_t error_code, uint64_t final_size);
EngineError write_stop_sending(ByteBuffer& out, uint64_t stream_id, uint64_t error_code);
EngineError write_crypto_frame(ByteBuffer& out, uint64_t offset, ByteSlice data);
// An empty token is refused with Malformed (the decoder refuses it too).
EngineError write_new_token(ByteBuffer& out, ByteSlice token);
// Always carries a Length; the Offset only when it is not 0.
EngineError write_stream_frame(ByteBuffer& out, uint64_t stream_id, uint64_t offset, ByteSlice data, bool fin);
// The same frame's bytes before its data, written to out (at most
// kMaxStreamFrameHeader bytes) with their count in *n, so the data can be
// sealed from where it lies. TooLarge as above.
inline constexpr size_t kMaxStreamFrameHeader = 25;
EngineError write_stream_frame_header(uint8_t* out, uint64_t stream_id, uint64_t offset, uint64_t length, bool fin,
                                      size_t* n);
EngineError write_max_data(ByteBuffer& out, uint64_t maximum);
EngineError write_max_stream_data(ByteBuffer& out, uint64_t stream_id, uint64_t maximum);
EngineError write_max_streams(ByteBuffer& out, bool bidirectional, uint64_t maximum);
EngineError write_data_blocked(ByteBuffer& out, uint64_t limit);
EngineError write_stream_data_blocked(ByteBuffer& out, uint64_t stream_id, uint64_t limit);
EngineError write_streams_blocked(ByteBuffer& out, bool bidirectional, uint64_t limit);
// reset_token is 16 bytes.
EngineError write_new_connection_id(ByteBuffer& out, uint64_t sequence, uint64_t retire_prior_to,
                                    ByteSlice connection_id, const uint8_t reset_token[16]);
EngineError write_retire_connection_id(ByteBuffer& out, uint64_t sequence);
EngineError write_path_challenge(ByteBuffer& out, const uint8_t data[8]);
EngineError write_path_response(ByteBuffer& out, const uint8_t data[8]);
// Type 0x1d when is_application (no Frame Type field), else 0x1c.
EngineError write_connection_close(ByteBuffer& out, bool is_application, uint64_t error_code, uint64_t frame_type,
                                   ByteSlice reason);

}  // namespace vask::quic
