// H2Connection: the whole state of one HTTP/2 connection (receive engine,
// frame writer, send-side promises, whether the preface is out) and one
// entry point per command of vask.H2Connection and of its Stream handles.
// The binding holds a pointer to it and only converts arguments, results
// and error values.
//
// Every command that writes a frame of its own writes the connection
// preface first when it is not out yet (send_data and end_message do not:
// their frames may precede it); a preface that cannot be written returns
// OutOfMemory with nothing else done. A refused head leaves the output as
// it was; see send_operations.h for the checks behind each command.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/field.h"
#include "common/slice.h"
#include "http2/frame.h"
#include "http2/h2_engine.h"
#include "http2/h2c_upgrade.h"
#include "http2/receive_engine.h"
#include "http2/send_state.h"

namespace vask {

// Invariant: engine, writer and sent live exactly as long as the record;
// preface_sent is set once the preface is in writer.out and never cleared.
struct H2Connection {
  H2Engine* engine;
  H2Writer writer;
  H2SendState* sent;
  uint8_t preface_sent = 0;

  explicit H2Connection(bool is_client) : engine(nullptr), writer(is_client), sent(nullptr) {}
};

// A new connection for the role (a server waits for the client preface, a
// client for the server's SETTINGS); null when memory runs out.
H2Connection* create_h2_connection(bool is_client);

// Frees the connection and everything it owns. Null is allowed.
void destroy_h2_connection(H2Connection* c);

// receive_data: copies `input` into the receive buffer; empty input marks
// the end of input. Errors (RemoteProtocolError with
// h2_receive_error_text): the stored error of a failed connection;
// MessageTooLong over the receive limit.
EngineError h2_receive(H2Connection& c, ByteSlice input);

// next_event: one event (NeedData included) and the automatic replies; a
// HEAD request is remembered so that its response carries no body. Errors
// as next_h2_event, and OutOfMemory (raise Memory) when the HEAD request
// cannot be remembered.
H2EventResult h2_next_event(H2Connection& c);

// The bytes to send, borrowed until the next call; h2_output_taken empties
// them once the caller has copied them (the buffer keeps its capacity).
ByteSlice h2_pending_output(const H2Connection& c);
void h2_output_taken(H2Connection& c);

struct H2OpenResult {
  EngineError error;   // Ok: stream_id is the new stream
  uint32_t stream_id;
};

// send_request: takes every host and :authority field out of `fields`
// (compacting the caller's array in place, *count updated) for :authority,
// then opens the next local stream with the request head. Errors:
// ConflictingHost for two different host values; those of send_request_h2;
// OutOfMemory.
H2OpenResult h2_send_request(H2Connection& c, ByteSlice method, ByteSlice target, Field* fields, size_t* count);

// Stream.send_response, send_informational, send_data, end_message and
// reset on stream `id`: the operations of send_operations.h with their
// errors.
EngineError h2_send_response(H2Connection& c, uint32_t id, long status, FieldList fields, bool end_stream);
EngineError h2_send_informational(H2Connection& c, uint32_t id, long status, FieldList fields);
EngineError h2_send_data(H2Connection& c, uint32_t id, ByteSlice data);
EngineError h2_end_message(H2Connection& c, uint32_t id, FieldList trailers);
EngineError h2_reset(H2Connection& c, uint32_t id, uint32_t code);

// initiate_connection: writes the preface unless it is out. Errors:
// OutOfMemory.
EngineError h2_initiate_connection(H2Connection& c);

// close: a GOAWAY naming `last_stream_id`, or the highest peer stream when
// `has_last` is false. The connection goes on receiving and sending.
// Errors: LocalProtocol, OutOfMemory.
EngineError h2_close(H2Connection& c, uint32_t code, bool has_last, uint32_t last_stream_id);

// has_pending_send: some stream has parked body bytes or a parked FIN.
bool h2_has_pending_send(const H2Connection& c);

// The connection-level send window (negative after a SETTINGS shrink).
int32_t h2_connection_send_window(const H2Connection& c);

// The send window and the parked body bytes of stream `id`; false when the
// stream is not in the table.
bool h2_stream_send_window(const H2Connection& c, uint32_t id, int32_t* window);
bool h2_stream_pending_bytes(const H2Connection& c, uint32_t id, size_t* bytes);

// initiate_upgrade_connection on a server: decodes the base64url
// HTTP2-Settings value (`has_settings` false for none), takes the host
// fields out of `fields` as h2_send_request does, and seeds the request as
// stream 1 (seed_upgrade_request). Fails, in this order of checks, at
// SettingsEncoding or SettingsTooLarge (the value), ConflictingHost, then
// the stages of seed_upgrade_request (WrongRole first).
H2UpgradeResult h2_initiate_upgrade(H2Connection& c, ByteSlice method, ByteSlice target, Field* fields,
                                    size_t* count, bool has_settings, ByteSlice settings_text);

}  // namespace vask
