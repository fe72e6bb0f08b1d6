// Ordered set of byte ranges of a stream, merged on insert: the retransmit
// and acknowledged ranges of a send stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/vec.h"

namespace vask::quic {

// [offset, offset + length). Invariant: length > 0 inside a RangeSet.
struct ByteRange {
  uint64_t offset;
  uint64_t length;

  uint64_t end() const { return offset + length; }
};

// Invariant: ranges ordered by offset, never overlapping or touching.
// Insert and remove find their place by binary search, and the lowest
// range leaves without moving the others, so settling one acknowledged or
// lost packet does not cost the number of ranges held.
class RangeSet {
 public:
  size_t size() const { return ranges_.size() - head_; }
  bool empty() const { return size() == 0; }
  const ByteRange& operator[](size_t i) const { return ranges_[head_ + i]; }
  ByteRange& operator[](size_t i) { return ranges_[head_ + i]; }

  // Adds [offset, offset + length), merging every range it overlaps or
  // touches. An empty range changes nothing. OutOfMemory leaves the set
  // unchanged.
  EngineError insert(uint64_t offset, uint64_t length);

  // Removes [offset, offset + length) from every range, keeping the parts
  // outside it. OutOfMemory (a range split in two) leaves the set unchanged.
  EngineError remove(uint64_t offset, uint64_t length);

  // Removes range i.
  void erase(size_t i) { drop(i, i + 1); }
  void clear() {
    ranges_.clear();
    head_ = 0;
  }
  void reset() {
    ranges_.reset();
    head_ = 0;
  }

 private:
  ByteRange* base() { return ranges_.data() + head_; }
  EngineError insert_at(size_t i, ByteRange r);
  // Removes ranges [from, to).
  void drop(size_t from, size_t to);
  // The first range whose end is at least x; size() when there is none.
  size_t first_ending_at_or_after(uint64_t x) const;

  Vec<ByteRange> ranges_;  // the set is ranges_[head_, size); below head_ left over
  size_t head_ = 0;
};

}  // namespace vask::quic
