// Everything this endpoint sends on HTTP/3 streams: the control stream with
// its SETTINGS, the QPACK encoder and decoder streams, request and response
// heads, DATA, trailers, resets and GOAWAY. Each command validates first,
// queues nothing when refused, and ends with the transport's flush.
//
// Error values of the commands: H3Error for a refused send (the caller's
// fault; the connection stays usable), OutOfMemory. send_request_h3 also
// returns LocalProtocol when host and :authority headers differ.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/field.h"
#include "common/slice.h"
#include "http3/h3_session.h"

namespace vask::http3 {

// Queues the control stream's type byte and our SETTINGS once; later calls
// do nothing. H3Error when the stream cannot be written; OutOfMemory.
EngineError open_control_stream(H3Session& s);

// Queue QPACK instructions on our decoder or encoder stream, opening the
// control stream and writing the stream's type byte first when needed.
EngineError write_qpack_decoder_stream(H3Session& s, ByteSlice instructions);
EngineError write_qpack_encoder_stream(H3Session& s, ByteSlice instructions);

// Sum of name + value + 32 per field; false on overflow.
bool field_section_size(FieldList fields, uint64_t* size);

// The rule for the fields of an outgoing response or interim head: token
// names without upper case, sendable values, no connection-specific fields,
// "te" only as "trailers", agreeing content-length values. Gives the
// declared length. H3Error on the first failing field.
EngineError check_response_fields(FieldList fields, uint64_t* content_length, bool* has_content_length);

// Client: sends a request head on the next request stream and returns its
// ID in *stream_id. `headers` is copied before it is filtered; host and
// :authority fields become the ":authority". Refused (H3Error) for a server,
// exhausted stream IDs, a received GOAWAY at or below the next ID, a bad
// method, authority, target or field, or a section above the peer's limit;
// LocalProtocol for differing host and :authority values.
EngineError send_request_h3(H3Session& s, ByteSlice method, ByteSlice target, FieldList headers,
                            uint64_t* stream_id);

// Server: a final response head (status 200-599) on a client request stream
// that has sent nothing; with end_stream the FIN follows in a second flush.
// H3Error when refused (the FIN's refusal comes after the head was sent).
EngineError send_response_h3(H3Session& s, uint64_t stream_id, uint16_t status, FieldList headers,
                             bool end_stream);

// Server: an interim head (100-199 except 101) before the final response.
EngineError send_informational_h3(H3Session& s, uint64_t stream_id, uint16_t status, FieldList headers);

// One DATA frame on a stream whose head was sent; refused past a declared
// content-length and for payload on a bodyless stream.
EngineError send_data_h3(H3Session& s, uint64_t stream_id, ByteSlice payload);

// Ends the message: a FIN alone when `trailers` is empty, else one trailer
// HEADERS frame carrying the FIN. Refused when the head was not sent, the
// stream already ended, the DATA sent differs from a declared length, or a
// trailer field is not allowed.
EngineError end_message_h3(H3Session& s, uint64_t stream_id, FieldList trailers);

// Cancels a client request stream both ways with `code` (< 2^62; a larger
// code is H3Error): RESET_STREAM and STOP_SENDING, received DATA credited,
// later data discarded without events. When our side already ended, only a
// receive side still open is stopped (STOP_SENDING); a stream over in both
// directions is left alone.
EngineError reset_stream_h3(H3Session& s, uint64_t stream_id, uint64_t code);

// Opens the control stream now (idempotent) and flushes.
EngineError initiate_connection_h3(H3Session& s);

// Sends GOAWAY with `id` on the control stream. H3Error when id >= 2^62, a
// server's id is not a client request stream ID, or id is above an earlier
// GOAWAY's.
EngineError shutdown_h3(H3Session& s, uint64_t id);

// The application consumed `length` DATA bytes of `stream_id`: returns their
// flow-control credit and retires an ended stream whose bytes are all
// consumed. H3Error for an unknown stream or more than its unconsumed bytes.
EngineError consume_data_h3(H3Session& s, uint64_t stream_id, uint64_t length);

}  // namespace vask::http3
