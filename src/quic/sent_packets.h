// The packets a packet-number space has sent and not yet seen acknowledged
// or declared lost: what acknowledgement, loss detection and the probe
// timeout act on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/vec.h"

namespace vask::quic::recovery {

// A u64 that may be absent (a time, a packet number, a deadline).
struct MaybeU64 {
  uint64_t value = 0;
  bool present = false;
};

// One packet sent. Invariant: in_flight == ack_eliciting (only ACK-only and
// CONNECTION_CLOSE packets are neither).
struct SentPacket {
  uint64_t packet_number;
  uint64_t time_sent;  // caller's now, microseconds
  uint64_t size;       // whole datagram, header and AEAD tag included
  uint8_t ack_eliciting;
  uint8_t in_flight;
};

// Unordered list of sent packets; each packet number appears at most once.
// Removal moves the last record into the hole, so order carries no meaning.
class SentPacketList {
 public:
  size_t size() const { return packets_.size(); }
  bool empty() const { return packets_.empty(); }
  const SentPacket& operator[](size_t i) const { return packets_[i]; }

  // Makes room for one more record so that append cannot fail.
  // OutOfMemory leaves the list unchanged.
  EngineError reserve_one() { return packets_.reserve(packets_.size() + 1); }
  // Appends p into capacity reserved with reserve_one (a missing
  // reservation is an internal invariant violation).
  void append(const SentPacket& p);
  // Removes record i; the last record takes its place.
  void remove_at(size_t i);
  void clear() { packets_.clear(); }

  // True when at least one record is ack-eliciting.
  bool has_ack_eliciting() const;
  // The smallest packet number among the ack-eliciting records; absent
  // when there is none.
  MaybeU64 oldest_ack_eliciting() const;

 private:
  Vec<SentPacket> packets_;
};

}  // namespace vask::quic::recovery
