/*
 * Keeps dynamic-table entries in a vector, oldest first, each with one heap block for its name and
 * value. An insert runs in two steps: prepare does the work that can fail, then push numbers the
 * entry and counts it. Eviction and clearing free blocks and lower the size but not the insert
 * count, so absolute indices are not reused.
 */
#include "http3/qpack_table.h"

#include <cstdlib>
#include <cstring>

#include "common/checked.h"
#include "common/invariant.h"

namespace vask::http3 {

bool qpack_entry_size(size_t name_len, size_t value_len, uint64_t* size) {
  size_t sum;
  if (!checked_add(name_len, value_len, &sum) || !checked_add(sum, 32, &sum)) return false;
  *size = sum;
  return true;
}

const QpackEntry* QpackTable::find_absolute(uint64_t absolute_index) const {
  if (entries_.empty()) return nullptr;
  uint64_t first = entries_[0].absolute_index;
  // Indices are consecutive, so the distance from the oldest is the position: with 7 oldest and 10
  // inserted, index 8 is at position 1 and index 10 gives null.
  if (absolute_index < first || absolute_index >= insert_count_) return nullptr;
  return &entries_[size_t(absolute_index - first)];
}

EngineError QpackTable::prepare(ByteSlice name, ByteSlice value, QpackEntry* entry) {
  uint64_t entry_size;
  size_t total;
  if (!qpack_entry_size(name.len, value.len, &entry_size) || !checked_add(name.len, value.len, &total))
    return EngineError::OutOfMemory;
  // Reserving before the allocation means a failure here leaves no block to free.
  EngineError e = entries_.reserve(entries_.size() + 1);
  if (!ok(e)) return e;
  // An empty name and value still ask for one byte, since malloc(0) may return null and look like
  // a failure.
  uint8_t* bytes = static_cast<uint8_t*>(std::malloc(total ? total : 1));
  if (!bytes) return EngineError::OutOfMemory;
  if (name.len) std::memcpy(bytes, name.ptr, name.len);
  if (value.len) std::memcpy(bytes + name.len, value.ptr, value.len);
  *entry = QpackEntry{bytes, name.len, value.len, entry_size, 0};
  return EngineError::Ok;
}

void QpackTable::push(QpackEntry entry) {
  entry.absolute_index = insert_count_;
  EngineError e = entries_.push_back(entry);
  VASK_INVARIANT(ok(e));  // prepare() reserved the slot; evictions keep it
  size_ += entry.size;
  ++insert_count_;
}

void QpackTable::discard(QpackEntry& entry) {
  std::free(entry.bytes);
  entry.bytes = nullptr;
}

EngineError QpackTable::append(ByteSlice name, ByteSlice value) {
  QpackEntry entry;
  EngineError e = prepare(name, value, &entry);
  if (!ok(e)) return e;
  push(entry);
  return EngineError::Ok;
}

void QpackTable::evict_oldest() {
  VASK_INVARIANT(!entries_.empty());
  size_ -= entries_[0].size;
  std::free(entries_[0].bytes);
  entries_.erase(0);
}

void QpackTable::clear() {
  for (QpackEntry& e : entries_) std::free(e.bytes);
  entries_.reset();
  size_ = 0;
}

}  // namespace vask::http3
