/*
 * Keeps a space's sent-packet list, its timers and the congestion controller's bytes in flight in
 * step. reserve_sent_packet must come before each record_sent_packet, which appends without
 * reporting failure.
 */
#include "quic/recovery_space.h"

#include "common/invariant.h"

namespace vask::quic::recovery {

void record_sent_packet(RecoverySpace& s, CongestionController& cc, const SentPacket& p) {
  s.sent.append(p);
  if (p.ack_eliciting) s.last_ack_eliciting_time = {p.time_sent, true};
  if (p.in_flight) congestion_on_sent(cc, p.size);
}

void discard_recovery_space(RecoverySpace& s, CongestionController& cc) {
  // Sizes are taken out of flight before the list is cleared, since the list is what knows them.
  s.sent.for_each([&](const SentPacket& p) {
    if (p.in_flight) congestion_remove_from_flight(cc, p.size);
  });
  s.sent.clear();
  s.loss_time = {};
  s.last_ack_eliciting_time = {};
  s.pto_count = 0;
}

EngineError retime_untimed_packets(RecoverySpace& s, uint64_t next_packet_number, uint64_t now) {
  Vec<SentPacket> copy;
  EngineError e = copy.reserve(s.sent.size());
  if (!ok(e)) return e;
  s.sent.for_each([&](const SentPacket& p) { VASK_INVARIANT(ok(copy.push_back(p))); });
  // The list keeps its storage, so appending the records again cannot fail.
  s.sent.clear();
  for (SentPacket p : copy) {
    p.time_sent = now;
    VASK_INVARIANT(ok(s.sent.reserve_one()));
    s.sent.append(p);
  }
  if (s.last_ack_eliciting_time.present) s.last_ack_eliciting_time = {now, true};
  // The marker refers to a send time that has just been replaced, so it must not be compared with
  // the new one.
  s.pto_marker = {};
  s.first_timed_packet = next_packet_number;
  return EngineError::Ok;
}

}  // namespace vask::quic::recovery
