/*
 * Turns QPACK field sections into request heads, response heads or trailers and rejects malformed
 * messages. Each decoder first runs the shared decode step, then walks the fields in order, and
 * the head decoders finish with checks that need the whole section. There are two failure
 * channels: decoding and memory failures are the return value, while a malformed message returns
 * Ok with kMessageError in *stream_error, so a caller must look at both before using the output.
 */
#include "http3/h3_field_validation.h"

#include "common/field_syntax.h"
#include "http3/h3_frame.h"

namespace vask::http3 {
namespace {

constexpr uint64_t kMessageError = h3_error::kMessageError;

// Connection-specific fields may not appear in a head; "te: trailers" may.
bool is_connection_specific(const Field& f) {
  if (vask::is_connection_specific(f.name_slice())) return true;
  return f.name_slice().equals("te") && !f.value_slice().equals("trailers");
}

bool is_pseudo(const Field& f) { return f.name_len > 0 && f.name[0] == ':'; }

// The common first step: decode, mapping undecodable sections to H3Error.
EngineError decode_section(QpackDecoder& d, ByteSlice section, FieldList* fields) {
  EngineError e = qpack_decode_field_section(d, section, fields);
  // Blocked is passed on unchanged because it is no fault of the section: it refers to table
  // entries that have not arrived yet, and it can be decoded once they have.
  if (e == EngineError::Ok || e == EngineError::Blocked || e == EngineError::OutOfMemory) return e;
  return EngineError::H3Error;
}

// Checks a regular field of a head and tracks its content-length; false is a
// malformed message.
bool check_regular_head_field(const Field& f, uint64_t* content_length, bool* has_content_length) {
  if (!is_h3_field_name(f.name_slice()) || !is_h3_received_value(f.value_slice())) return false;
  if (is_connection_specific(f)) return false;
  if (f.name_slice().equals("content-length")) {
    uint64_t n;
    if (!parse_content_length(f.value_slice(), &n)) return false;
    // Repeated fields are compared as parsed numbers: 5 followed by 5 is accepted, 5 followed by 6
    // is malformed.
    if (*has_content_length && *content_length != n) return false;
    *content_length = n;
    *has_content_length = true;
  }
  return true;
}

bool has_byte(ByteSlice s, uint8_t b) {
  for (uint8_t c : s)
    if (c == b) return true;
  return false;
}

// "http" or "https", in any case (RFC 3986 3.1).
bool is_http_scheme(ByteSlice s) {
  static constexpr char kHttps[] = "https";
  // One pattern serves both schemes: four bytes are compared with its first four letters, five
  // with all of it.
  if (s.len != 4 && s.len != 5) return false;
  for (size_t i = 0; i < s.len; ++i)
    if ((s[i] | 0x20) != kHttps[i]) return false;
  return true;
}

bool has_sp_or_htab(ByteSlice s) {
  for (uint8_t c : s)
    if (c == ' ' || c == '\t') return true;
  return false;
}

const ByteSlice kHostName("host");

}  // namespace

bool is_h3_field_name(ByteSlice name) {
  if (!is_token(name)) return false;
  // A token may contain upper-case letters, but HTTP/3 requires field names in lower case.
  for (uint8_t c : name)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

bool is_h3_received_value(ByteSlice value) {
  // A tab is accepted here but not at either end, which the last line checks. Bytes from 0x80 up
  // pass.
  for (uint8_t c : value)
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  if (value.empty()) return true;
  auto ws = [](uint8_t c) { return c == ' ' || c == '\t'; };
  return !ws(value[0]) && !ws(value[value.len - 1]);
}

// Stricter than is_h3_received_value: a tab is refused anywhere in the value, so only spaces are
// left to test at the ends.
EngineError check_h3_field_value(ByteSlice value) {
  for (uint8_t c : value)
    if (c < 0x20 || c == 0x7f) return EngineError::H3Error;
  if (!value.empty() && (value[0] == ' ' || value[value.len - 1] == ' ')) return EngineError::H3Error;
  return EngineError::Ok;
}

EngineError decode_request_section(QpackDecoder& d, ByteSlice section, H3RequestHead* out, uint64_t* stream_error) {
  *stream_error = 0;
  FieldList fields;
  EngineError e = decode_section(d, section, &fields);
  if (!ok(e)) return e;

  out->headers.clear();
  out->content_length = 0;
  out->has_content_length = false;
  out->is_head = false;
  const Field* method = nullptr;
  const Field* path = nullptr;
  const Field* authority = nullptr;
  const Field* scheme = nullptr;
  const Field* host = nullptr;
  bool regular_seen = false;
  // Drops the headers collected so far. Other members of out, such as content_length, may still
  // hold values from the rejected head.
  auto fail = [&] {
    out->headers.clear();
    *stream_error = kMessageError;
    return EngineError::Ok;
  };

  if (fields.empty()) return fail();
  // At most every field plus the host entry is stored, so the pushes below stay within this
  // capacity.
  e = out->headers.reserve(fields.count + 1);
  if (!ok(e)) return e;
  // Room for the leading host entry, filled in at the end.
  out->headers.push_back(Field{});
  for (const Field& f : fields) {
    if (f.name_len == 0) return fail();
    if (is_pseudo(f)) {
      // Pseudo-header fields must all come before the first regular field.
      if (regular_seen || !is_h3_received_value(f.value_slice())) return fail();
      const Field** slot = f.name_slice().equals(":method")      ? &method
                           : f.name_slice().equals(":path")      ? &path
                           : f.name_slice().equals(":authority") ? &authority
                           : f.name_slice().equals(":scheme")    ? &scheme
                                                                 : nullptr;
      // A null slot is an unknown pseudo-header field; a filled one means the field is repeated.
      if (!slot || *slot) return fail();
      *slot = &f;
      continue;
    }
    regular_seen = true;
    if (!check_regular_head_field(f, &out->content_length, &out->has_content_length)) return fail();
    if (f.name_slice().equals("host")) {
      // Equal repeats of host collapse into one. The field is held back from the list because it
      // goes into the reserved first entry.
      if (host && !host->value_slice().equals(f.value_slice())) return fail();
      if (!host) host = &f;
      continue;
    }
    out->headers.push_back(f);
  }

  if (!method || !is_token(method->value_slice())) return fail();
  if (authority && (authority->value_len == 0 || has_sp_or_htab(authority->value_slice()))) return fail();
  if (host && host->value_len == 0) return fail();
  bool connect = method->value_slice().equals("CONNECT");
  // CONNECT names only an authority, so a path or scheme makes it malformed; other methods need
  // both, and neither may be empty.
  if (connect) {
    if (path || scheme || !authority) return fail();
  } else if (!path || !scheme || path->value_len == 0 || scheme->value_len == 0) {
    return fail();
  }
  // RFC 9114 4.3.1: http and https have a mandatory authority, which carries
  // no userinfo; CONNECT's is a bare host and port (4.4).
  const bool http_like = connect || is_http_scheme(scheme->value_slice());
  if (http_like && !authority && !host) return fail();
  if (http_like && authority && has_byte(authority->value_slice(), '@')) return fail();
  if (authority && host && !authority->value_slice().equals(host->value_slice())) return fail();

  out->is_head = method->value_slice().equals("HEAD");
  // When both are present they are equal by now, so the choice matters only when one is missing.
  // With neither, which only a scheme other than http or https allows, the reserved entry is
  // removed.
  const Field* host_source = authority ? authority : host;
  if (host_source) {
    out->headers[0] = Field::of(kHostName, host_source->value_slice());
  } else {
    out->headers.erase(0);
  }
  out->method = method->value_slice();
  out->target = connect ? authority->value_slice() : path->value_slice();
  ByteSlice t = out->target;
  size_t q = 0;
  while (q < t.len && t[q] != '?') ++q;
  // The first '?' splits the target: "/a?b=1" gives q = 2, path "/a" and query "b=1". Without one,
  // the path is the whole target and the query is an empty slice at its end.
  out->path = t.sub(0, q);
  out->query = q < t.len ? t.from(q + 1) : ByteSlice(t.ptr + t.len, 0);
  return EngineError::Ok;
}

EngineError decode_response_section(QpackDecoder& d, ByteSlice section, H3ResponseHead* out,
                                    uint64_t* stream_error) {
  *stream_error = 0;
  FieldList fields;
  EngineError e = decode_section(d, section, &fields);
  if (!ok(e)) return e;

  out->headers.clear();
  out->status = 0;
  out->content_length = 0;
  out->has_content_length = false;
  auto fail = [&] {
    out->headers.clear();
    *stream_error = kMessageError;
    return EngineError::Ok;
  };

  if (fields.empty()) return fail();
  e = out->headers.reserve(fields.count);
  if (!ok(e)) return e;
  bool status_seen = false, regular_seen = false;
  for (const Field& f : fields) {
    if (f.name_len == 0) return fail();
    if (is_pseudo(f)) {
      // The only pseudo-header field accepted is a single :status ahead of the regular fields.
      if (regular_seen || status_seen || !f.name_slice().equals(":status")) return fail();
      ByteSlice v = f.value_slice();
      // Exactly three digits are required, so "204" builds up as 2, 20, 204 and "0204" is refused.
      if (v.len != 3) return fail();
      unsigned status = 0;
      for (uint8_t c : v) {
        if (c < '0' || c > '9') return fail();
        status = status * 10 + unsigned(c - '0');
      }
      // 101 is refused within the valid range because HTTP/3 has no protocol upgrade.
      if (status < 100 || status > 599 || status == 101) return fail();
      out->status = uint16_t(status);
      status_seen = true;
      continue;
    }
    regular_seen = true;
    if (!check_regular_head_field(f, &out->content_length, &out->has_content_length)) return fail();
    out->headers.push_back(f);
  }
  if (!status_seen) return fail();
  // Responses with a 1xx or 204 status have no content and may not announce a length.
  if (out->has_content_length && (out->status < 200 || out->status == 204)) return fail();
  return EngineError::Ok;
}

EngineError decode_trailer_section(QpackDecoder& d, ByteSlice section, bool stream_has_trailers, FieldList* out,
                                   uint64_t* stream_error) {
  *stream_error = 0;
  FieldList fields;
  EngineError e = decode_section(d, section, &fields);
  if (!ok(e)) return e;
  for (const Field& f : fields) {
    if (f.name_len == 0 || is_pseudo(f) || !is_h3_field_name(f.name_slice()) ||
        !is_h3_received_value(f.value_slice()) || vask::is_connection_specific(f.name_slice()) ||
        !is_trailer_field_allowed(f.name_slice())) {
      *stream_error = kMessageError;
      return EngineError::Ok;
    }
  }
  // Tested after decoding and field checks, so a QPACK failure is returned even for a repeated
  // trailer section. out is written only when everything has passed.
  if (stream_has_trailers) {
    *stream_error = kMessageError;
    return EngineError::Ok;
  }
  *out = fields;
  return EngineError::Ok;
}

}  // namespace vask::http3
