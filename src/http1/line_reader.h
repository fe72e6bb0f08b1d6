// Line reading and the byte classes shared by the HTTP/1.1 head parser and
// the chunked decoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/engine_error.h"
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
constexpr ByteClass make_range(int lo, int hi, bool htab, bool high) {
  ByteClass t{};
  for (int c = lo; c <= hi; ++c) t[c] = true;
  if (htab) t['\t'] = true;
  if (high)
    for (int c = 0x80; c <= 0xff; ++c) t[c] = true;
  return t;
}
constexpr ByteClass make_request_target() {
  ByteClass t = make_range(0x21, 0x7e, false, true);
  t['"'] = false;
  return t;
}
constexpr ByteClass make_hex() {
  ByteClass t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'f'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'F'; ++c) t[c] = true;
  return t;
}
}  // namespace detail

// RFC 9110 token characters.
inline constexpr ByteClass kTchar = detail::make_tchar();
// HTAB, 0x20..0x7E, 0x80..0xFF.
inline constexpr ByteClass kFieldValueByte = detail::make_range(0x20, 0x7e, true, true);
// 0x21, 0x23..0x7E, 0x80..0xFF.
inline constexpr ByteClass kRequestTargetByte = detail::make_request_target();
inline constexpr ByteClass kHexDigit = detail::make_hex();

// Length of the longest prefix of s[0, n) whose bytes are all in `cls`.
inline size_t span_of(const ByteClass& cls, const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i + 4 <= n && cls[s[i]] && cls[s[i + 1]] && cls[s[i + 2]] && cls[s[i + 3]]) i += 4;
  while (i < n && cls[s[i]]) ++i;
  return i;
}

// True when every byte of s[0, n) is a field-value byte. Checks eight bytes
// at a time; only a block holding a control byte or DEL goes to the table.
inline bool all_field_value_bytes(const uint8_t* s, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, s + i, 8);
    uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;
    uint64_t y = x ^ (kOnes * 0x7f);
    uint64_t del = (y - kOnes) & ~y & kHighs;
    if ((below_space | del) && span_of(kFieldValueByte, s + i, 8) != 8) return false;
  }
  return span_of(kFieldValueByte, s + i, n - i) == n - i;
}

// Invariant: pos <= len.
struct LineCursor {
  const uint8_t* ptr = nullptr;
  uint64_t len = 0;
  uint64_t pos = 0;

  uint64_t left() const { return len - pos; }
};

enum class LineStatus : uint8_t { Line, NoLine, Error };

struct LineResult {
  LineStatus status = LineStatus::NoLine;
  ByteSlice line;  // without CR LF (or LF)
  EngineError error = EngineError::Ok;
};

// Reads one line ending in CR LF (or a bare LF when not strict) and moves the
// cursor past it. The limit counts a CR before the LF, so a CRLF line holds
// at most limit - 1 bytes. Errors: MessageTooLong when the line (or, without
// an LF, the bytes left) exceeds `limit`; BareLf in strict mode. No complete
// line leaves the cursor unchanged.
LineResult read_crlf_line(LineCursor& cursor, uint64_t limit, bool strict);

}  // namespace vask
