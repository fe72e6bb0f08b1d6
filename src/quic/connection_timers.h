// The timer entry points of a connection: the one deadline the application
// must wake up for, and what happens when it arrives (idle close, loss
// detection, probe timeouts, then the send flush).
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "quic/connection.h"

namespace vask::quic {

// The earliest of the idle deadline, each space's loss time and each
// space's probe deadline (microseconds); present false when none applies or
// the connection is closed or failed.
struct Timeout {
  uint64_t time = 0;
  bool present = false;
};
Timeout quic_next_timeout(const QuicConnection& c);

// Runs the timers due at `now` and then the send flush. An expired idle
// deadline closes the connection silently (idle.timed_out) and returns Ok.
// Loss detection and probe timeouts run per space in order Initial,
// Handshake, application; a probe re-sends the oldest outstanding packet's
// frames, or a PING padded to 20 bytes when nothing of it needs sending.
// A closed connection has no timers: Ok, nothing done. Errors: the sticky
// error; OutOfMemory; the flush's errors (AmplificationLimited is
// absorbed).
EngineError quic_handle_timeout(QuicConnection& c, uint64_t now);

}  // namespace vask::quic
