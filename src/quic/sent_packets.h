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

// Sent packets in ascending packet-number order, so that an ACK range or
// the loss scan touches only the records it settles. Records live in slots;
// a removed slot stays behind as a tombstone (keeping its packet number
// for the binary search) until the slots are compacted, and a chain of
// skip links, shortened as it is walked, leads past runs of tombstones.
//
// Invariants: slots hold strictly ascending packet numbers; next_[i] == 0
// for a live slot, else next_[i] > i and no live slot lies in (i, next_[i]);
// every slot below head_ is a tombstone; live_ and live_eliciting_ count
// the live slots and the ack-eliciting ones among them.
//
// Slot numbers name records between calls that do not append or reserve:
// first()/next()/at()/remove() walk and edit the list, end() marks the end.
class SentPacketList {
 public:
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  // Makes room for one more record so that append cannot fail; may compact
  // the slots, which renumbers them. OutOfMemory leaves the list unchanged.
  EngineError reserve_one();
  // Appends p into the room reserve_one made. p's packet number must be
  // above every number appended since the last clear (a missing
  // reservation or a smaller number is an internal invariant violation).
  void append(const SentPacket& p);
  void clear();

  // The first live slot, the live slot after `slot`, and the first live
  // slot whose packet number is at least pn; end() when there is none.
  size_t first() const;
  size_t next(size_t slot) const { return find(slot + 1); }
  size_t first_at_or_above(uint64_t pn) const;
  size_t end() const { return slots_.size(); }
  const SentPacket& at(size_t slot) const { return slots_[slot]; }
  // Removes the live record in `slot`; next(slot) stays usable.
  void remove(size_t slot);

  // True when at least one record is ack-eliciting.
  bool has_ack_eliciting() const { return live_eliciting_ > 0; }
  // The smallest packet number among the ack-eliciting records; absent
  // when there is none.
  MaybeU64 oldest_ack_eliciting() const;
  // True when an ack-eliciting record was sent in [from, to].
  bool ack_eliciting_sent_within(uint64_t from, uint64_t to) const;

  // Calls f(record) for every live record, in ascending packet number.
  template <typename F>
  void for_each(F&& f) const {
    for (size_t i = first(); i != end(); i = next(i)) f(slots_[i]);
  }

  // Slots read by the walks and searches since construction: the work an
  // acknowledgement cost, for tests that prove it does not grow with the
  // packets in flight.
  uint64_t slots_examined() const { return examined_; }

 private:
  // The first live slot at or after i (end() when none), shortening the
  // skip chain it walked.
  size_t find(size_t i) const;
  void compact();

  Vec<SentPacket> slots_;
  // Skip links; mutable because walking a chain shortens it, which changes
  // no record.
  mutable Vec<uint32_t> next_;
  mutable size_t head_ = 0;
  mutable uint64_t examined_ = 0;
  size_t live_ = 0;
  size_t live_eliciting_ = 0;
  uint64_t last_time_sent_ = 0;
  bool times_ascending_ = true;  // time_sent never fell from one record to the next
};

}  // namespace vask::quic::recovery
