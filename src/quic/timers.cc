/*
 * Works out when a connection must next act, in microseconds. arm_idle_timer sets a deadline that
 * check_idle_timeout later compares with the current time, and next_deadline picks the earliest
 * among it, the loss times and the probe deadlines. Sums and products that would overflow become
 * UINT64_MAX instead of wrapping to a time already past.
 */
#include "quic/timers.h"

#include "quic/loss_detection.h"

namespace vask::quic::recovery {

namespace {

void take_earlier(MaybeU64& best, MaybeU64 candidate) {
  if (candidate.present && (!best.present || candidate.value < best.value)) best = candidate;
}

}  // namespace

uint64_t backed_off_deadline(uint64_t from, uint64_t period, uint32_t pto_count) {
  // Shifting a 64-bit value by 64 or more is undefined, so the count is tested before either
  // shift. With from 1000, period 300 and pto_count 2, the wait is 1200 and the deadline 2200.
  const uint64_t wait = pto_count >= 64 || period > (UINT64_MAX >> pto_count) ? UINT64_MAX : period << pto_count;
  uint64_t at;
  return __builtin_add_overflow(from, wait, &at) ? UINT64_MAX : at;
}

MaybeU64 idle_timeout_period(uint64_t local_ms, uint64_t peer_ms) {
  uint64_t ms;
  if (local_ms == 0 && peer_ms == 0) return {};
  if (local_ms == 0) ms = peer_ms;
  else if (peer_ms == 0) ms = local_ms;
  else ms = local_ms < peer_ms ? local_ms : peer_ms;
  uint64_t us;
  if (__builtin_mul_overflow(ms, uint64_t{1000}, &us)) us = UINT64_MAX;
  return {us, true};
}

void arm_idle_timer(IdleTimer& t, uint64_t local_ms, uint64_t peer_ms, uint64_t min_period_us, uint64_t now) {
  MaybeU64 period = idle_timeout_period(local_ms, peer_ms);
  if (!period.present) {
    t.deadline = {};
    return;
  }
  if (period.value < min_period_us) period.value = min_period_us;
  uint64_t at;
  if (__builtin_add_overflow(now, period.value, &at)) at = UINT64_MAX;
  t.deadline = {at, true};
}

bool check_idle_timeout(IdleTimer& t, uint64_t now) {
  if (!t.deadline.present || now < t.deadline.value) return false;
  t.timed_out = true;
  return true;
}

MaybeU64 next_deadline(const IdleTimer& idle, const SpaceTimerView* spaces, size_t space_count,
                       const RttEstimator& rtt) {
  MaybeU64 best = idle.deadline;
  for (size_t i = 0; i < space_count; ++i) {
    const SpaceTimerView& v = spaces[i];
    // A loss time counts even without write keys; only the probe deadline depends on them.
    take_earlier(best, v.space->loss_time);
    // A probe that cannot fire would make the caller wake up at a past time
    // over and over; such deadlines are left out.
    if (!v.write_keys_ready || pto_already_fired(*v.space)) continue;
    take_earlier(best, pto_deadline(*v.space, rtt, v.max_ack_delay_us));
  }
  return best;
}

}  // namespace vask::quic::recovery
