// NewReno congestion controller: window, slow start, congestion avoidance
// and a recovery period that covers what was sent before it began (RFC
// 9002 7.3.2), delimited by send times.
#pragma once

#include <cstdint>

#include "quic/sent_packets.h"

namespace vask::quic::recovery {

inline constexpr uint64_t kDefaultMaxDatagramSize = 1200;
inline constexpr uint64_t kInitialWindow = 10 * kDefaultMaxDatagramSize;
inline constexpr uint64_t kMinimumWindow = 2 * kDefaultMaxDatagramSize;

// Invariant: congestion_window >= kMinimumWindow once a congestion event
// has run; recovery_start.present is "in recovery", its value the time the
// recovery began.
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

// An in-flight packet sent at time_sent was newly acknowledged: removes it
// from flight and grows the window (slow start below ssthresh, congestion
// avoidance above), except for a packet sent at or before the start of
// the current recovery; one sent after it ends the recovery.
void congestion_on_acked(CongestionController& cc, uint64_t time_sent, uint64_t size);

// Congestion signal at `now` for a packet sent at time_sent (the largest
// lost in-flight packet, or the largest acknowledged of an ACK whose
// ECN-CE count grew): halves the window (not below 2 datagrams) and starts
// a recovery at now, unless the packet was sent at or before the start of
// the current recovery, whose reduction already answered it.
void congestion_on_event(CongestionController& cc, uint64_t time_sent, uint64_t now);

// Persistent congestion: the window falls to 2 datagrams and recovery ends.
void congestion_on_persistent(CongestionController& cc);

}  // namespace vask::quic::recovery
