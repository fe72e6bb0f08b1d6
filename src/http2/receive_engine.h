// The receive side of an HTTP/2 connection: buffering received bytes,
// parsing frames out of the buffer, applying them to the connection and
// stream state, and handing out one event at a time followed by the
// automatic replies (preface, SETTINGS and PING ACKs, WINDOW_UPDATE credit,
// body bytes a window opened). The first connection error is sticky: it
// writes one GOAWAY and is returned by every later call.
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "common/engine_event.h"
#include "common/slice.h"
#include "http2/frame.h"
#include "http2/h2_engine.h"

namespace vask {

// Which exception the binding raises for a failed call.
enum class H2Raise : uint8_t {
  None = 0,
  Remote = 1,  // RemoteProtocolError with h2_receive_error_text(error)
  Local = 2,   // LocalProtocolError "invalid HTTP/2 send: ..." (a failed automatic reply)
  Memory = 3,  // MemoryError (a failed automatic reply)
};

struct H2EventResult {
  EngineError error;  // Ok: `event` is valid (NeedData included)
  H2Raise raise;      // meaningful when error is not Ok
  EngineEvent event;  // its slices borrow engine buffers until the next engine call
};

// The HTTP/2 branch of receive_data: copies `input` into the receive
// buffer. Empty input records the end of input and does nothing else.
// `preface_sent` is the connection's flag, set once the preface is out.
// Errors (raise as Remote): the stored error of a failed connection, whose
// GOAWAY is written by the first call that finds it pending; MessageTooLong
// when the unparsed bytes would exceed 8 MiB or the buffer cannot grow
// (this fails the connection).
EngineError receive_h2_data(H2Engine& e, H2Writer& w, uint8_t* preface_sent, ByteSlice input);

// The HTTP/2 branch of next_event: the oldest queued event, or the next
// one parsed from the buffer, or NeedData; then the automatic replies.
// A connection error fails the connection, writes its GOAWAY and comes
// back with raise = Remote; a failed automatic reply discards the whole
// pending output, fails the connection (MessageTooLong, GOAWAY
// ENHANCE_YOUR_CALM) and comes back with raise = Local (LocalProtocol) or
// Memory (OutOfMemory); the event is lost.
H2EventResult next_h2_event(H2Engine& e, H2Writer& w, uint8_t* preface_sent);

// Writes the preface when `*preface_sent` is clear and sets it on success.
// Errors: OutOfMemory (the flag stays clear).
EngineError ensure_h2_preface(H2Engine& e, H2Writer& w, uint8_t* preface_sent);

// The RemoteProtocolError text of a stored receive error.
const char* h2_receive_error_text(EngineError err);

// The GOAWAY code that a connection error sends.
uint32_t h2_goaway_code_for(EngineError err);

}  // namespace vask
