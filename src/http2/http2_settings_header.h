// Reader of the HTTP2-Settings header value of a cleartext upgrade
// (RFC 7540 section 3.2.1): base64url (RFC 4648 section 5) without
// padding, decoding to a SETTINGS payload of at most 256 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"

namespace vask {

inline constexpr size_t kHttp2SettingsHeaderMaxBytes = 256;

struct Http2SettingsHeaderPayload {
  std::array<uint8_t, kHttp2SettingsHeaderMaxBytes> bytes;
  size_t length;
  ByteSlice slice() const { return ByteSlice(bytes.data(), length); }
};

// Decodes `text` into `out`. Checked in this order: a length of 1 modulo 4
// is InvalidEncoding; a decoded length of 257 bytes or more is TooLarge;
// a character outside A-Z a-z 0-9 "-" "_" (so "=" too) or non-zero bits
// left over in the last character is InvalidEncoding. Empty text decodes to
// an empty payload. Nothing is allocated.
EngineError decode_http2_settings_header(ByteSlice text, Http2SettingsHeaderPayload* out);

}  // namespace vask
