// The loss-recovery state of one packet-number space (Initial, Handshake,
// application): its sent packets and the timers and counters built on them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "quic/congestion.h"
#include "quic/sent_packets.h"

namespace vask::quic::recovery {

inline constexpr size_t kRecoveryInitialSpace = 0;
inline constexpr size_t kRecoveryHandshakeSpace = 1;
inline constexpr size_t kRecoveryApplicationSpace = 2;

// The ECN counts the peer last reported in an ACK frame.
struct PeerEcnCounts {
  uint64_t ect0 = 0, ect1 = 0, ecn_ce = 0;
  bool present = false;
};

// Invariant: every packet number in `sent` is below the space's next packet
// number; largest_acknowledged only grows.
struct RecoverySpace {
  SentPacketList sent;
  MaybeU64 largest_acknowledged;
  MaybeU64 loss_time;                // armed when present
  MaybeU64 last_ack_eliciting_time;  // time sent of the last ack-eliciting packet
  uint32_t pto_count = 0;
  MaybeU64 pto_marker;  // the last_ack_eliciting_time a probe already fired for
  PeerEcnCounts peer_ecn;
  // Packets numbered below this were sent before the connection had a
  // clock: their send time is only assumed, so they give no RTT sample.
  uint64_t first_timed_packet = 0;
};

// The connection saw its first clock value: the packets sent before it
// take `now` as their send time (and as the last ack-eliciting send time).
// OutOfMemory leaves the space unchanged.
EngineError retime_untimed_packets(RecoverySpace& s, uint64_t next_packet_number, uint64_t now);

// Makes room for one more sent packet so that record_sent_packet cannot
// fail. OutOfMemory leaves the space unchanged.
inline EngineError reserve_sent_packet(RecoverySpace& s) { return s.sent.reserve_one(); }

// Records a packet just sent into the room reserve_sent_packet made: an
// ack-eliciting packet becomes the last ack-eliciting send time, an
// in-flight one is added to bytes in flight.
void record_sent_packet(RecoverySpace& s, CongestionController& cc, const SentPacket& p);

// Drops the space's in-flight state when its keys are discarded: every
// in-flight packet leaves bytes in flight, the list empties, loss time and
// last ack-eliciting send time are cleared and pto_count returns to 0.
void discard_recovery_space(RecoverySpace& s, CongestionController& cc);

}  // namespace vask::quic::recovery
