// Round-trip-time estimator: latest, smoothed and minimum RTT with its
// variation, fed by the acknowledgement of ack-eliciting packets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"

namespace vask::quic::recovery {

inline constexpr uint64_t kInitialRtt = 333000;  // microseconds
inline constexpr uint64_t kTimerGranularity = 1000;
inline constexpr uint64_t kMaxAckDelayExponent = 20;

// Invariant: has_sample is false until the first sample, and then
// min_rtt <= every sample taken.
struct RttEstimator {
  uint64_t latest_rtt = 0;
  uint64_t smoothed_rtt = kInitialRtt;
  uint64_t rttvar = kInitialRtt / 2;
  uint64_t min_rtt = UINT64_MAX;
  bool has_sample = false;
};

// The ACK Delay of a received ACK frame in microseconds: 0 in the Initial
// and Handshake spaces; in the application space ack_delay_field shifted
// left by the peer's exponent, capped at the peer's max_ack_delay (ms) x
// 1000. ProtocolViolation (and *out untouched) for an exponent above 20 or
// a shift that overflows 64 bits.
EngineError decode_ack_delay(size_t space, uint64_t ack_delay_field, uint64_t exponent, uint64_t max_ack_delay_ms,
                             uint64_t* out);

// Takes one sample: latest_rtt = now - time_sent, min_rtt, then smoothed_rtt
// and rttvar (the first sample sets them directly; later ones subtract
// ack_delay when latest_rtt >= min_rtt + ack_delay). A now earlier than
// time_sent is no usable sample and leaves the estimator unchanged.
void rtt_take_sample(RttEstimator& rtt, uint64_t now, uint64_t time_sent, uint64_t ack_delay);

// The probe period before backoff: smoothed_rtt + max(4 x rttvar, 1 ms) +
// max_ack_delay_us (the peer's max_ack_delay x 1000 in the application
// space, 0 elsewhere).
uint64_t probe_period(const RttEstimator& rtt, uint64_t max_ack_delay_us);

}  // namespace vask::quic::recovery
