// Helpers shared by the TLS tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_buffer.h"
#include "common/slice.h"
#include "crypto/test_hex.h"

namespace vask::tls::testing {

using crypto::testing::hex;
using crypto::testing::norm;
using crypto::testing::slice;
using crypto::testing::unhex;

using Bytes = std::vector<uint8_t>;

// Converts between hex text, slices, buffers and owned byte vectors, and frames or unframes
// handshake messages for the tests. The vector helpers return copies, so their results stay valid
// after the source is gone. Removing a frame skips 4 bytes unchecked, so the input must hold at
// least a full header.
inline std::string hex(ByteSlice s) { return crypto::testing::hex(s.ptr, s.len); }
inline std::string hex(const ByteBuffer& b) { return crypto::testing::hex(b.data(), b.size()); }
inline Bytes bytes_of(ByteSlice s) { return Bytes(s.ptr, s.ptr + s.len); }
inline Bytes bytes_of(const ByteBuffer& b) { return Bytes(b.data(), b.data() + b.size()); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A handshake message from a type and a body.
inline Bytes message(uint8_t type, const Bytes& body) {
  // The length is 24 bits, high byte first: a 300-byte body gives 00 01 2c.
  Bytes out = {type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// The body of a framed message.
inline Bytes body_of(const Bytes& m) { return Bytes(m.begin() + 4, m.end()); }

}  // namespace vask::tls::testing
