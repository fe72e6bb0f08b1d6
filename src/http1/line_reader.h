// Line reading and the byte classes shared by the HTTP/1.1 head parser and
// the chunked decoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/engine_error.h"
#include "common/field_syntax.h"
#include "common/slice.h"

namespace vask {

namespace detail {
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

// 0x21, 0x23..0x7E, 0x80..0xFF.
inline constexpr ByteClass kRequestTargetByte = detail::make_request_target();
inline constexpr ByteClass kHexDigit = detail::make_hex();

#if defined(__SSE2__)
// Bit i set when byte i of x is not a field-value byte: a control byte
// other than HTAB, or DEL.
inline int not_field_value_mask(__m128i x) {
  __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1f)), x);
  __m128i tab = _mm_cmpeq_epi8(x, _mm_set1_epi8('\t'));
  __m128i del = _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7f));
  return _mm_movemask_epi8(_mm_or_si128(_mm_andnot_si128(tab, control), del));
}
#endif

// True when every byte of s[0, n) is a field-value byte. Sixteen bytes at a
// time with SSE2 (the last block overlapping the one before), else eight
// at a time, where only a block holding a control byte or DEL goes to the
// table.
inline bool all_field_value_bytes(const uint8_t* s, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    int bad = 0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) bad |= not_field_value_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    if (i < n) bad |= not_field_value_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16)));
    return bad == 0;
  }
#endif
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

#if defined(__SSE2__)
// Bit i set when byte i of x is not a tchar. tchar bytes lie in 0x21..0x7E;
// inside that range the delimiters are taken out one by one.
inline unsigned not_tchar_mask(__m128i x) {
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  // lo <= x <= hi as unsigned bytes: (x - lo) < hi - lo + 1, compared signed
  // after moving both into the signed range.
  auto in_range = [&](uint8_t lo, uint8_t hi) {
    __m128i off = _mm_xor_si128(_mm_sub_epi8(x, _mm_set1_epi8(static_cast<char>(lo))), bias);
    return _mm_cmplt_epi8(off, _mm_set1_epi8(static_cast<char>((hi - lo + 1) ^ 0x80)));
  };
  auto equal = [&](uint8_t c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(c))); };
  __m128i delimiter = _mm_or_si128(_mm_or_si128(equal('"'), equal(',')), _mm_or_si128(equal('/'), equal('{')));
  delimiter = _mm_or_si128(delimiter, _mm_or_si128(equal('}'), in_range('(', ')')));
  delimiter = _mm_or_si128(delimiter, _mm_or_si128(in_range(':', '@'), in_range('[', ']')));
  unsigned visible = static_cast<unsigned>(_mm_movemask_epi8(in_range(0x21, 0x7e)));
  return (~visible | static_cast<unsigned>(_mm_movemask_epi8(delimiter))) & 0xffffu;
}
#endif

// span_of(kTchar, s, n), sixteen bytes at a time where SSE2 is there.
inline size_t span_of_tchar(const uint8_t* s, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    unsigned bad = not_tchar_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    if (bad != 0) return i + static_cast<size_t>(__builtin_ctz(bad));
  }
#endif
  return i + span_of(kTchar, s + i, n - i);
}

// Index of the first byte of s[0, n) that is not a field-value byte (CR
// and LF among them), or n.
inline size_t span_of_field_value_bytes(const uint8_t* s, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    int bad = not_field_value_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    if (bad != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bad)));
  }
  if (i < n && n >= 16) {
    // The last block overlaps the one before: skip the bytes seen already.
    unsigned bad = static_cast<unsigned>(not_field_value_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16))));
    bad >>= 16 - (n - i);
    return bad != 0 ? i + static_cast<size_t>(__builtin_ctz(bad)) : n;
  }
#endif
  return i + span_of(kFieldValueByte, s + i, n - i);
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
