#include "quic/recovery_space.h"

namespace vask::quic::recovery {

void record_sent_packet(RecoverySpace& s, CongestionController& cc, const SentPacket& p) {
  s.sent.append(p);
  if (p.ack_eliciting) s.last_ack_eliciting_time = {p.time_sent, true};
  if (p.in_flight) congestion_on_sent(cc, p.size);
}

void discard_recovery_space(RecoverySpace& s, CongestionController& cc) {
  s.sent.for_each([&](const SentPacket& p) {
    if (p.in_flight) congestion_remove_from_flight(cc, p.size);
  });
  s.sent.clear();
  s.loss_time = {};
  s.last_ack_eliciting_time = {};
  s.pto_count = 0;
}

}  // namespace vask::quic::recovery
