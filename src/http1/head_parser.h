// HTTP/1.1 message heads (RFC 9112 sections 2 to 5): field lines, the fields
// the engine interprets, the request line and the status line.
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "common/field.h"
#include "common/slice.h"
#include "http1/line_reader.h"

namespace vask {

// What the framing decision needs from a head's fields.
struct FramingFacts {
  uint64_t content_length = 0;
  bool has_content_length = false;
  ByteSlice content_length_text;  // value of the first Content-Length field
  bool chunked = false;           // an element "chunked" was seen in Transfer-Encoding
  bool after_chunked = false;     // a non-empty element followed a "chunked" one
  bool has_transfer_encoding = false;
};

// Every fact of one head the engine acts on.
struct HeadFacts {
  FramingFacts framing;
  uint64_t host_count = 0;
  bool expect_continue = false;
  ByteSlice upgrade;  // last Upgrade value; ptr null = none
  bool conn_close = false;
  bool conn_keep_alive = false;
  bool conn_upgrade = false;
};

// Splits one field line (without its line ending) into name and value: the
// name is a non-empty token directly followed by ":", the value has SP/HTAB
// trimmed at both ends and holds only field-value bytes. InvalidHeader for
// an empty line, obsolete line folding, whitespace before the colon, or a
// bad byte.
EngineError parse_field_line(ByteSlice line, Field* out);

// The common case of parse_field_line in one pass over unsplit input: a
// well-formed field line at the start of s[0, n) that ends in CR LF. Returns
// the offset of its CR with the field in *out, or 0 when the line is
// anything else (no CR LF in s, a byte parse_field_line refuses, a bare LF),
// which the caller takes through its general path.
inline size_t parse_crlf_field_line(const uint8_t* s, size_t n, Field* out) {
  size_t name_len = span_of_tchar(s, n);
  if (name_len == 0 || name_len == n || s[name_len] != ':') return 0;
  size_t v = name_len + 1;
  while (v < n && (s[v] == ' ' || s[v] == '\t')) ++v;
  // The value ends at its first byte that is no field-value byte: the CR
  // of this line when the line is good.
  size_t cr = v + span_of_field_value_bytes(s + v, n - v);
  if (cr + 1 >= n || s[cr] != '\r' || s[cr + 1] != '\n') return 0;
  size_t end = cr;
  while (end > v && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
  *out = Field{s, name_len, s + v, end - v};
  return cr;
}

// True when one comma-separated element of `value`, trimmed of SP and HTAB,
// equals `token` ignoring ASCII case.
bool field_has_token(ByteSlice value, ByteSlice token);

// False when interpret_field certainly ignores a field of this name: no
// field it reads has the name's length and first letter. A cheap test that
// spares most fields the call.
inline bool field_may_be_interpreted(ByteSlice name) {
  // The lower-case first letter of each length interpret_field reads.
  constexpr char kFirstByLength[18] = {0, 0, 0, 0, 'h', 0, 'e', 'u', 0, 0, 'c', 0, 0, 0, 'c', 0, 0, 't'};
  return name.len < sizeof kFirstByLength && kFirstByLength[name.len] != 0 &&
         (name.ptr[0] | 0x20) == kFirstByLength[name.len];
}

// Records what the engine interprets about one field (Host, Expect, Upgrade,
// Connection, Content-Length, Transfer-Encoding). InvalidFraming for a
// malformed Content-Length or one that differs from an earlier one.
EngineError interpret_field(const Field& f, HeadFacts* facts);

struct RequestLine {
  ByteSlice method;
  ByteSlice target;
  ByteSlice version;  // 3 bytes, "1.0" .. "1.9"
};

// Parses `method SP target SP HTTP/1.d`. InvalidLine on any fault.
EngineError parse_request_line(ByteSlice line, RequestLine* out);

struct StatusLine {
  ByteSlice version;  // 3 bytes
  ByteSlice reason;   // empty when the line is exactly 12 bytes
  uint16_t status = 0;
};

// Parses `HTTP/1.d SP ddd [SP reason]` with status 100..599. InvalidLine on
// any fault.
EngineError parse_status_line(ByteSlice line, StatusLine* out);

}  // namespace vask
