// NewReno congestion controller: window, slow start, congestion avoidance
// and a recovery period delimited by packet numbers.
#pragma once

#include <cstdint>

#include "quic/sent_packets.h"

namespace vask::quic::recovery {

inline constexpr uint64_t kDefaultMaxDatagramSize = 1200;
inline constexpr uint64_t kInitialWindow = 10 * kDefaultMaxDatagramSize;
inline constexpr uint64_t kMinimumWindow = 2 * kDefaultMaxDatagramSize;

// Invariant: congestion_window >= kMinimumWindow once a congestion event
// has run; recovery_start.present is "in recovery".
struct CongestionController {
  uint64_t max_datagram_size = kDefaultMaxDatagramSize;  // never changed
  uint64_t congestion_window = kInitialWindow;
  uint64_t bytes_in_flight = 0;
  uint64_t ssthresh = UINT64_MAX;
  MaybeU64 recovery_start;
};

// Counts an in-flight packet of `size` bytes as sent.
void congestion_on_sent(CongestionController& cc, uint64_t size);

// Takes `size` bytes out of flight, saturating at 0 (loss, discard).
void congestion_remove_from_flight(CongestionController& cc, uint64_t size);

// An in-flight packet was newly acknowledged: removes it from flight and
// grows the window (slow start below ssthresh, congestion avoidance
// above), except for a packet sent before the current recovery began; a
// packet numbered at or above recovery_start ends the recovery.
void congestion_on_acked(CongestionController& cc, uint64_t packet_number, uint64_t size);

// Congestion signal for packet number p (the largest lost in-flight packet,
// or the largest acknowledged of an ACK whose ECN-CE count grew): halves
// the window (not below 2 datagrams) and enters recovery at p, unless a
// recovery that began above p is running.
void congestion_on_event(CongestionController& cc, uint64_t packet_number);

// Persistent congestion: the window falls to 2 datagrams and recovery ends.
void congestion_on_persistent(CongestionController& cc);

}  // namespace vask::quic::recovery
