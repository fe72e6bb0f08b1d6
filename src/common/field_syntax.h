// Byte classes of HTTP field syntax (RFC 9110 section 5.6), shared by the
// HTTP/1.1 parser and serializer and the HTTP/2 and HTTP/3 field checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/slice.h"

namespace vask {

using ByteClass = std::array<bool, 256>;

namespace detail {
constexpr ByteClass make_tchar() {
  ByteClass t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : {'!', '#', '$', '%', '&', '\'', '*', '+', '-', '.', '^', '_', '`', '|', '~'})
    t[static_cast<uint8_t>(c)] = true;
  return t;
}
constexpr ByteClass make_lower_tchar() {
  ByteClass t = make_tchar();
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = false;
  return t;
}
constexpr ByteClass make_range(int lo, int hi, bool htab, bool high) {
  ByteClass t{};
  for (int c = lo; c <= hi; ++c) t[c] = true;
  if (htab) t['\t'] = true;
  if (high)
    for (int c = 0x80; c <= 0xff; ++c) t[c] = true;
  return t;
}
}  // namespace detail

// Token characters (tchar).
inline constexpr ByteClass kTchar = detail::make_tchar();
// Token characters other than upper-case letters.
inline constexpr ByteClass kLowerTchar = detail::make_lower_tchar();
// Field-value bytes: HTAB, 0x20..0x7E, 0x80..0xFF.
inline constexpr ByteClass kFieldValueByte = detail::make_range(0x20, 0x7e, true, true);

// Length of the longest prefix of s[0, n) whose bytes are all in `cls`.
inline size_t span_of(const ByteClass& cls, const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i + 4 <= n && cls[s[i]] && cls[s[i + 1]] && cls[s[i + 2]] && cls[s[i + 3]]) i += 4;
  while (i < n && cls[s[i]]) ++i;
  return i;
}

// A non-empty run of tchar bytes.
inline bool is_token(ByteSlice s) { return !s.empty() && span_of(kTchar, s.ptr, s.len) == s.len; }

// A token without upper-case letters: the form HTTP/2 and HTTP/3 field names take.
inline bool is_lower_token(ByteSlice s) { return !s.empty() && span_of(kLowerTchar, s.ptr, s.len) == s.len; }

}  // namespace vask
