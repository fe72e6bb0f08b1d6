/*
 * Builds outgoing HTTP/1.1 bytes in the writer's `out` buffer and tracks what body the current
 * message may still carry. A request or response head is validated, measured, written in one
 * reservation, and only then changes the send state. Body writes are judged by that state, and
 * ending the message returns it to idle, which the next request, interim or response head
 * requires. Since checks and allocation come before any state change, a refused call can be
 * repeated.
 */
#include "http1/serializer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "common/checked.h"
#include "common/invariant.h"
#include "http1/head_parser.h"
#include "http1/line_reader.h"
#include "http1/reason_phrase.h"

namespace vask {
namespace {

constexpr std::string_view kCrlf = "\r\n";

bool all_in(const ByteClass& cls, ByteSlice s) { return span_of(cls, s.ptr, s.len) == s.len; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// A value of blanks alone moves b up to e, which gives an empty slice.
ByteSlice trim_ows(ByteSlice s) {
  size_t b = 0, e = s.len;
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.sub(b, e - b);
}

// "1.d": the only versions this writer speaks.
bool is_http1_version(ByteSlice v) { return v.len == 3 && v[0] == '1' && v[1] == '.' && is_digit(v[2]); }

bool is_transfer_encoding(ByteSlice name) { return equals_ignore_case(name, "transfer-encoding"); }
bool is_content_length(ByteSlice name) { return equals_ignore_case(name, "content-length"); }

// Records presence only and checks no value, so the response head can use it before the fields are
// validated.
struct FramingFields {
  bool has_te = false;
  bool has_cl = false;
};

FramingFields scan_framing(FieldList fields) {
  FramingFields f;
  for (const Field& x : fields) {
    if (is_transfer_encoding(x.name_slice())) f.has_te = true;
    else if (is_content_length(x.name_slice())) f.has_cl = true;
  }
  return f;
}

// Adds the bytes of the field lines (without the blank line) to *total.
bool add_field_lines_size(FieldList fields, bool drop_te, size_t* total) {
  for (const Field& f : fields) {
    // This skip must match the one in put_fields, or the measured size and the bytes written would
    // differ.
    if (drop_te && is_transfer_encoding(f.name_slice())) continue;
    size_t line;
    // The 4 covers ": " and CRLF, so name "Host" with value "a" takes 4 + 1 + 4 = 9 bytes. Each
    // sum is checked because a wrapped total would reserve too little for the Emitter, which tests
    // no bounds.
    if (!checked_add(f.name_len, f.value_len, &line) || !checked_add(line, 4, &line) ||
        !checked_add(*total, line, total))
      return false;
  }
  return true;
}

// Writes into space reserved beforehand; it never grows anything.
struct Emitter {
  uint8_t* p;

  void put(ByteSlice s) {
    // memcpy requires valid pointers even for zero bytes, and an empty slice may hold a null one.
    if (s.len) std::memcpy(p, s.ptr, s.len);
    p += s.len;
  }
  void put(std::string_view s) { put(ByteSlice(s)); }
  void put_byte(uint8_t b) { *p++ = b; }
  void put_fields(FieldList fields, bool drop_te) {
    for (const Field& f : fields) {
      if (drop_te && is_transfer_encoding(f.name_slice())) continue;
      put(f.name_slice());
      put(": ");
      put(f.value_slice());
      put(kCrlf);
    }
  }
};

// Appends a head made of a start line, `fields` (without their
// Transfer-Encoding lines when `drop_te`), `extra` and the blank line in one
// reservation, so it lands whole or not at all. `start` holds the pieces of
// the start line, without its CRLF.
EngineError append_head(ByteBuffer& out, const ByteSlice* start, size_t start_count, FieldList fields,
                        FieldList extra, bool drop_te = false) {
  size_t total = 4;  // CRLF after the start line and the blank line
  for (size_t i = 0; i < start_count; ++i)
    if (!checked_add(total, start[i].len, &total)) return EngineError::OutOfMemory;
  if (!add_field_lines_size(fields, drop_te, &total) || !add_field_lines_size(extra, false, &total))
    return EngineError::OutOfMemory;
  // The size before growth, kept so that the closing invariant can confirm that measuring and
  // writing agree to the byte.
  size_t before = out.size();
  uint8_t* p = out.grow_uninit(total);
  if (!p) return EngineError::OutOfMemory;
  Emitter em{p};
  for (size_t i = 0; i < start_count; ++i) em.put(start[i]);
  em.put(kCrlf);
  em.put_fields(fields, drop_te);
  em.put_fields(extra, false);
  em.put(kCrlf);
  VASK_INVARIANT(size_t(em.p - out.data()) == before + total);
  return EngineError::Ok;
}

EngineError check_reason(ByteSlice reason) {
  for (uint8_t c : reason)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return EngineError::InvalidField;
  return EngineError::Ok;
}

// The status head after every check but the fields' own.
EngineError emit_status_head(H1Writer& w, ByteSlice version, long status, ByteSlice reason, FieldList fields,
                             FieldList extra, bool drop_te = false) {
  // For 404 this gives 404 / 100 = 4, 404 / 10 % 10 = 0 and 404 % 10 = 4. Both callers run
  // check_status_head first, so three digits are enough.
  uint8_t digits[3] = {uint8_t('0' + status / 100), uint8_t('0' + status / 10 % 10), uint8_t('0' + status % 10)};
  const ByteSlice start[] = {ByteSlice("HTTP/", 5), version, ByteSlice(" ", 1), ByteSlice(digits, 3),
                             ByteSlice(" ", 1), reason};
  return append_head(w.out, start, sizeof start / sizeof start[0], fields, extra, drop_te);
}

EngineError check_status_head(ByteSlice version, long status, ByteSlice reason) {
  if (status < 100 || status > 599) return EngineError::InvalidField;
  if (!is_http1_version(version)) return EngineError::InvalidField;
  return check_reason(reason);
}

// Sets all three send fields together, so no length or trailer flag of an earlier message carries
// over into this one.
void enter(H1Writer& w, SendFraming f) {
  w.state = f.state;
  w.body_remaining = f.state == H1SendState::ContentLength ? f.length : 0;
  w.drop_trailers = false;
}

}  // namespace

H1Writer* create_h1_writer() {
  void* p = std::malloc(sizeof(H1Writer));
  if (!p) return nullptr;
  // The constructor runs in malloc memory, so the writer must be released through free_h1_writer,
  // which pairs the destructor with free; a plain delete would not match.
  return new (p) H1Writer();
}

void free_h1_writer(H1Writer* w) {
  if (!w) return;
  w->~H1Writer();
  std::free(w);
}

EngineError validate_outgoing_fields(FieldList fields) {
  bool seen_te = false, seen_cl = false;
  for (const Field& f : fields) {
    ByteSlice name = f.name_slice();
    ByteSlice value = f.value_slice();
    // CR and LF are not field-value bytes, so a value cannot end its own line and start another
    // field.
    if (!is_token(name) || !all_in(kFieldValueByte, value)) return EngineError::InvalidField;
    if (is_transfer_encoding(name)) {
      // A list such as "gzip, chunked" is refused too: the body writer produces chunks and applies
      // no other coding.
      if (seen_te || !equals_ignore_case(trim_ows(value), "chunked")) return EngineError::InvalidField;
      seen_te = true;
    } else if (is_content_length(name)) {
      uint64_t n;
      if (seen_cl || !parse_content_length(trim_ows(value), &n)) return EngineError::InvalidField;
      seen_cl = true;
    }
  }
  // Tested after the loop, so the order in which the two fields appear does not matter.
  if (seen_te && seen_cl) return EngineError::InvalidField;
  return EngineError::Ok;
}

SendFraming send_framing_from_fields(FieldList fields) {
  SendFraming r;
  bool have_length = false;
  for (const Field& f : fields) {
    if (is_transfer_encoding(f.name_slice())) {
      r.state = H1SendState::Chunked;
      r.length = 0;
      return r;
    }
    if (!have_length && is_content_length(f.name_slice())) {
      uint64_t n = 0;
      // Relies on validate_outgoing_fields having accepted this value. A length of 0 is treated
      // like no length at all and ends as NoBody.
      parse_content_length(trim_ows(f.value_slice()), &n);
      have_length = true;
      r.length = n;
    }
  }
  r.state = r.length > 0 ? H1SendState::ContentLength : H1SendState::NoBody;
  return r;
}

EngineError write_request_head(H1Writer& w, ByteSlice method, ByteSlice target, ByteSlice version,
                               FieldList fields) {
  if (w.state != H1SendState::Idle) return EngineError::MessageNotEnded;
  if (!is_token(method)) return EngineError::InvalidField;
  if (target.empty() || !all_in(kRequestTargetByte, target)) return EngineError::InvalidField;
  // Five bytes are compared, so shorter versions skip the prefix test. "HTTP/1.1" becomes "1.1";
  // "HTTP/" alone becomes empty and fails the next check.
  if (version.len > 4) {
    if (std::memcmp(version.ptr, "HTTP/", 5) != 0) return EngineError::InvalidField;
    version = version.from(5);
  }
  if (!is_http1_version(version)) return EngineError::InvalidField;
  EngineError err = validate_outgoing_fields(fields);
  if (!ok(err)) return err;
  // HTTP/1.0 has no chunked coding; a receiver takes such framing as faulty.
  if (version.equals("1.0") && scan_framing(fields).has_te) return EngineError::InvalidField;
  const ByteSlice start[] = {method, ByteSlice(" ", 1), target, ByteSlice(" HTTP/", 6), version};
  err = append_head(w.out, start, sizeof start / sizeof start[0], fields, FieldList{});
  if (!ok(err)) return err;
  // Entered only once the head is in `out`; after a failed append the writer is still idle.
  enter(w, send_framing_from_fields(fields));
  return EngineError::Ok;
}

EngineError write_status_head(H1Writer& w, ByteSlice version, long status, ByteSlice reason, FieldList fields) {
  EngineError err = check_status_head(version, status, reason);
  if (!ok(err)) return err;
  err = validate_outgoing_fields(fields);
  if (!ok(err)) return err;
  // There is no call to enter here, which is what lets write_informational_head leave the writer
  // idle.
  return emit_status_head(w, version, status, reason, fields, FieldList{});
}

EngineError write_informational_head(H1Writer& w, long status, FieldList fields) {
  if (w.state != H1SendState::Idle) return EngineError::MessageNotEnded;
  if (status < 100 || status > 199 || status == 101) return EngineError::InvalidField;
  FramingFields ff = scan_framing(fields);
  if (ff.has_te || ff.has_cl) return EngineError::InvalidField;
  return write_status_head(w, ByteSlice("1.1", 3), status, reason_phrase(status), fields);
}

EngineError write_response_head(H1Writer& w, long status, FieldList fields, const ResponseContext& ctx) {
  if (w.state != H1SendState::Idle) return EngineError::MessageNotEnded;
  // A 2xx answer to CONNECT turns the connection into a tunnel, so no message body follows its
  // head.
  bool connect_ok = equals_ignore_case(ctx.request_method, "CONNECT") && status >= 200 && status <= 299;
  bool is_head = equals_ignore_case(ctx.request_method, "HEAD");
  // 101 is left out because it is the final HTTP/1.1 response before the protocol switch. Below,
  // it may carry Content-Length but not Transfer-Encoding.
  bool interim = status >= 100 && status <= 199 && status != 101;
  FramingFields ff = scan_framing(fields);
  if (ff.has_te && ((status >= 100 && status <= 199) || status == 204 || connect_ok)) return EngineError::InvalidField;
  if (ff.has_cl && interim) return EngineError::InvalidField;

  ByteSlice version("1.1", 3);
  // An out-of-range status yields "Unknown" here, so the lookup may precede the check that refuses
  // such a status.
  ByteSlice reason = reason_phrase(status);
  EngineError err = check_status_head(version, status, reason);
  if (!ok(err)) return err;
  err = validate_outgoing_fields(fields);
  if (!ok(err)) return err;

  // A HEAD or 304 answer may carry framing fields describing a body that is not sent, so this
  // flag, not the fields, decides the state entered below.
  bool bodyless = status < 200 || status == 204 || status == 304 || is_head || connect_ok;
  // An HTTP/1.0 recipient knows no chunked coding and would read its framing
  // as body (RFC 9112 6.1): such a response loses its Transfer-Encoding, and
  // a body without a Content-Length is delimited by closing the connection.
  bool until_close = ctx.request_http10 && !bodyless && !ff.has_cl;
  bool close = ctx.append_close || until_close;
  // Room for both possible additions. They are copied into `out` during this call, so a local
  // array lives long enough.
  Field extra[2];
  size_t extra_count = 0;
  if (close && !connection_has_token(fields, ByteSlice("close")))
    extra[extra_count++] = Field::of(ByteSlice("Connection"), ByteSlice("close"));
  if (!bodyless && !until_close && !ff.has_te && !ff.has_cl)
    extra[extra_count++] = Field::of(ByteSlice("Content-Length"), ByteSlice("0"));
  // The HTTP/1.0 flag serves as drop_te, so bodyless answers lose their Transfer-Encoding lines as
  // well. ff was taken from the caller's full list and still knows about them afterwards.
  err = emit_status_head(w, version, status, reason, fields, FieldList{extra, extra_count}, ctx.request_http10);
  if (!ok(err)) return err;
  if (until_close) {
    enter(w, SendFraming{H1SendState::UntilClose, 0});
    // The caller asked for chunked coding: its trailers have no place in a
    // close-delimited body and are discarded, as RFC 9110 6.5.1 allows.
    w.drop_trailers = ff.has_te;
  } else {
    // A default SendFraming means NoBody. The fields are read without `extra`, which is enough,
    // since an added Content-Length of 0 means NoBody too.
    enter(w, bodyless ? SendFraming{} : send_framing_from_fields(fields));
  }
  return EngineError::Ok;
}

EngineError write_body_data(H1Writer& w, ByteSlice data) {
  switch (w.state) {
    case H1SendState::ContentLength: {
      // An oversized piece is refused whole: with 5 bytes remaining, a piece of 6 writes nothing
      // rather than its first 5.
      if (data.len > w.body_remaining) return EngineError::BodyTooLong;
      EngineError err = w.out.append(data);
      if (!ok(err)) return err;
      // Lowered only after the append succeeded, so the same piece can be offered again after a
      // failure.
      w.body_remaining -= data.len;
      return EngineError::Ok;
    }
    case H1SendState::UntilClose:
      return w.out.append(data);
    case H1SendState::Chunked: {
      // A chunk of size 0 marks the end of a chunked body, so empty data must not produce one.
      if (data.empty()) return EngineError::Ok;
      // Sixteen digits hold any 64-bit length. The lowest digit is stored first: 26 gives 'a' then
      // '1', and emitting backwards yields "1a".
      uint8_t hex[16];
      size_t hex_len = 0;
      for (size_t n = data.len; n; n >>= 4) hex[hex_len++] = "0123456789abcdef"[n & 0xf];
      size_t total;
      // The 4 is the two CRLFs, so 26 bytes of data take 26 + 2 + 4 = 32.
      if (!checked_add(data.len, hex_len + 4, &total)) return EngineError::OutOfMemory;
      uint8_t* p = w.out.grow_uninit(total);
      if (!p) return EngineError::OutOfMemory;
      Emitter em{p};
      while (hex_len) em.put_byte(hex[--hex_len]);
      em.put(kCrlf);
      em.put(data);
      em.put(kCrlf);
      return EngineError::Ok;
    }
    case H1SendState::Idle:
    case H1SendState::NoBody:
      break;
  }
  return EngineError::NoBodyAllowed;
}

EngineError write_end_of_message(H1Writer& w, FieldList trailers) {
  switch (w.state) {
    case H1SendState::Idle:
      return EngineError::NoMessageInProgress;
    case H1SendState::ContentLength:
      // Once the declared length is used up, the trailer rule is the same as for NoBody, hence the
      // fall through.
      if (w.body_remaining > 0) return EngineError::BodyTooShort;
      [[fallthrough]];
    case H1SendState::NoBody:
      if (!trailers.empty()) return EngineError::TrailersNotAllowed;
      break;
    case H1SendState::UntilClose:
      if (!trailers.empty() && !w.drop_trailers) return EngineError::TrailersNotAllowed;
      break;
    case H1SendState::Chunked: {
      EngineError err = validate_outgoing_fields(trailers);
      if (!ok(err)) return err;
      // Names are tested before anything is appended, so a refused trailer leaves the last chunk
      // unwritten and the message open.
      for (const Field& f : trailers)
        if (!is_trailer_field_allowed(f.name_slice())) return EngineError::InvalidField;
      // Without trailers this comes to "0" and two CRLFs, the five bytes that close a chunked
      // body.
      const ByteSlice last_chunk[] = {ByteSlice("0", 1)};
      // The last chunk and its trailer section have the shape of a head.
      err = append_head(w.out, last_chunk, 1, trailers, FieldList{});
      if (!ok(err)) return err;
      break;
    }
  }
  // Reached only when a case above accepted the end; refusals return earlier and keep the state,
  // so the caller can still correct the message.
  w.state = H1SendState::Idle;
  w.body_remaining = 0;
  w.drop_trailers = false;
  return EngineError::Ok;
}

bool connection_has_token(FieldList fields, ByteSlice token) {
  // Goes on past a Connection field without the token, since the options may be spread over
  // several field lines.
  for (const Field& f : fields)
    if (equals_ignore_case(f.name_slice(), "connection") && field_has_token(f.value_slice(), token)) return true;
  return false;
}

bool request_forces_close(ByteSlice version, FieldList fields) {
  // Tested first so that "close" wins when both tokens are present. HTTP/1.0 closes by default and
  // stays open only on request, while 1.1 does the reverse.
  if (connection_has_token(fields, ByteSlice("close"))) return true;
  if (version.equals("1.0")) return !connection_has_token(fields, ByteSlice("keep-alive"));
  return false;
}

}  // namespace vask
