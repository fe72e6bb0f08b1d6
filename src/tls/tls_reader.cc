/*
 * Decodes big-endian integers, length-prefixed vectors and handshake messages from borrowed bytes,
 * handing out slices instead of copies. The integer and vector readers share read_uint and
 * read_vector, which check the remaining length before touching the bytes and move the cursor only
 * on success, so a failed read leaves the position where it was. ExtensionTypeSet is separate from
 * the cursor and only remembers which types it has been given.
 */
#include "tls/tls_reader.h"

#include <cstring>

#include "tls/tls_wire.h"

namespace vask::tls {

// Callers pass n from 1 to 4, which fits the 32-bit result; bytes 01 2c give 1 << 8 | 0x2c = 300.
static uint32_t read_be(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

static EngineError read_uint(TlsCursor& c, size_t n, uint32_t* out) {
  if (c.remaining() < n) return EngineError::Truncated;
  *out = read_be(c.bytes.ptr + c.pos, n);
  c.pos += n;
  return EngineError::Ok;
}

EngineError tls_read_u8(TlsCursor& c, uint8_t* out) {
  uint32_t v;
  EngineError e = read_uint(c, 1, &v);
  if (ok(e)) *out = uint8_t(v);
  return e;
}

EngineError tls_read_u16(TlsCursor& c, uint16_t* out) {
  uint32_t v;
  EngineError e = read_uint(c, 2, &v);
  if (ok(e)) *out = uint16_t(v);
  return e;
}

EngineError tls_read_u24(TlsCursor& c, uint32_t* out) { return read_uint(c, 3, out); }
EngineError tls_read_u32(TlsCursor& c, uint32_t* out) { return read_uint(c, 4, out); }

EngineError tls_read_bytes(TlsCursor& c, size_t n, ByteSlice* out) {
  if (c.remaining() < n) return EngineError::Truncated;
  *out = c.bytes.sub(c.pos, n);
  c.pos += n;
  return EngineError::Ok;
}

static EngineError read_vector(TlsCursor& c, size_t width, TlsCursor* out) {
  if (c.remaining() < width) return EngineError::Truncated;
  const size_t n = read_be(c.bytes.ptr + c.pos, width);
  // The check above keeps this subtraction from wrapping. A u16 vector 00 03 aa bb has 2 bytes
  // left for a length of 3, so it is Truncated.
  if (c.remaining() - width < n) return EngineError::Truncated;
  *out = TlsCursor(c.bytes.sub(c.pos + width, n));
  c.pos += width + n;
  return EngineError::Ok;
}

EngineError tls_read_u8_vector(TlsCursor& c, TlsCursor* out) { return read_vector(c, 1, out); }
EngineError tls_read_u16_vector(TlsCursor& c, TlsCursor* out) { return read_vector(c, 2, out); }
EngineError tls_read_u24_vector(TlsCursor& c, TlsCursor* out) { return read_vector(c, 3, out); }

bool tls_next_message(ByteSlice available, HandshakeMessage* out) {
  if (available.len < kHandshakeHeaderSize) return false;
  // Skips the type byte; a header 02 00 00 05 needs 9 bytes available in all.
  const size_t length = read_be(available.ptr + 1, 3);
  if (available.len - kHandshakeHeaderSize < length) return false;
  out->type = available[0];
  out->body = available.sub(kHandshakeHeaderSize, length);
  out->whole = available.sub(0, kHandshakeHeaderSize + length);
  return true;
}

ExtensionTypeSet::ExtensionTypeSet() { std::memset(bits_, 0, sizeof(bits_)); }

bool ExtensionTypeSet::insert(uint16_t type) {
  // The low six bits pick the bit and the rest pick the word: type 4660 is bit 52 of word 72.
  const uint64_t mask = uint64_t(1) << (type & 63);
  uint64_t& word = bits_[type >> 6];
  const bool fresh = (word & mask) == 0;
  word |= mask;
  return fresh;
}

}  // namespace vask::tls
