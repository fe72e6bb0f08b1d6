#include "common/prefixed_int.h"

#include <cstddef>

namespace vask {

EngineError write_prefixed_int(ByteBuffer& out, uint64_t value, unsigned prefix_bits, uint8_t pattern) {
  uint8_t tmp[11];  // the prefix byte and at most ten 7-bit groups of a 64-bit value
  size_t n = 0;
  const uint64_t max_prefix = (uint64_t{1} << prefix_bits) - 1;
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
