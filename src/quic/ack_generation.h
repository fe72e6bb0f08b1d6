// When a receiver acknowledges (RFC 9000 13.2.1, 13.2.2): at once for the
// handshake spaces, for every second ack-eliciting packet and for packets
// that arrive out of order; otherwise within the local max_ack_delay.
#pragma once

#include <cstdint>

#include "quic/recovery_space.h"

namespace vask::quic::recovery {

// Invariant: deadline is present only while eliciting_unacked > 0.
struct AckGeneration {
  uint32_t eliciting_unacked = 0;  // ack-eliciting packets received since the last ACK sent
  bool immediate = false;          // the next flush owes the ACK without waiting
  MaybeU64 deadline;               // the ACK is due by then (first unacked packet + max_ack_delay)
  MaybeU64 largest_time;           // when the largest received packet number arrived
};

// Records one processed packet. in_order: its number is the one after the
// highest received before it. Returns true when the ACK must go now.
bool on_packet_received(AckGeneration& g, bool ack_eliciting, bool in_order, bool largest, bool handshake_space,
                        uint64_t max_ack_delay_us, uint64_t now);

// True when an ACK is owed and due at now (immediate, or the deadline passed).
bool ack_due(const AckGeneration& g, uint64_t now);

// An ACK frame went out: nothing is owed any more.
void on_ack_sent(AckGeneration& g);

// The ACK Delay field for an ACK sent at now: the time since the largest
// packet arrived, shifted right by our ack_delay_exponent; 0 when unknown.
uint64_t ack_delay_field(const AckGeneration& g, uint64_t exponent, uint64_t now);

}  // namespace vask::quic::recovery
