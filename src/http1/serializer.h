// HTTP/1.1 serializer (RFC 9112): request and status heads, body data as raw
// bytes or chunks, the last chunk with trailers, and the send state machine
// that keeps outgoing framing consistent with the head that declared it.
//
// Every write is all-or-nothing: a refused or failed call (including
// OutOfMemory) leaves `out` and the send state exactly as they were, so a
// caller that retries never sends a partial head twice.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/field.h"
#include "common/slice.h"
#include "http1/h1_engine.h"

namespace vask {

enum class H1SendState : uint8_t {
  Idle = 0,           // no outgoing message: a head may be sent
  ContentLength = 1,  // head declared Content-Length n > 0; at most n body bytes in total
  Chunked = 2,        // head declared Transfer-Encoding: chunked
  NoBody = 3,         // head without a body: only end_message without trailers
  UntilClose = 4,     // response to HTTP/1.0 without Content-Length: raw body, ended by closing
};

// Invariants: body_remaining is 0 unless state is ContentLength, where it is
// the number of body bytes still allowed; drop_trailers is false unless
// state is UntilClose; `out` holds whole heads, chunks and raw body pieces
// only.
struct H1Writer {
  CAllocator allocator;
  ByteBuffer out;               // pending output, drained by data_to_send
  uint64_t body_remaining = 0;  // Content-Length bytes still allowed
  H1SendState state = H1SendState::Idle;
  bool drop_trailers = false;   // the caller's chunked head was sent close-delimited
};

// Allocates an idle writer with an empty output buffer; null when memory
// runs out.
H1Writer* create_h1_writer();

// Frees the writer and its output buffer. Null is allowed.
void free_h1_writer(H1Writer* w);

// The framing a validated field list declares for the message body.
struct SendFraming {
  H1SendState state = H1SendState::NoBody;
  uint64_t length = 0;  // Content-Length when state is ContentLength
};

// Checks outgoing fields: names non-empty tokens, values field-value bytes
// (HTAB, 0x20..0x7E, 0x80..0xFF); at most one Transfer-Encoding, whose
// trimmed value is exactly "chunked" (any case); at most one Content-Length,
// trimmed, decimal and within 64 bits; never both. InvalidField otherwise.
EngineError validate_outgoing_fields(FieldList fields);

// Framing declared by validated fields: Transfer-Encoding gives Chunked; a
// Content-Length n gives ContentLength (n > 0) or NoBody (n == 0); no
// framing field gives NoBody. Messages are never sent close-delimited.
SendFraming send_framing_from_fields(FieldList fields);

// Writes `method SP target SP HTTP/1.d CRLF`, the field lines and the blank
// line, then enters the state the fields declare. `version` is "1.d" or
// "HTTP/1.d". Errors: MessageNotEnded when not idle; InvalidField for a
// method that is not a token, an empty target or one with bytes outside
// 0x21, 0x23..0x7E, 0x80..0xFF, another version, invalid fields, or
// Transfer-Encoding on an HTTP/1.0 request; OutOfMemory.
EngineError write_request_head(H1Writer& w, ByteSlice method, ByteSlice target, ByteSlice version,
                               FieldList fields);

// Writes `HTTP/<version> SP ddd SP reason CRLF`, the field lines and the
// blank line. `version` must be "1.d". Leaves the send state alone.
// Errors: InvalidField for a status outside 100..599, a reason with NUL,
// CR, LF, DEL or another control byte except HTAB, a bad version, or
// invalid fields; OutOfMemory.
EngineError write_status_head(H1Writer& w, ByteSlice version, long status, ByteSlice reason, FieldList fields);

// Writes an interim 1.1 head with the status's reason phrase; the state
// stays idle so more interim heads or the final one may follow. Errors:
// MessageNotEnded when not idle; InvalidField for a status outside
// 100..199, 101, a Transfer-Encoding or Content-Length field (receivers
// refuse framing on interim responses), or invalid fields; OutOfMemory.
EngineError write_informational_head(H1Writer& w, long status, FieldList fields);

// What a response head must know of the exchange it belongs to.
struct ResponseContext {
  ByteSlice request_method;     // method of the request answered; empty when unknown
  bool request_http10 = false;  // that request came as HTTP/1.0
  bool append_close = false;    // the connection closes after this exchange
};

// Writes a 1.1 response head with the status's reason phrase and enters its
// send state: no body for status < 200, 204, 304, a HEAD request and a 2xx
// answer to CONNECT; otherwise the framing of the fields. A response that
// may carry a body but declares no framing gets "Content-Length: 0", since
// a peer would otherwise read until close. Answering an HTTP/1.0 request,
// Transfer-Encoding lines are left out and a body without Content-Length is
// sent raw in state UntilClose (the connection must close after it); when
// the caller had declared chunked, end_message then drops its trailers.
// "Connection: close" follows the caller's fields when `append_close` is
// set or the body is close-delimited, unless a Connection field of the
// caller already carries the token. Errors: MessageNotEnded when not idle;
// InvalidField for a status outside 100..599, Transfer-Encoding on a 1xx,
// 204 or 2xx-to-CONNECT response, Content-Length on an interim (1xx other
// than 101) response, or invalid fields; OutOfMemory.
EngineError write_response_head(H1Writer& w, long status, FieldList fields, const ResponseContext& ctx);

// Writes one piece of body data. ContentLength: raw bytes, BodyTooLong when
// more than body_remaining. UntilClose: raw bytes. Chunked: one chunk (hex
// size, CRLF, data, CRLF); empty data writes nothing. Idle or NoBody:
// NoBodyAllowed. OutOfMemory.
EngineError write_body_data(H1Writer& w, ByteSlice data);

// Ends the outgoing message and returns to idle. ContentLength: BodyTooShort
// while bytes remain. ContentLength, NoBody and UntilClose:
// TrailersNotAllowed when trailers are given (UntilClose with drop_trailers
// discards them instead). Chunked: writes the last chunk with the trailers,
// InvalidField for invalid trailers or a name refused in trailers. Idle:
// NoMessageInProgress. OutOfMemory.
EngineError write_end_of_message(H1Writer& w, FieldList trailers);

// Whether a request sent with `version` (exactly as the caller gave it) and
// `fields` closes the connection: a Connection token "close", or the 3-byte
// version "1.0" without a Connection token "keep-alive".
bool request_forces_close(ByteSlice version, FieldList fields);

// Whether any Connection field (name in any case) carries `token`.
bool connection_has_token(FieldList fields, ByteSlice token);

}  // namespace vask
