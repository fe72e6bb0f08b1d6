// What a received HTTP/3 header section must look like once QPACK has decoded
// it (request heads, response heads, trailers), and the value rule for the
// fields this endpoint sends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/field.h"
#include "common/slice.h"
#include "http3/qpack_decoder.h"

namespace vask::http3 {

// A validated request head. Slices borrow the decoder's strings (or static
// text) until the decoder's next decode; `headers` is the caller's list,
// refilled by every decode.
struct H3RequestHead {
  ByteSlice method;
  ByteSlice target;  // ":path", or ":authority" for CONNECT
  ByteSlice path;    // target up to its first '?'
  ByteSlice query;   // what follows that '?', else empty
  FieldVec headers;  // ("host", authority) first when known, then the kept fields
  uint64_t content_length = 0;
  bool has_content_length = false;
  bool is_head = false;  // the method is HEAD: the response carries no body
};

// A validated response head (interim or final); slices as for requests.
struct H3ResponseHead {
  uint16_t status = 0;
  FieldVec headers;  // the regular fields, ":status" excluded
  uint64_t content_length = 0;
  bool has_content_length = false;
};

// The three decoders share one outcome:
// - Ok with *stream_error 0: *out holds the section; the caller writes a
//   Section Acknowledgment when the decoder's required_insert_count is above 0.
// - Ok with *stream_error H3_MESSAGE_ERROR (0x10e): the message is malformed
//   and the stream must be reset; a Stream Cancellation is owed when the
//   decoder's required_insert_count is above 0.
// - Blocked: the section waits for encoder-stream inserts (park it).
// - H3Error: the section is undecodable; the caller closes the connection
//   with QPACK_DECOMPRESSION_FAILED "bad QPACK field section".
// - OutOfMemory.
// The decoder's table is never changed by a decode.

// Server role: a request head.
EngineError decode_request_section(QpackDecoder& d, ByteSlice section, H3RequestHead* out, uint64_t* stream_error);

// Client role: a response head.
EngineError decode_response_section(QpackDecoder& d, ByteSlice section, H3ResponseHead* out,
                                    uint64_t* stream_error);

// Both roles: a trailer section; `stream_has_trailers` when the stream
// already holds one (a second is a stream error). *out borrows the decoder.
EngineError decode_trailer_section(QpackDecoder& d, ByteSlice section, bool stream_has_trailers, FieldList* out,
                                   uint64_t* stream_error);

// A value this endpoint may send: every byte 0x20 or above and not 0x7F (so
// no HTAB), not beginning or ending with SP; empty passes. Ok or H3Error.
EngineError check_h3_field_value(ByteSlice value);

// The character rules, exposed for the send side.
bool is_h3_field_name(ByteSlice name);           // non-empty tchar, no A-Z
bool is_h3_received_value(ByteSlice value);      // HTAB, 0x20-0x7E, 0x80-0xFF; no SP/HTAB at either end

}  // namespace vask::http3
