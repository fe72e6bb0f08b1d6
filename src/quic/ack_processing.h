// Applying one received ACK frame to the recovery state of its space:
// newly acknowledged packets leave the sent list and bytes in flight, the
// window grows, the RTT is sampled, ECN congestion marks are checked, and
// loss detection runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/vec.h"
#include "quic/congestion.h"
#include "quic/frame.h"
#include "quic/recovery_space.h"
#include "quic/rtt.h"

namespace vask::quic::recovery {

// The peer's transport parameters that shape ACK handling.
struct PeerAckParameters {
  uint64_t ack_delay_exponent = 3;
  uint64_t max_ack_delay_ms = 25;
};

// What one ACK frame did, for the caller to settle the frames the packets
// carried. Both lists are in ascending packet-number order; a packet number
// appears in at most one of them.
struct AckOutcome {
  Vec<uint64_t> newly_acked;  // release stream and CRYPTO data, clear owed frames
  Vec<uint64_t> lost;         // requeue what these packets carried
};

// Processes an ACK frame (frame.kind == Ack) received in `space_index`
// (0 Initial, 1 Handshake, 2 application) whose next packet number to send
// is next_packet_number. Clears *out first.
//
// ProtocolViolation with nothing changed: invalid ranges or an
// acknowledgement of a packet never sent (decode_acked_ranges), or in the
// application space an ACK Delay exponent above 20 or a delay overflowing
// 64 bits. ProtocolViolation after the acknowledgements were applied (and
// before loss detection): ECN counts lower than the peer reported before;
// out->newly_acked then lists what was removed. OutOfMemory with nothing
// changed when the outcome lists cannot make room.
//
// On success the caller settles out->newly_acked and then repairs
// out->lost, in that order.
EngineError process_ack(const QuicFrame& frame, size_t space_index, uint64_t next_packet_number,
                        const PeerAckParameters& peer, RecoverySpace& s, RttEstimator& rtt,
                        CongestionController& cc, uint64_t now, AckOutcome* out);

}  // namespace vask::quic::recovery
