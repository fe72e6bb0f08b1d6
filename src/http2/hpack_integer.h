// HPACK prefixed integers (RFC 7541 section 5.1), read from header blocks.
// QPACK uses the same integer form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/prefixed_int.h"
#include "common/slice.h"

namespace vask {

// A read position inside a borrowed header block. Invariant: pos <= end.
struct HpackCursor {
  const uint8_t* pos;
  const uint8_t* end;

  explicit HpackCursor(ByteSlice s) : pos(s.ptr), end(s.ptr + s.len) {}
  size_t left() const { return size_t(end - pos); }
  bool done() const { return pos == end; }
};

// Reads an integer whose first byte keeps its low `prefix_bits` (1..8) bits
// for the value; the pattern bits above them are ignored. Up to ten
// continuation bytes are taken; the tenth may only contribute bit 63 and
// must end the integer. Errors: CompressionError when no byte is left, the
// input ends inside the integer, or the value would not fit in 64 bits.
// On error the cursor is left unspecified.
EngineError hpack_read_prefixed_int(HpackCursor& c, int prefix_bits, uint64_t* value);

// hpack_read_prefixed_int with the common one-byte case inline.
inline EngineError hpack_read_int(HpackCursor& c, int prefix_bits, uint64_t* value) {
  if (!c.done()) {
    const unsigned max_prefix = (1u << prefix_bits) - 1;
    const unsigned v = *c.pos & max_prefix;
    if (v < max_prefix) {
      ++c.pos;
      *value = v;
      return EngineError::Ok;
    }
  }
  return hpack_read_prefixed_int(c, prefix_bits, value);
}

// The encoder writes them with write_prefixed_int (common/prefixed_int.h).

}  // namespace vask
