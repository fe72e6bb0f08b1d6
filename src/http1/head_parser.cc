/*
 * Splits start lines and field lines into slices of the caller's line, and gathers from the fields
 * the facts that decide framing and connection reuse. A head goes through one start-line parser,
 * then each field line is parsed and its field interpreted into a HeadFacts that accumulates over
 * the whole head. Nothing is copied, so results last only as long as the bytes of the line.
 * Verdicts that need the complete head, such as the number of Host fields, are left to the caller.
 */
#include "http1/head_parser.h"

#include <cstring>

#include "http1/line_reader.h"

namespace vask {
namespace {

bool is_ows(uint8_t c) { return c == ' ' || c == '\t'; }

ByteSlice trim_ows(ByteSlice s) {
  size_t b = 0, e = s.len;
  while (b < e && is_ows(s[b])) ++b;
  while (e > b && is_ows(s[e - 1])) --e;
  return s.sub(b, e - b);
}

// Calls fn(element) for each comma-separated element of `value`, trimmed of
// SP and HTAB (empty elements included).
template <typename Fn>
void for_each_element(ByteSlice value, Fn&& fn) {
  size_t pos = 0;
  for (;;) {
    // After a trailing comma pos equals value.len, so the search is skipped and one last empty
    // element is reported: "a," gives "a" and "". An empty value likewise gives one empty element.
    const void* comma = pos < value.len ? std::memchr(value.ptr + pos, ',', value.len - pos) : nullptr;
    size_t end = comma ? size_t(static_cast<const uint8_t*>(comma) - value.ptr) : value.len;
    fn(trim_ows(value.sub(pos, end - pos)));
    if (!comma) return;
    pos = end + 1;
  }
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Case-insensitive equality with a lower-case literal: a byte of `s`
// matches a letter of `lower` in either case (setting bit 5 maps exactly
// the two spellings of a letter together) and any other byte only as it
// is. Cheaper than folding both sides byte by byte.
inline bool equals_lower(ByteSlice s, std::string_view lower) {
  if (s.len != lower.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < s.len; ++i) {
    uint8_t l = static_cast<uint8_t>(lower[i]);
    // The subtraction wraps for bytes below 'a', so only letters get the fold. Folding '-' (0x2d)
    // too would let a carriage return (0x0d) match it.
    uint8_t fold = static_cast<uint8_t>(static_cast<uint8_t>(l - 'a') < 26 ? 0x20 : 0);
    diff |= static_cast<uint8_t>(s.ptr[i] | fold) ^ l;
  }
  return diff == 0;
}


}  // namespace

// For "Host:  a " name_len is 4, v stops at 7 and end at 8, which leaves the value "a". A blank
// value is accepted with length 0. *out is written only on success.
EngineError parse_field_line(ByteSlice line, Field* out) {
  // A leading blank would mark a continuation of the previous field, which is refused rather than
  // joined.
  if (line.len == 0 || is_ows(line[0])) return EngineError::InvalidHeader;
  size_t name_len = span_of(kTchar, line.ptr, line.len);
  // The colon must follow the name directly, so "Host : a" is an error.
  if (name_len == 0 || name_len == line.len || line[name_len] != ':') return EngineError::InvalidHeader;
  size_t v = name_len + 1;
  while (v < line.len && is_ows(line[v])) ++v;
  size_t rest = line.len - v;
  if (!all_field_value_bytes(line.ptr + v, rest)) return EngineError::InvalidHeader;
  size_t end = line.len;
  while (end > v && is_ows(line[end - 1])) --end;
  *out = Field{line.ptr, name_len, line.ptr + v, end - v};
  return EngineError::Ok;
}

bool field_has_token(ByteSlice value, ByteSlice token) {
  bool found = false;
  // The walk cannot stop early, so found merely spares the remaining comparisons.
  for_each_element(value, [&](ByteSlice el) {
    if (!found && equals_ignore_case(el, token)) found = true;
  });
  return found;
}

// Switching on the name length first means most fields cost no comparison at all. Call it once per
// field with the same facts, since repeated fields add to what earlier ones set.
EngineError interpret_field(const Field& f, HeadFacts* facts) {
  ByteSlice name = f.name_slice();
  ByteSlice value = f.value_slice();
  switch (name.len) {
    case 4:
      if (equals_lower(name, "host")) facts->host_count += 1;
      break;
    case 6:
      if (equals_lower(name, "expect") && field_has_token(value, ByteSlice("100-continue")))
        facts->expect_continue = true;
      break;
    case 7:
      // The last Upgrade field wins, and finish_request uses it only if Connection lists
      // "upgrade".
      if (equals_lower(name, "upgrade")) facts->upgrade = value;
      break;
    case 10:
      if (equals_lower(name, "connection")) {
        for_each_element(value, [&](ByteSlice el) {
          if (equals_lower(el, "close")) facts->conn_close = true;
          else if (equals_lower(el, "keep-alive")) facts->conn_keep_alive = true;
          else if (equals_lower(el, "upgrade")) facts->conn_upgrade = true;
        });
      }
      break;
    case 14:
      if (equals_lower(name, "content-length")) {
        FramingFacts& fr = facts->framing;
        uint64_t n = 0;
        if (!parse_content_length(trim_ows(value), &n)) return EngineError::InvalidFraming;
        if (!fr.has_content_length) {
          fr.has_content_length = true;
          fr.content_length = n;
          fr.content_length_text = value;
        } else if (!value.equals(fr.content_length_text)) {
          return EngineError::InvalidFraming;
        }
      }
      break;
    case 17:
      if (equals_lower(name, "transfer-encoding")) {
        FramingFacts& fr = facts->framing;
        fr.has_transfer_encoding = true;
        for_each_element(value, [&](ByteSlice el) {
          if (el.len == 0) return;
          // Tested before chunked is set, so that the first "chunked" does not count as following
          // itself. "gzip, chunked" leaves after_chunked false, while "chunked, gzip" or a second
          // "chunked", even in a later field, sets it.
          if (fr.chunked) fr.after_chunked = true;
          if (equals_lower(el, "chunked")) fr.chunked = true;
        });
      }
      break;
    default:
      break;
  }
  return EngineError::Ok;
}

// For "GET /a HTTP/1.1" m is 3, t0 is 4, t is 2 and t1 is 6, leaving the 8 version bytes from 7
// on. Any minor digit passes, and the stored version is "1.1" without the prefix; finish_request
// relies on its three bytes.
EngineError parse_request_line(ByteSlice line, RequestLine* out) {
  if (line.len == 0) return EngineError::InvalidLine;
  size_t m = span_of(kTchar, line.ptr, line.len);
  if (m == 0 || m >= line.len || line[m] != ' ') return EngineError::InvalidLine;
  size_t t0 = m + 1;
  size_t t = span_of(kRequestTargetByte, line.ptr + t0, line.len - t0);
  size_t t1 = t0 + t;
  if (t == 0 || t1 >= line.len || line[t1] != ' ') return EngineError::InvalidLine;
  ByteSlice ver = line.from(t1 + 1);
  if (ver.len != 8 || std::memcmp(ver.ptr, "HTTP/1.", 7) != 0 || !is_digit(ver[7])) return EngineError::InvalidLine;
  out->method = line.sub(0, m);
  out->target = line.sub(t0, t);
  out->version = ver.from(5);
  return EngineError::Ok;
}

EngineError parse_status_line(ByteSlice line, StatusLine* out) {
  // Twelve bytes is the shortest form, "HTTP/1.1 200", and the length test comes first because the
  // checks below read up to index 11.
  if (line.len < 12 || std::memcmp(line.ptr, "HTTP/1.", 7) != 0 || !is_digit(line[7]) || line[8] != ' ')
    return EngineError::InvalidLine;
  if (!is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11])) return EngineError::InvalidLine;
  unsigned status = unsigned(line[9] - '0') * 100 + unsigned(line[10] - '0') * 10 + unsigned(line[11] - '0');
  if (status < 100 || status > 599) return EngineError::InvalidLine;
  ByteSlice reason;
  if (line.len > 12) {
    if (line[12] != ' ') return EngineError::InvalidLine;
    reason = line.from(13);
    // Tab and bytes from 0x80 up are allowed, other control bytes are not.
    for (uint8_t c : reason)
      if (!(c == '\t' || (c >= 0x20 && c != 0x7f))) return EngineError::InvalidLine;
  } else {
    // Without a reason the slice is empty but still points at the end of the line.
    reason = ByteSlice(line.ptr + 12, 0);
  }
  out->version = line.sub(5, 3);
  out->reason = reason;
  out->status = uint16_t(status);
  return EngineError::Ok;
}

}  // namespace vask
