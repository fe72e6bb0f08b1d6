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
class RangeSet {
 public:
  size_t size() const { return ranges_.size(); }
  bool empty() const { return ranges_.empty(); }
  const ByteRange& operator[](size_t i) const { return ranges_[i]; }
  ByteRange& operator[](size_t i) { return ranges_[i]; }

  // Adds [offset, offset + length), merging every range it overlaps or
  // touches. An empty range changes nothing. OutOfMemory leaves the set
  // unchanged.
  EngineError insert(uint64_t offset, uint64_t length);

  // Removes [offset, offset + length) from every range, keeping the parts
  // outside it. OutOfMemory (a range split in two) leaves the set unchanged.
  EngineError remove(uint64_t offset, uint64_t length);

  // Removes range i.
  void erase(size_t i) { ranges_.erase(i); }
  void clear() { ranges_.clear(); }
  void reset() { ranges_.reset(); }

 private:
  EngineError insert_at(size_t i, ByteRange r);

  Vec<ByteRange> ranges_;
};

}  // namespace vask::quic
