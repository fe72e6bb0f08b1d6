/*
 * Encodes and decodes variable-length integers; the reads move the Reader only on success.
 */
#include "quic/varint.h"

namespace vask::quic {

void write_varint_width(uint8_t* out, uint64_t v, size_t width) {
  // Indexed by width; the prefix is ORed into the top two bits, which v must leave clear. 300 in
  // two bytes is 0x01 0x2c, written as 0x41 0x2c.
  static constexpr uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
  for (size_t i = 0; i < width; ++i) out[i] = uint8_t(v >> (8 * (width - 1 - i)));
  out[0] |= kPrefix[width];
}

size_t write_varint(uint8_t* out, uint64_t v) {
  size_t n = varint_size(v);
  write_varint_width(out, v, n);
  return n;
}

EngineError append_varint(ByteBuffer& out, uint64_t value) {
  if (value > kVarintMax) return EngineError::TooLarge;
  size_t n = varint_size(value);
  uint8_t* p = out.grow_uninit(n);
  if (!p) return EngineError::OutOfMemory;
  write_varint_width(p, value, n);
  return EngineError::Ok;
}

EngineError read_varint(Reader& r, uint64_t* value) {
  if (r.at_end()) return EngineError::Truncated;
  const uint8_t* p = r.data.ptr + r.pos;
  // The top two bits are the exponent: a first byte of 0x80 gives 1 << 2 = 4 bytes.
  size_t n = size_t{1} << (p[0] >> 6);
  if (r.remaining() < n) return EngineError::Truncated;
  uint64_t v = p[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | p[i];
  r.pos += n;
  *value = v;
  return EngineError::Ok;
}

EngineError read_frame_bytes(Reader& r, uint64_t n, ByteSlice* out) {
  // Compared at 64 bits, before the narrowing to size_t.
  if (n > r.remaining()) return EngineError::Truncated;
  *out = ByteSlice(r.data.ptr + r.pos, size_t(n));
  r.pos += size_t(n);
  return EngineError::Ok;
}

}  // namespace vask::quic
