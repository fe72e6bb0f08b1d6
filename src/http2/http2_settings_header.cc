/*
 * Turns unpadded base64url text into bytes in a fixed buffer the caller owns, refusing bad lengths
 * and oversized output before it reads a character.
 */
#include "http2/http2_settings_header.h"

namespace vask {

namespace {

// 0..63 for the base64url alphabet, -1 for anything else.
int sextet(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

EngineError decode_http2_settings_header(ByteSlice text, Http2SettingsHeaderPayload* out) {
  const size_t tail = text.len % 4;
  if (tail == 1) return EngineError::InvalidEncoding;
  // 342 characters give 85 * 3 + 1 = 256 bytes and pass; 343 give 257 and do not. This bound keeps
  // the writes below inside `bytes`.
  const size_t decoded = text.len / 4 * 3 + (tail == 0 ? 0 : tail - 1);
  if (decoded > kHttp2SettingsHeaderMaxBytes) return EngineError::TooLarge;

  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.len; ++i) {
    int v = sextet(text.ptr[i]);
    if (v < 0) return EngineError::InvalidEncoding;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->bytes[n++] = uint8_t(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // A final 2- or 3-character group leaves 4 or 2 bits that must be zero.
  if (acc != 0) return EngineError::InvalidEncoding;
  // Set only on success; after an error in the loop, `bytes` may be partly overwritten.
  out->length = n;
  return EngineError::Ok;
}

}  // namespace vask
