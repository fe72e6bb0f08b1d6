/*
 * Writes fields as literals through a raw pointer into space reserved beforehand.
 * hpack_field_max_size gives the bound, hpack_write_field relies on it and checks nothing itself,
 * and hpack_encode_field ties the two together.
 */
#include "http2/hpack_encoder.h"

#include <cstring>

#include "common/checked.h"
#include "common/prefixed_int.h"
#include "http2/hpack_static_table.h"

namespace vask {

namespace {

// The prefix byte and at most ten 7-bit groups of a 64-bit value.
constexpr size_t kMaxIntBytes = 11;

// A value below the prefix maximum takes one byte; otherwise the rest follows in 7-bit groups,
// lowest first. 300 with a 7-bit prefix and pattern 0 gives 0x7f, then 173 as 0xad 0x01.
uint8_t* put_int(uint8_t* p, uint64_t value, unsigned prefix_bits, uint8_t pattern) {
  const uint64_t max_prefix = (uint64_t{1} << prefix_bits) - 1;
  if (value < max_prefix) {
    *p++ = uint8_t(pattern | value);
    return p;
  }
  *p++ = uint8_t(pattern | max_prefix);
  value -= max_prefix;
  while (value >= 0x80) {
    *p++ = uint8_t(0x80 | (value & 0x7f));
    value >>= 7;
  }
  *p++ = uint8_t(value);
  return p;
}

uint8_t* put_string(uint8_t* p, ByteSlice s) {
  p = put_int(p, s.len, 7, 0);
  if (s.len) std::memcpy(p, s.ptr, s.len);
  return p + s.len;
}

}  // namespace

bool hpack_field_max_size(const Field& f, size_t* size) {
  size_t n;
  // Three integers cover both forms: index and value length, or the zero byte and two lengths.
  return checked_add(f.name_len, f.value_len, &n) && checked_add(n, 3 * kMaxIntBytes, size);
}

uint8_t* hpack_write_field(uint8_t* dst, const Field& f) {
  size_t index = hpack_static_name_index(f.name_slice());
  if (index != 0) {
    dst = put_int(dst, index, 4, 0);
  } else {
    *dst++ = 0x00;
    dst = put_string(dst, f.name_slice());
  }
  return put_string(dst, f.value_slice());
}

EngineError hpack_encode_field(ByteBuffer& out, const Field& f) {
  size_t max;
  if (!hpack_field_max_size(f, &max) || !ok(out.reserve_extra(max))) return EngineError::OutOfMemory;
  uint8_t* start = out.data() + out.size();
  // The reservation was an upper bound, so only the bytes written are committed.
  out.commit(size_t(hpack_write_field(start, f) - start));
  return EngineError::Ok;
}

EngineError hpack_write_string(ByteBuffer& out, ByteSlice s) {
  EngineError e = write_prefixed_int(out, s.len, 7, 0);
  if (!ok(e)) return e;
  return out.append(s);
}

}  // namespace vask
