// Helpers shared by the HTTP/3 tests: hex literals and field lists.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_buffer.h"
#include "common/field.h"
#include "common/slice.h"

namespace vask::http3::test {

// "51 0b 2f" or "510b2f" -> bytes; spaces are ignored.
inline std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(ByteSlice s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : s) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline ByteSlice slice(const std::vector<uint8_t>& v) { return ByteSlice(v.data(), v.size()); }

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline Pairs pairs_of(FieldList list) {
  Pairs out;
  for (const Field& f : list) out.emplace_back(std::string(f.name_slice().view()), std::string(f.value_slice().view()));
  return out;
}

// Fields borrowing the strings of `pairs`, which must outlive the result.
inline std::vector<Field> fields_of(const Pairs& pairs) {
  std::vector<Field> out;
  for (const auto& [n, v] : pairs) out.push_back(Field::of(ByteSlice(n), ByteSlice(v)));
  return out;
}

inline FieldList list_of(const std::vector<Field>& v) { return FieldList{v.data(), v.size()}; }

}  // namespace vask::http3::test
