#include "quic/ack_processing.h"

#include "common/checked.h"
#include "common/invariant.h"
#include "quic/ack_ranges.h"
#include "quic/loss_detection.h"

namespace vask::quic::recovery {

namespace {

uint64_t max_ack_delay_us(size_t space_index, const PeerAckParameters& peer) {
  if (space_index != kRecoveryApplicationSpace) return 0;
  uint64_t us;
  return __builtin_mul_overflow(peer.max_ack_delay_ms, uint64_t{1000}, &us) ? UINT64_MAX : us;
}

// largest_time_sent: the send time of the frame's Largest Acknowledged when
// this frame acknowledged it, else 0 (long settled: sent before any
// recovery now running).
EngineError check_ecn(const QuicFrame& frame, RecoverySpace& s, CongestionController& cc, uint64_t largest_time_sent,
                      uint64_t now) {
  PeerEcnCounts& prev = s.peer_ecn;
  if (prev.present && (frame.ect0 < prev.ect0 || frame.ect1 < prev.ect1 || frame.ecn_ce < prev.ecn_ce))
    return EngineError::ProtocolViolation;
  bool ce_grew = prev.present ? frame.ecn_ce > prev.ecn_ce : frame.ecn_ce > 0;
  prev = {frame.ect0, frame.ect1, frame.ecn_ce, true};
  if (ce_grew) congestion_on_event(cc, largest_time_sent, now);
  return EngineError::Ok;
}

}  // namespace

EngineError process_ack(const QuicFrame& frame, size_t space_index, uint64_t next_packet_number,
                        const PeerAckParameters& peer, RecoverySpace& s, RttEstimator& rtt,
                        CongestionController& cc, uint64_t now, AckOutcome* out) {
  out->newly_acked.clear();
  out->lost.clear();

  AckedRanges acked;
  EngineError e = decode_acked_ranges(frame, next_packet_number, &acked);
  if (!ok(e)) return e;
  uint64_t ack_delay;
  e = decode_ack_delay(space_index, frame.ack_delay, peer.ack_delay_exponent, peer.max_ack_delay_ms, &ack_delay);
  if (!ok(e)) return e;
  // Every packet of the list may be acknowledged or lost: room for both
  // lists up front keeps the scan below from failing halfway.
  e = out->newly_acked.reserve(s.sent.size());
  if (ok(e)) e = out->lost.reserve(s.sent.size());
  if (!ok(e)) return e;

  MaybeU64 largest_new;
  uint64_t largest_new_time = 0;
  // RFC 9002 5.1: a sample needs some newly acknowledged packet to be
  // ack-eliciting, not the largest one; a delayed ACK often covers our own
  // ACK-only packets sent after the data as well.
  bool any_new_eliciting = false;
  // Lowest range first, so the packets are found in ascending order; each
  // range costs a search plus the records it acknowledges.
  for (size_t r = acked.count; r-- > 0;) {
    const AckRange range = acked.ranges[r];
    for (size_t i = s.sent.first_at_or_above(range.low);
         i != s.sent.end() && s.sent.at(i).packet_number <= range.high; i = s.sent.next(i)) {
      const SentPacket p = s.sent.at(i);
      VASK_INVARIANT(ok(out->newly_acked.push_back(p.packet_number)));
      s.sent.remove(i);
      if (p.in_flight) congestion_on_acked(cc, p.time_sent, p.size);
      largest_new = {p.packet_number, true};
      largest_new_time = p.time_sent;
      any_new_eliciting = any_new_eliciting || p.ack_eliciting;
    }
  }

  if (largest_new.present) {
    if (!s.largest_acknowledged.present || largest_new.value > s.largest_acknowledged.value)
      s.largest_acknowledged = largest_new;
    if (any_new_eliciting && largest_new.value >= s.first_timed_packet)
      rtt_take_sample(rtt, now, largest_new_time, ack_delay);
    s.pto_count = 0;
  }
  if (s.sent.empty()) {
    s.loss_time = {};
    s.last_ack_eliciting_time = {};
  }
  if (frame.ecn_present) {
    const bool largest_is_new = largest_new.present && largest_new.value == frame.largest_acknowledged;
    e = check_ecn(frame, s, cc, largest_is_new ? largest_new_time : 0, now);
    if (!ok(e)) return e;
  }
  if (largest_new.present) s.pto_marker = {};
  return detect_lost_packets(s, rtt, cc, max_ack_delay_us(space_index, peer), now, &out->lost);
}

}  // namespace vask::quic::recovery
