#include "http2/hpack_integer.h"

namespace vask {

EngineError hpack_read_prefixed_int(HpackCursor& c, int prefix_bits, uint64_t* value) {
  if (c.done()) return EngineError::CompressionError;
  const uint64_t max_prefix = (uint64_t(1) << prefix_bits) - 1;
  uint64_t v = *c.pos++ & max_prefix;
  if (v < max_prefix) {
    *value = v;
    return EngineError::Ok;
  }
  for (int i = 0; i < 10; ++i) {
    if (c.done()) return EngineError::CompressionError;
    uint8_t b = *c.pos++;
    uint64_t group = b & 0x7f;
    if (i == 9 && b > 1) return EngineError::CompressionError;
    if (__builtin_add_overflow(v, group << (7 * i), &v)) return EngineError::CompressionError;
    if (!(b & 0x80)) {
      *value = v;
      return EngineError::Ok;
    }
  }
  return EngineError::CompressionError;
}

EngineError hpack_write_prefixed_int(ByteBuffer& out, uint64_t value, int prefix_bits,
                                     uint8_t pattern) {
  uint8_t tmp[11];
  size_t n = 0;
  const uint64_t max_prefix = (uint64_t(1) << prefix_bits) - 1;
  if (value < max_prefix) {
    tmp[n++] = uint8_t(pattern | value);
  } else {
    tmp[n++] = uint8_t(pattern | max_prefix);
    value -= max_prefix;
    while (value >= 0x80) {
      tmp[n++] = uint8_t(0x80 | (value & 0x7f));
      value >>= 7;
    }
    tmp[n++] = uint8_t(value);
  }
  return out.append(tmp, n);
}

}  // namespace vask
