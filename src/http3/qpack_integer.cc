/*
 * Reads prefixed integers through a local cursor that reaches the reader only on success, so a
 * caller can retry NeedData with more input, and writes string literals as a length followed by
 * the raw bytes.
 */
#include "http3/qpack_integer.h"

namespace vask::http3 {

EngineError qpack_read_prefixed_int(Reader& r, unsigned prefix_bits, uint64_t* value) {
  if (r.at_end()) return EngineError::NeedData;
  size_t pos = r.pos;
  const uint64_t max_prefix = (uint64_t{1} << prefix_bits) - 1;
  uint64_t v = r.data[pos++] & max_prefix;
  // A full prefix means continuation bytes follow, seven bits each, lowest group first: with 6
  // prefix bits, 3f 05 gives 63 + 5 = 68.
  if (v == max_prefix) {
    for (unsigned k = 0;; ++k) {
      if (k == 10) return EngineError::DecompressionFailed;
      if (pos == r.data.len) return EngineError::NeedData;
      uint8_t b = r.data[pos++];
      uint64_t group = b & 0x7f;
      unsigned shift = 7 * k;
      // The tenth group sits at bit 63: only its lowest bit can still count.
      if (k == 9 && group > 1) return EngineError::DecompressionFailed;
      uint64_t add = group << shift;
      if (__builtin_add_overflow(v, add, &v)) return EngineError::DecompressionFailed;
      if (!(b & 0x80)) break;
    }
  }
  r.pos = pos;
  *value = v;
  return EngineError::Ok;
}

EngineError qpack_write_string(ByteBuffer& out, unsigned prefix_bits, uint8_t flags, ByteSlice bytes) {
  EngineError e = write_prefixed_int(out, bytes.len, prefix_bits, flags);
  if (!ok(e)) return e;
  return out.append(bytes);
}

}  // namespace vask::http3
