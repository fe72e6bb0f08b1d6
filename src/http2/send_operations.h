// The operations that put application messages on an HTTP/2 connection:
// request, interim and final response heads, body bytes, the end of a
// message with or without trailers, and RST_STREAM. Heads are checked field
// by field, encoded by the stateless HPACK encoder and framed as HEADERS
// plus CONTINUATION; bodies go through the parking and flow-control
// machinery of flow_control.h. Every operation refuses, with LocalProtocol
// and nothing written, a send the peer would have to treat as a protocol
// error. Writing the connection preface first is the caller's job.
#pragma once

#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/field.h"
#include "common/slice.h"
#include "http2/frame.h"
#include "http2/h2_engine.h"
#include "http2/send_state.h"

namespace vask {

// The rule for outgoing regular header and trailer fields. Errors:
// InvalidField for a name that is empty, not a token or has an upper-case
// letter, or a non-empty value with a control byte (HTAB included), 0x7F,
// or SP at either end; LocalProtocol for a connection-specific name
// (connection, keep-alive, proxy-connection, transfer-encoding, upgrade)
// or "te" with a value other than "trailers".
EngineError check_h2_send_field(const Field& f);

// Checks, encodes and frames one head on stream `id`: the pseudo-header
// fields (values only checked), then the regular fields through
// check_h2_send_field. A block that fits one frame is encoded straight into
// the output; a larger one goes through `scratch` (emptied first). Errors:
// those of the checks (the first failing field's, before any memory is
// asked for); OutOfMemory; nothing is written when an error is returned.
EngineError send_header_block(H2Writer& w, ByteBuffer& scratch, uint32_t id, FieldList pseudo, FieldList regular,
                              bool end_stream);

struct H2RequestResult {
  EngineError error;
  uint32_t stream_id;  // meaningful when error is Ok
};

// Opens the next local stream with a request head (no END_STREAM):
// :method, :scheme "https", :authority (only when `authority` is not
// empty), :path, then `fields` (host fields already taken out). The next
// stream ID advances by 2 even when the send fails. A HEAD request marks
// the stream bodyless for the response. Errors: LocalProtocol on a server,
// when stream IDs are exhausted, for a method that is not a token, an empty
// target, or a malformed content-length;
// InvalidField or LocalProtocol from the field checks; OutOfMemory.
H2RequestResult send_request_h2(H2Engine& e, H2Writer& w, H2SendState& s, ByteSlice method, ByteSlice target,
                                ByteSlice authority, FieldList fields);

// The final (or, with a 1xx status, interim) response head on the peer's
// stream `id`. Errors (LocalProtocol, nothing written): a client
// connection; a status outside 100..599, or 101; a stream that is not live
// or whose side is already ended; a second final head; END_STREAM on an
// interim head; END_STREAM while a declared content-length other than 0 is
// owed (not for a response to HEAD or a 204/304); a malformed
// content-length. Field errors and OutOfMemory as send_header_block.
EngineError send_response_h2(H2Engine& e, H2Writer& w, H2SendState& s, uint32_t id, long status, FieldList fields,
                             bool end_stream);

// An interim head (no END_STREAM) on stream `id`: the refusals of
// send_response_h2 for a status of 100..199 without END_STREAM.
EngineError send_informational_h2(H2Engine& e, H2Writer& w, H2SendState& s, uint32_t id, long status,
                                  FieldList fields);

// Queues body bytes on stream `id` (copied), sending what the windows
// allow. Errors (LocalProtocol, nothing queued): a stream that is not live
// or whose side has ended; on a server, no final response head sent yet;
// a non-empty body after a response to HEAD or a 204/304; bytes beyond a
// declared content-length. OutOfMemory.
EngineError send_data_h2(H2Engine& e, H2Writer& w, H2SendState& s, uint32_t id, ByteSlice data);

// Ends this side of stream `id`: without trailers END_STREAM rides on the
// last parked DATA frame or an empty one; with trailers the encoded block
// is parked and leaves as HEADERS with END_STREAM once the body drained.
// Errors (LocalProtocol): as send_data_h2, a FIN already parked, a body
// shorter than the declared content-length (not for a bodyless response),
// a trailer name not allowed in trailers; InvalidField from the field
// checks; OutOfMemory.
EngineError end_message_h2(H2Engine& e, H2Writer& w, H2SendState& s, uint32_t id, FieldList trailers);

// Writes RST_STREAM(id, code) and forgets the stream. Errors: LocalProtocol
// for a stream that was never opened (by either side); OutOfMemory.
EngineError reset_h2_stream(H2Engine& e, H2Writer& w, H2SendState& s, uint32_t id, uint32_t code);

// True when some stream has parked body bytes or a parked FIN.
bool any_stream_pending(const H2Engine& e);

// True when `id` names a stream that this side or the peer has opened
// (live or already closed), false for an idle ID.
bool h2_stream_was_opened(const H2Engine& e, uint32_t id);

}  // namespace vask
