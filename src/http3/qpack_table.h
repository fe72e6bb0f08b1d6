// A QPACK dynamic table: entries oldest first, each with its own copy of the
// name and value. The decoder keeps the table the peer's encoder fills; the
// encoder keeps its copy of the table it fills in the peer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "common/vec.h"

namespace vask::http3 {

// One entry; `bytes` holds the name followed by the value and is owned by the
// table that holds the entry.
struct QpackEntry {
  uint8_t* bytes;
  size_t name_len;
  size_t value_len;
  uint64_t size;            // name_len + value_len + 32
  uint64_t absolute_index;  // insert count when it was inserted

  ByteSlice name() const { return ByteSlice(bytes, name_len); }
  ByteSlice value() const { return ByteSlice(bytes + name_len, value_len); }
};

// Entry size as QPACK counts it; false when the sum overflows.
bool qpack_entry_size(size_t name_len, size_t value_len, uint64_t* size);

// Invariants: entries are ordered by absolute_index, consecutive, the newest
// is insert_count - 1; size is the sum of the entry sizes.
class QpackTable {
 public:
  QpackTable() = default;
  ~QpackTable() { clear(); }
  QpackTable(const QpackTable&) = delete;
  QpackTable& operator=(const QpackTable&) = delete;

  size_t count() const { return entries_.size(); }
  uint64_t size() const { return size_; }
  uint64_t insert_count() const { return insert_count_; }
  // Position 0 is the oldest entry.
  const QpackEntry& at(size_t pos) const { return entries_[pos]; }
  const QpackEntry& oldest() const { return entries_[0]; }

  // The entry with this absolute index, or null when it was evicted or has
  // not been inserted.
  const QpackEntry* find_absolute(uint64_t absolute_index) const;

  // Copies name and value into `entry` and reserves the slot that push()
  // fills, so the copy survives evictions between the two calls (the name
  // may be an entry's own bytes). OutOfMemory (size overflow included)
  // leaves the table unchanged. The caller must push() or discard() it.
  EngineError prepare(ByteSlice name, ByteSlice value, QpackEntry* entry);
  // Appends a prepared entry as the newest, with absolute index
  // insert_count; takes ownership of its bytes.
  void push(QpackEntry entry);
  // Frees a prepared entry that will not be pushed.
  static void discard(QpackEntry& entry);
  // prepare() then push() without evicting anything.
  EngineError append(ByteSlice name, ByteSlice value);
  // Removes the oldest entry (the table must not be empty).
  void evict_oldest();
  // Frees every entry; insert_count is kept.
  void clear();

 private:
  Vec<QpackEntry> entries_;
  uint64_t size_ = 0;
  uint64_t insert_count_ = 0;
};

}  // namespace vask::http3
