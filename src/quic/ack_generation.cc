/*
 * Tracks whether an ACK is owed: ack-eliciting packets arm it, sending an ACK disarms it, and the
 * arrival time of the largest packet stays behind for the delay field.
 */
#include "quic/ack_generation.h"

namespace vask::quic::recovery {

bool on_packet_received(AckGeneration& g, bool ack_eliciting, bool in_order, bool largest, bool handshake_space,
                        uint64_t max_ack_delay_us, uint64_t now) {
  if (largest) g.largest_time = {now, true};
  if (!ack_eliciting) return false;
  ++g.eliciting_unacked;
  if (handshake_space || !in_order || g.eliciting_unacked >= 2) g.immediate = true;
  // Only the first unacknowledged packet sets the deadline, so later ones can't postpone it.
  if (!g.deadline.present) {
    const uint64_t d = now + max_ack_delay_us;
    g.deadline = {d < now ? UINT64_MAX : d, true};
  }
  return g.immediate;
}

bool ack_due(const AckGeneration& g, uint64_t now) {
  if (g.eliciting_unacked == 0) return false;
  return g.immediate || (g.deadline.present && now >= g.deadline.value);
}

void on_ack_sent(AckGeneration& g) {
  g.eliciting_unacked = 0;
  g.immediate = false;
  g.deadline = {};
}

uint64_t ack_delay_field(const AckGeneration& g, uint64_t exponent, uint64_t now) {
  if (!g.largest_time.present || now <= g.largest_time.value) return 0;
  // With exponent 3, a wait of 8000 microseconds is sent as 1000.
  return (now - g.largest_time.value) >> exponent;
}

}  // namespace vask::quic::recovery
