#include "quic/loss_detection.h"

#include "common/invariant.h"
#include "quic/timers.h"

namespace vask::quic::recovery {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t persistent_congestion_duration(const RttEstimator& rtt, uint64_t max_ack_delay_us) {
  uint64_t var;
  if (__builtin_mul_overflow(rtt.rttvar, uint64_t{4}, &var)) var = UINT64_MAX;
  if (var < kTimerGranularity) var = kTimerGranularity;
  uint64_t period = saturating_add(saturating_add(rtt.smoothed_rtt, var), max_ack_delay_us);
  if (period > 0x5555555555555555ull) period = 0x5555555555555555ull;
  return 3 * period;
}

}  // namespace

uint64_t loss_delay(const RttEstimator& rtt) {
  uint64_t base = rtt.latest_rtt > rtt.smoothed_rtt ? rtt.latest_rtt : rtt.smoothed_rtt;
  const unsigned __int128 scaled = (unsigned __int128)base * 9 / 8;
  return scaled > UINT64_MAX ? UINT64_MAX : uint64_t(scaled);
}

EngineError detect_lost_packets(RecoverySpace& s, const RttEstimator& rtt, CongestionController& cc,
                                uint64_t max_ack_delay_us, uint64_t now, Vec<uint64_t>* lost) {
  if (!s.largest_acknowledged.present) return EngineError::Ok;
  // Room for the worst case first, so the walk below cannot fail halfway.
  size_t want;
  if (!checked_add(lost->size(), s.sent.size(), &want)) return EngineError::OutOfMemory;
  EngineError e = lost->reserve(want);
  if (!ok(e)) return e;

  const uint64_t largest = s.largest_acknowledged.value;
  const uint64_t delay = loss_delay(rtt);
  s.loss_time = {};

  uint64_t lost_bytes = 0;
  MaybeU64 largest_lost_in_flight;  // its send time
  MaybeU64 earliest_eliciting, latest_eliciting;
  // Only records up to the largest acknowledged can be lost, and a pass
  // leaves only those within the packet threshold of it: the walk costs
  // what it finds.
  for (size_t i = s.sent.first(); i != s.sent.end() && s.sent.at(i).packet_number <= largest; i = s.sent.next(i)) {
    const SentPacket p = s.sent.at(i);
    uint64_t lost_at = saturating_add(p.time_sent, delay);
    bool by_count = largest - p.packet_number >= kPacketThreshold;
    if (!by_count && now < lost_at) {
      if (!s.loss_time.present || lost_at < s.loss_time.value) s.loss_time = {lost_at, true};
      continue;
    }
    s.sent.remove(i);
    VASK_INVARIANT(ok(lost->push_back(p.packet_number)));  // capacity reserved above
    if (!p.in_flight) continue;
    lost_bytes = saturating_add(lost_bytes, p.size);
    largest_lost_in_flight = {p.time_sent, true};  // the walk ascends: the last is the largest
    if (p.ack_eliciting) {
      if (!earliest_eliciting.present || p.time_sent < earliest_eliciting.value)
        earliest_eliciting = {p.time_sent, true};
      if (!latest_eliciting.present || p.time_sent > latest_eliciting.value) latest_eliciting = {p.time_sent, true};
    }
  }

  if (largest_lost_in_flight.present) {
    congestion_remove_from_flight(cc, lost_bytes);
    congestion_on_event(cc, largest_lost_in_flight.value, now);
  }
  if (earliest_eliciting.present) {
    uint64_t duration = persistent_congestion_duration(rtt, max_ack_delay_us);
    if (latest_eliciting.value - earliest_eliciting.value >= duration) {
      // An ack-eliciting packet still outstanding from inside the lost
      // period means the path was not silent all along.
      if (!s.sent.ack_eliciting_sent_within(earliest_eliciting.value, latest_eliciting.value))
        congestion_on_persistent(cc);
    }
  }
  return EngineError::Ok;
}

MaybeU64 pto_deadline(const RecoverySpace& s, const RttEstimator& rtt, uint64_t max_ack_delay_us) {
  if (s.pto_count > kMaxPtoCount || !s.last_ack_eliciting_time.present || !s.sent.has_ack_eliciting()) return {};
  // The caller's clock may sit anywhere in 64 bits: far deadlines saturate.
  return {backed_off_deadline(s.last_ack_eliciting_time.value, probe_period(rtt, max_ack_delay_us), s.pto_count),
          true};
}

bool pto_already_fired(const RecoverySpace& s) {
  return s.pto_marker.present && s.last_ack_eliciting_time.present &&
         s.pto_marker.value == s.last_ack_eliciting_time.value;
}

MaybeU64 on_pto_timeout(RecoverySpace& s, const RttEstimator& rtt, uint64_t max_ack_delay_us, bool write_keys_ready,
                        uint64_t now) {
  if (!write_keys_ready) return {};
  MaybeU64 deadline = pto_deadline(s, rtt, max_ack_delay_us);
  if (!deadline.present || now < deadline.value || pto_already_fired(s)) return {};
  s.pto_marker = s.last_ack_eliciting_time;
  s.pto_count += 1;
  return s.sent.oldest_ack_eliciting();
}

}  // namespace vask::quic::recovery
