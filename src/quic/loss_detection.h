// Loss detection by packet threshold (3) and time threshold (9/8 of the
// RTT), persistent congestion, and the probe timeout with its backoff.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/vec.h"
#include "quic/congestion.h"
#include "quic/recovery_space.h"
#include "quic/rtt.h"

namespace vask::quic::recovery {

inline constexpr uint64_t kPacketThreshold = 3;
inline constexpr uint32_t kMaxPtoCount = 19;  // probing stops after the 20th PTO

// The time after which a packet sent before an acknowledged one counts as
// lost: 9/8 x max(latest_rtt, smoothed_rtt), without a lower bound.
uint64_t loss_delay(const RttEstimator& rtt);

// Declares lost the packets of `s` numbered at most its largest
// acknowledged that are 3 or more below it or were sent loss_delay or
// longer before now; the others arm s.loss_time (re-computed from scratch).
// Lost packets leave the list and bytes in flight; the largest lost
// in-flight packet starts a congestion event; persistent congestion is
// checked over the ack-eliciting ones. Their numbers are appended to *lost
// in ascending order, for the caller to repair what they carried.
// max_ack_delay_us: the peer's max_ack_delay x 1000 in the application
// space, 0 elsewhere. OutOfMemory (nothing changed) when *lost cannot make
// room for every packet of the list.
EngineError detect_lost_packets(RecoverySpace& s, const RttEstimator& rtt, CongestionController& cc,
                                uint64_t max_ack_delay_us, uint64_t now, Vec<uint64_t>* lost);

// The space's probe deadline: last ack-eliciting send time + (probe period
// << pto_count). Absent when pto_count is above 19, no ack-eliciting packet
// is outstanding or no ack-eliciting packet was sent.
MaybeU64 pto_deadline(const RecoverySpace& s, const RttEstimator& rtt, uint64_t max_ack_delay_us);

// True when the probe for the current last ack-eliciting packet has fired
// already; its deadline then needs no wake-up until something changes.
bool pto_already_fired(const RecoverySpace& s);

// Runs the probe timeout of one space at `now`. When the space's write keys
// are ready, its deadline has passed and no probe fired yet for its last
// ack-eliciting packet: stores the marker, counts the PTO and returns the
// number of the oldest outstanding ack-eliciting packet, whose frames the
// caller re-sends (or a PING when nothing of them needs sending). Absent
// when no probe is due.
MaybeU64 on_pto_timeout(RecoverySpace& s, const RttEstimator& rtt, uint64_t max_ack_delay_us, bool write_keys_ready,
                        uint64_t now);

}  // namespace vask::quic::recovery
