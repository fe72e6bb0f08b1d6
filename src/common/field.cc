/*
 * Screens header field names against short compile-time lists and turns length digits into a
 * number; the functions share no state and keep nothing between calls.
 */
#include "common/field.h"

namespace vask {

bool is_trailer_field_allowed(ByteSlice name) {
  static constexpr std::string_view kRefused[] = {
      "content-length", "transfer-encoding", "trailer", "host",          "connection",
      "upgrade",        "te",                "content-encoding", "content-type", "content-range",
  };
  for (std::string_view r : kRefused)
    if (equals_ignore_case(name, r)) return false;
  return true;
}

bool is_connection_specific(ByteSlice name) {
  static constexpr std::string_view kNames[] = {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                                "upgrade"};
  for (std::string_view n : kNames)
    if (name.equals(n)) return true;
  return false;
}

bool parse_content_length(ByteSlice digits, uint64_t* out) {
  if (digits.empty()) return false;
  uint64_t n = 0;
  for (uint8_t c : digits) {
    if (c < '0' || c > '9') return false;
    // The builtins report wrap-around of 64 bits: 18446744073709551615 is accepted, while a final
    // 6 instead of 5 passes the multiply and fails at the add.
    if (__builtin_mul_overflow(n, uint64_t{10}, &n) || __builtin_add_overflow(n, uint64_t(c - '0'), &n))
      return false;
  }
  *out = n;
  return true;
}

}  // namespace vask
