// next_h1_event: the HTTP/1.1 receive state machine, one event per call.
#pragma once

#include "common/engine_error.h"
#include "common/engine_event.h"
#include "http1/h1_engine.h"

namespace vask {

// Yields the next event from recv_buf into *out (kinds of h1_kind: Request,
// Response, Data, EndOfMessage, ConnectionClosed, NeedData). Slices in the
// event borrow recv_buf or trailer_bytes until the next call on the engine.
// On a Request/Response with head_pending set, message_close and
// upgrade_value describe that head. Errors (the engine moves to Failed and
// stores the value): InvalidLine, InvalidHeader, InvalidFraming,
// InvalidChunk, MessageTooLong (limits, allocation failure), ProtocolError
// (end of input inside a message). In the failed state the stored error is
// returned again.
EngineError next_h1_event(H1Engine& e, EngineEvent* out);

}  // namespace vask
