// Helpers shared by the QUIC tests: hex literals and byte conversions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/slice.h"

namespace vask::quic::testing {

using Bytes = std::vector<uint8_t>;

// Digits pair up high nibble first, with hi at -1 while none is pending. Other characters are
// skipped, so "0a ff" gives two bytes, and an unpaired last digit is dropped.
inline Bytes hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char ch : s) {
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else continue;
    if (hi < 0) hi = v;
    else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline ByteSlice slice(const Bytes& b) { return ByteSlice(b.data(), b.size()); }
// Copies the bytes, so the result stays usable after the slice's source is gone.
inline Bytes bytes(ByteSlice s) { return Bytes(s.ptr, s.ptr + s.len); }
inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace vask::quic::testing
