// The receive half of a QUIC stream: reassembly of STREAM data that arrives
// out of order, the final size, RESET_STREAM, and the read and credited
// offsets the application and flow control advance.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/slice.h"
#include "common/vec.h"

namespace vask::quic {

// Out-of-order segments held per stream; one more is StreamBufferExceeded.
inline constexpr size_t kMaxStreamSegments = 1024;

enum class RecvState : uint8_t {
  Receiving = 0,
  SizeKnown = 1,  // final size arrived and not every byte was read
  DataRead = 2,   // every byte up to the final size was read
  ResetReceived = 3,
};

// Data above the contiguous offset; data is malloc-owned by the stream.
struct RecvSegment {
  uint64_t offset;
  uint8_t* data;
  size_t length;
};

// Invariants: read_offset <= contiguous_offset <= highest_received;
// buffer holds [read_offset - read_position, contiguous_offset);
// read_position <= buffer.size(); segments ordered by offset, never
// overlapping (each byte held once), each ending above contiguous_offset
// when it was stored, at most kMaxStreamSegments; final_size >=
// highest_received when final_size_known.
struct QuicRecvStream {
  uint64_t read_offset = 0;      // taken out by consume_stream_bytes
  uint64_t credited_offset = 0;  // flow-control credit returned up to here
  uint64_t contiguous_offset = 0;
  uint64_t highest_received = 0;
  uint64_t final_size = 0;
  bool final_size_known = false;
  uint64_t reset_error_code = 0;
  bool reset_received = false;
  Vec<RecvSegment> segments;
  ByteBuffer buffer;
  uint64_t read_position = 0;  // index in buffer of the next byte to read
  RecvState state = RecvState::Receiving;
  // The stream's own send half finished and was freed while this half
  // lives on: a late STOP_SENDING must not bring it back.
  bool send_half_released = false;
};

// Result of a receive: the growth of the highest received offset, which the
// caller counts against flow control.
struct RecvResult {
  uint64_t newly_counted = 0;
  EngineError error = EngineError::Ok;
};

// Stores STREAM data at offset (copied). FinalSizeError when the end
// overflows, lies beyond a known final size, or a FIN contradicts a known
// final size or lies below bytes already received. Out-of-order data is held
// once: only bytes no held segment covers are stored. StreamBufferExceeded
// when storing them would take more than kMaxStreamSegments segments.
// OutOfMemory. On any error nothing changed.
RecvResult receive_stream_data(QuicRecvStream& s, uint64_t offset, ByteSlice bytes, bool fin);

// Applies RESET_STREAM. FinalSizeError when final_size differs from a known
// final size or lies below bytes already received; nothing changed then.
RecvResult reset_receive_stream(QuicRecvStream& s, uint64_t error_code, uint64_t final_size);

inline uint64_t unread_count(const QuicRecvStream& s) { return s.buffer.size() - s.read_position; }

// The unread bytes, borrowed until the stream next changes.
inline ByteSlice unread_bytes(const QuicRecvStream& s) {
  return ByteSlice(s.buffer.data() + s.read_position, size_t(unread_count(s)));
}

// The application took n bytes (at most the unread count is taken).
void consume_stream_bytes(QuicRecvStream& s, uint64_t n);

// Frees the segments and the buffer.
void recv_stream_release(QuicRecvStream& s);

}  // namespace vask::quic
