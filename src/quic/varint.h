// QUIC variable-length integers (RFC 9000 section 16): a 2-bit length prefix
// selects 1, 2, 4 or 8 bytes holding a 6, 14, 30 or 62-bit big-endian value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/slice.h"

namespace vask::quic {

inline constexpr uint64_t kVarintMax = (uint64_t{1} << 62) - 1;

// Bytes of the shortest encoding of v (v <= kVarintMax): 1, 2, 4 or 8.
inline constexpr size_t varint_size(uint64_t v) {
  return v < 64 ? 1 : v < 16384 ? 2 : v < (uint64_t{1} << 30) ? 4 : 8;
}

// Writes the shortest encoding of v (v <= kVarintMax) at out, which must hold
// varint_size(v) bytes; returns the number of bytes written.
size_t write_varint(uint8_t* out, uint64_t v);

// Writes v in exactly `width` bytes (1, 2, 4 or 8; v must fit that width).
void write_varint_width(uint8_t* out, uint64_t v, size_t width);

// Appends the shortest encoding of value. TooLarge above kVarintMax (nothing
// appended); OutOfMemory when the buffer cannot grow.
EngineError append_varint(ByteBuffer& out, uint64_t value);

// A byte slice with a read position; the bytes are borrowed.
// Invariant: pos <= data.len.
struct Reader {
  ByteSlice data;
  size_t pos = 0;

  explicit Reader(ByteSlice d) : data(d) {}
  size_t remaining() const { return data.len - pos; }
  bool at_end() const { return pos == data.len; }
};

// Reads one integer of any of the four lengths and advances past it.
// Truncated when the reader is empty or shorter than the announced length
// (the position is left unchanged then).
EngineError read_varint(Reader& r, uint64_t* value);

// Borrows the next n bytes and advances past them; Truncated (position
// unchanged) when fewer remain.
EngineError read_frame_bytes(Reader& r, uint64_t n, ByteSlice* out);

}  // namespace vask::quic
