/*
 * Turns acknowledgement times into round-trip estimates in microseconds and derives the probe
 * timeout from them. The delay that decode_ack_delay produces is in the unit rtt_take_sample
 * expects, and probe_period reads the resulting average and variation, or the initial defaults
 * while no sample exists.
 */
#include "quic/rtt.h"

namespace vask::quic::recovery {

namespace {

// Samples come from the caller's clock, which may jump anywhere: the
// estimator saturates instead of overflowing.
uint64_t add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t clamp(unsigned __int128 v) { return v > UINT64_MAX ? UINT64_MAX : uint64_t(v); }

}  // namespace

EngineError decode_ack_delay(size_t space, uint64_t ack_delay_field, uint64_t exponent, uint64_t max_ack_delay_ms,
                             uint64_t* out) {
  if (space != 2) {
    *out = 0;
    return EngineError::Ok;
  }
  if (exponent > kMaxAckDelayExponent) return EngineError::ProtocolViolation;
  // Checked before the shift, which would silently drop high bits: with exponent 3, a field of
  // 2^61 is refused.
  if (ack_delay_field > (UINT64_MAX >> exponent)) return EngineError::ProtocolViolation;
  uint64_t delay = ack_delay_field << exponent;
  uint64_t cap;
  if (__builtin_mul_overflow(max_ack_delay_ms, uint64_t{1000}, &cap)) cap = UINT64_MAX;
  *out = delay < cap ? delay : cap;
  return EngineError::Ok;
}

void rtt_take_sample(RttEstimator& rtt, uint64_t now, uint64_t time_sent, uint64_t ack_delay) {
  if (now < time_sent) return;
  uint64_t latest = now - time_sent;
  rtt.latest_rtt = latest;
  if (latest < rtt.min_rtt) rtt.min_rtt = latest;
  if (!rtt.has_sample) {
    rtt.smoothed_rtt = latest;
    rtt.rttvar = latest / 2;
    rtt.has_sample = true;
    return;
  }
  // min_rtt + ack_delay may exceed 64 bits only with absurd delays: treat it
  // as "the delay does not fit" rather than stopping.
  uint64_t floor;
  bool too_big = __builtin_add_overflow(rtt.min_rtt, ack_delay, &floor);
  // With min_rtt 10000 and ack_delay 5000, a latest of 16000 becomes 11000 while 14000 stays
  // whole, so adjusted never falls below min_rtt.
  uint64_t adjusted = (!too_big && latest >= floor) ? latest - ack_delay : latest;
  // Measured against the old average, so it must come before smoothed_rtt moves: average 20000,
  // variation 10000 and adjusted 28000 give variation 9500 and average 21000.
  uint64_t diff = rtt.smoothed_rtt > adjusted ? rtt.smoothed_rtt - adjusted : adjusted - rtt.smoothed_rtt;
  rtt.rttvar = clamp((unsigned __int128)3 * rtt.rttvar + diff) / 4;
  rtt.smoothed_rtt = clamp(((unsigned __int128)7 * rtt.smoothed_rtt + adjusted) / 8);
}

uint64_t probe_period(const RttEstimator& rtt, uint64_t max_ack_delay_us) {
  uint64_t var = clamp((unsigned __int128)4 * rtt.rttvar);
  if (var < kTimerGranularity) var = kTimerGranularity;
  return add(add(rtt.smoothed_rtt, var), max_ack_delay_us);
}

}  // namespace vask::quic::recovery
