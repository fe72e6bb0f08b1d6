// The HPACK dynamic table of one decoding context (RFC 7541 section 2.3.2):
// entries in insertion order, evicted oldest first. Insertion and eviction
// touch only the entries and bytes involved (amortised), never rebuild.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/slice.h"

namespace vask {

// An entry's size as RFC 7541 section 4.1 counts it.
inline constexpr uint64_t kHpackEntryOverhead = 32;

class HpackDynamicTable {
 public:
  // `ceiling` is the largest maximum size the table may ever be given (the
  // SETTINGS_HEADER_TABLE_SIZE this side announced); the table starts at it.
  explicit HpackDynamicTable(uint64_t ceiling = 4096) : ceiling_(ceiling), max_size_(ceiling) {}
  ~HpackDynamicTable() { reset(); }
  HpackDynamicTable(const HpackDynamicTable&) = delete;
  HpackDynamicTable& operator=(const HpackDynamicTable&) = delete;

  size_t count() const { return count_; }
  uint64_t size() const { return size_; }
  uint64_t max_size() const { return max_size_; }
  uint64_t ceiling() const { return ceiling_; }

  // Every entry gets the next number of this table at insertion (the
  // first is 0), never reused: a caller may keep things derived from an
  // entry under its number. Entry `i` (newest first) has number
  // inserted() - 1 - i; entries numbered below oldest_number() are gone.
  uint64_t inserted() const { return inserted_; }
  uint64_t number(size_t i) const { return inserted_ - 1 - i; }
  uint64_t oldest_number() const { return inserted_ - count_; }

  // Sets the maximum size (the caller has checked it against the ceiling)
  // and evicts the oldest entries until the table fits.
  void set_max_size(uint64_t max_size);

  // Inserts an entry at the newest end after evicting to make room. An
  // entry larger than the maximum size empties the table and is not kept.
  // `name` and `value` must not point into this table. Errors: OutOfMemory
  // (the table is left as it was before the call's evictions were needed,
  // minus those evictions).
  EngineError insert(ByteSlice name, ByteSlice value);

  // Entry `i` counted from the newest (0) to the oldest (count() - 1); the
  // caller has checked i < count(). The slices stay valid until the table
  // is next changed.
  ByteSlice name(size_t i) const {
    const Entry& e = at(i);
    return ByteSlice(bytes_.data() + (e.name_offset - base_), e.name_length);
  }
  ByteSlice value(size_t i) const {
    const Entry& e = at(i);
    return ByteSlice(bytes_.data() + (e.name_offset - base_ + e.name_length), e.value_length);
  }

  // Frees all storage and empties the table; the maximum size and the
  // numbering are kept.
  void reset();

 private:
  // Offsets are positions in the stream of all bytes ever appended; the
  // buffer holds that stream from `base_` on. Invariant: the live bytes are
  // [first live entry's name_offset, base_ + bytes_.size()).
  struct Entry {
    uint64_t name_offset;
    uint64_t name_length;
    uint64_t value_length;
  };

  const Entry& at(size_t i) const { return ring_[(head_ + count_ - 1 - i) & (ring_cap_ - 1)]; }
  void evict_to(uint64_t target);
  void evict_oldest();
  EngineError grow_ring();
  EngineError make_room(size_t bytes);

  uint64_t ceiling_;
  uint64_t max_size_;
  uint64_t size_ = 0;  // sum of entry sizes; always <= max_size_
  ByteBuffer bytes_;   // names and values of the live entries, oldest first
  uint64_t base_ = 0;  // stream offset of bytes_[0]
  Entry* ring_ = nullptr;  // entries, oldest at head_; ring_cap_ is a power of two
  size_t ring_cap_ = 0;
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t inserted_ = 0;  // entries ever inserted
};

}  // namespace vask
