// The timer entry points of a connection: the one deadline the application
// must wake up for, and what happens when it arrives (idle close, loss
// detection, probe timeouts, then the send flush).
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "quic/connection.h"

namespace vask::quic {

// The clock. Time is whatever the caller passes to quic_receive_datagram
// and quic_handle_timeout (microseconds, any origin: monotonic or Unix). A
// connection has no clock before the first such call, yet a client queues
// its first Initial at construction. The rule: a packet sent before the
// connection has seen a clock takes the first clock value it sees as its
// send time, and its acknowledgement gives no RTT sample. Until then
// quic_next_timeout reports a due timer as 0, so that the caller's first
// quic_handle_timeout gives the clock (and finds nothing due). Clock values
// need not grow: a smaller one than before fires nothing early and breaks
// no invariant; the timer arithmetic saturates at 2^64 - 1.
//
// Records now as the connection's time (c.last_time); on the first call
// also re-times the packets sent before, as above. OutOfMemory (the clock
// is then taken, the old send times stay).
EngineError observe_clock(QuicConnection& c, uint64_t now);

// Restarts the idle timer from now: the smaller non-zero max_idle_timeout
// of the two sides, but at least three current probe timeouts (RFC 9000
// 10.1); disarmed when both are 0.
void restart_idle_timer(QuicConnection& c, uint64_t now);

// Our own max_ack_delay (the transport parameter we advertise) in
// microseconds: how long an ACK for an in-order packet may wait.
uint64_t local_max_ack_delay_us(const QuicConnection& c);

// The earliest of the idle deadline, the delayed ACK's deadline, each space's loss time and each
// space's probe deadline (microseconds); present false when none applies or
// the connection is closed or failed. 0 while the connection has seen no
// clock (see above).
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
// A client whose handshake is not confirmed and none of whose Handshake
// packets was acknowledged keeps probing with nothing in flight (RFC 9002
// 6.2.2.1): one probe period after its last received datagram (backed off
// per probe), a PING in a 1200-byte Handshake datagram, or an Initial one
// without Handshake keys. A closed connection has no timers: Ok, nothing
// done. Errors: the sticky error; OutOfMemory; the flush's errors
// (AmplificationLimited is absorbed).
EngineError quic_handle_timeout(QuicConnection& c, uint64_t now);

}  // namespace vask::quic
