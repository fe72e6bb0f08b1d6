// Connection timers: the idle timeout, and the one deadline the application
// must wake up for across idle, loss and probe timers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/recovery_space.h"
#include "quic/rtt.h"

namespace vask::quic::recovery {

// Invariant: timed_out, once set, stays set.
struct IdleTimer {
  MaybeU64 deadline;  // armed when present
  bool timed_out = false;
};

// The idle period in microseconds: the smaller of the two max_idle_timeout
// values (milliseconds), ignoring a 0; absent when both are 0. The product
// saturates at 2^64 - 1.
MaybeU64 idle_timeout_period(uint64_t local_ms, uint64_t peer_ms);

// Restarts the idle timer from now (every ack-eliciting packet sent, every
// packet processed) for the idle period, raised to min_period_us when
// shorter (three probe timeouts, RFC 9000 10.1); the sum saturates. Both
// values 0 disarm it.
void arm_idle_timer(IdleTimer& t, uint64_t local_ms, uint64_t peer_ms, uint64_t min_period_us, uint64_t now);

// True, and timed_out set, when the armed idle deadline is at or before
// now. The caller closes the connection silently.
bool check_idle_timeout(IdleTimer& t, uint64_t now);

// from + (period << pto_count), saturating at 2^64 - 1.
uint64_t backed_off_deadline(uint64_t from, uint64_t period, uint32_t pto_count);

// What next_timeout needs to know of one space besides its recovery state.
struct SpaceTimerView {
  const RecoverySpace* space;
  bool write_keys_ready;
  uint64_t max_ack_delay_us;  // the peer's max_ack_delay x 1000 in the application space, else 0
};

// The earliest of: the armed idle deadline, each space's armed loss time,
// and each space's probe deadline while a probe can still fire (write keys
// ready, fewer than 20 PTOs, no probe fired yet for its last ack-eliciting
// packet). Absent when none applies.
MaybeU64 next_deadline(const IdleTimer& idle, const SpaceTimerView* spaces, size_t space_count,
                       const RttEstimator& rtt);

}  // namespace vask::quic::recovery
