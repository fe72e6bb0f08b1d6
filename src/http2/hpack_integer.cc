/*
 * Reads one prefixed integer, bounding both its length and its value so that malformed input ends
 * in an error.
 */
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
    // The tenth group is shifted by 63, so only its lowest bit fits; the shift would drop higher
    // bits unseen by the overflow check.
    if (i == 9 && b > 1) return EngineError::CompressionError;
    if (__builtin_add_overflow(v, group << (7 * i), &v)) return EngineError::CompressionError;
    if (!(b & 0x80)) {
      *value = v;
      return EngineError::Ok;
    }
  }
  return EngineError::CompressionError;
}

}  // namespace vask
