// H1Connection: the whole state of one HTTP/1.1 connection (the receive
// engine, its writer, the caller's input held by reference, the Upgrade
// value) and one entry point per command of vask.H1Connection, including
// the keep-alive and close decisions of each exchange. The binding holds a
// pointer to it and only converts arguments, results and error values.
//
// Input may be held by reference instead of copied: the caller passes an
// opaque handle to an input object with the bytes, and the record keeps it
// alive through the caller's hooks for as long as it points into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/engine_event.h"
#include "common/field.h"
#include "common/slice.h"
#include "http1/h1_engine.h"

namespace vask {

// How the record keeps a caller's input object alive. Both are called with
// a handle the caller passed to h1_receive.
struct H1InputHooks {
  void (*retain)(void* object);
  void (*release)(void* object);
};

// Invariants: engine.held.object is retained through `hooks` exactly while
// the hold is non-empty; `upgrade` is empty unless has_upgrade.
struct H1Connection {
  H1Engine engine;
  H1InputHooks hooks;
  ByteBuffer upgrade;  // Upgrade value of the request that asked to upgrade
  bool has_upgrade = false;
};

// A new connection for the role, with the engine's default limits; null
// when memory runs out. No writer exists until the first send.
H1Connection* create_h1_connection(bool is_client, H1InputHooks hooks);

// Frees the connection and everything it owns, releasing a held input
// object. Null is allowed.
void destroy_h1_connection(H1Connection* c);

// The same in memory the caller provides (sizeof(H1Connection) bytes,
// aligned for it), so that an owner can hold the record inline:
// construct_h1_connection makes the connection there and cannot fail;
// destruct_h1_connection frees what it owns and ends its life, leaving the
// memory to the caller.
H1Connection* construct_h1_connection(void* mem, bool is_client, H1InputHooks hooks);
void destruct_h1_connection(H1Connection& c);

// receive_data: buffers `input`, or holds it by reference when `object` is
// an input object whose bytes are exactly `input` and the record can read
// it in place (a large head, or body bytes to hand out whole); with null
// `object` the bytes are always copied. Empty input marks the end of
// input. Errors (RemoteProtocolError with h1_receive_error_text): the
// stored error of a failed engine; ProtocolError for input after the end of
// input (the state is kept); MessageTooLong over the input limit, which
// fails the engine.
EngineError h1_receive(H1Connection& c, ByteSlice input, void* object);

struct H1EventResult {
  EngineError error;  // Ok: `event` is valid
  EngineEvent event;  // slices borrow the record until its next call
  // A Data event whose bytes are the whole of this held input object (the
  // caller may hand the object out instead of a copy); else null.
  void* whole_body;
  // An input object whose reference the record gave up with this event;
  // the caller releases it once it has built the event from its bytes.
  void* release_after;
};

// next_event: the next event of the receive side (NeedData included). A
// request head records its method, its Upgrade value and its close
// decision (which replaces the previous one); a final response head ORs
// its close decision into should_close. A receive error fails the engine,
// drops the hold and is returned again by every later call; OutOfMemory
// when the Upgrade value cannot be kept.
H1EventResult h1_next_event(H1Connection& c);

// The bytes to send, borrowed until the next call; h1_output_taken empties
// them once the caller has copied them (the buffer keeps its capacity).
ByteSlice h1_pending_output(const H1Connection& c);
void h1_output_taken(H1Connection& c);

// send_request (client): writes the request head and records its method,
// by which the response is framed, and its close decision (Connection:
// close, or the 3-byte version "1.0" without keep-alive). Errors:
// WrongRole on a server; the serializer's (write_request_head);
// OutOfMemory.
EngineError h1_send_request(H1Connection& c, ByteSlice method, ByteSlice target, ByteSlice version,
                            FieldList fields);

// send_response (server): writes the final (or 101) head framed for the
// request it answers (write_response_head) and says "Connection: close"
// when the exchange closes. should_close turns true when the head carries
// a Connection token "close" or its body is close-delimited. Errors:
// WrongRole on a client; the serializer's; OutOfMemory.
EngineError h1_send_response(H1Connection& c, long status, FieldList fields);

// send_informational, send_data and end_message: the serializer's
// write_informational_head, write_body_data and write_end_of_message, with
// their errors, on the connection's writer (made on first use;
// OutOfMemory).
EngineError h1_send_informational(H1Connection& c, long status, FieldList fields);
EngineError h1_send_data(H1Connection& c, ByteSlice data);
EngineError h1_end_message(H1Connection& c, FieldList trailers);

// start_next_cycle: resets the receive side for the next message (keeping
// the input already received, the writer and its state, and the method
// recorded) and clears should_close and the Upgrade value. False, with
// nothing changed, while the current message is not complete.
bool h1_start_next_cycle(H1Connection& c);

// Whether the connection must close after this exchange.
bool h1_should_close(const H1Connection& c);

// The Upgrade value of the request that asked to upgrade in this cycle,
// borrowed until the next call; false for none.
bool h1_upgrade_value(const H1Connection& c, ByteSlice* value);

// The received bytes not parsed yet, in order: first those buffered, then
// those held. Both borrowed until the next call.
void h1_unparsed(const H1Connection& c, ByteSlice* buffered, ByteSlice* held);

}  // namespace vask
