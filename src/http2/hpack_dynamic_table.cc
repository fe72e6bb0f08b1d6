#include "http2/hpack_dynamic_table.h"

#include <cstdlib>
#include <cstring>

#include "common/checked.h"

namespace vask {

void HpackDynamicTable::set_max_size(uint64_t max_size) {
  max_size_ = max_size;
  evict_to(max_size);
}

void HpackDynamicTable::evict_oldest() {
  const Entry& e = ring_[head_];
  size_ -= e.name_length + e.value_length + kHpackEntryOverhead;
  head_ = (head_ + 1) & (ring_cap_ - 1);
  --count_;
  if (count_ == 0) {
    // Nothing is live: the bytes can be dropped without moving anything.
    base_ += bytes_.size();
    bytes_.clear();
  }
}

void HpackDynamicTable::evict_to(uint64_t target) {
  while (size_ > target && count_ > 0) evict_oldest();
}

EngineError HpackDynamicTable::grow_ring() {
  size_t cap = ring_cap_ == 0 ? 16 : ring_cap_ * 2;
  size_t bytes;
  if (!checked_mul(cap, sizeof(Entry), &bytes)) return EngineError::OutOfMemory;
  Entry* ring = static_cast<Entry*>(std::malloc(bytes));
  if (!ring) return EngineError::OutOfMemory;
  for (size_t i = 0; i < count_; ++i) ring[i] = ring_[(head_ + i) & (ring_cap_ - 1)];
  std::free(ring_);
  ring_ = ring;
  ring_cap_ = cap;
  head_ = 0;
  return EngineError::Ok;
}

// Makes `n` contiguous bytes available at the end of bytes_. Dead bytes
// (of evicted entries) are dropped only when the end is reached, and the
// buffer is then kept at least twice the size of what stays live, so the
// bytes moved by one compaction are paid for by the bytes inserted since.
EngineError HpackDynamicTable::make_room(size_t n) {
  size_t need;
  if (!checked_add(bytes_.size(), n, &need)) return EngineError::OutOfMemory;
  if (need <= bytes_.capacity()) return EngineError::Ok;
  uint64_t live_start = count_ > 0 ? ring_[head_].name_offset : base_ + bytes_.size();
  size_t dead = size_t(live_start - base_);
  bytes_.consume_front(dead);
  base_ = live_start;
  size_t want;
  if (!checked_add(bytes_.size(), n, &want) || !checked_mul(want, 2, &want))
    return EngineError::OutOfMemory;
  if (want > bytes_.capacity()) return bytes_.reserve(want);
  return EngineError::Ok;
}

EngineError HpackDynamicTable::insert(ByteSlice name, ByteSlice value) {
  uint64_t size;
  if (__builtin_add_overflow(uint64_t(name.len), uint64_t(value.len), &size) ||
      __builtin_add_overflow(size, kHpackEntryOverhead, &size) || size > max_size_) {
    evict_to(0);
    return EngineError::Ok;
  }
  evict_to(max_size_ - size);
  if (count_ == ring_cap_) {
    EngineError e = grow_ring();
    if (!ok(e)) return e;
  }
  EngineError e = make_room(name.len + value.len);
  if (!ok(e)) return e;
  Entry entry{base_ + bytes_.size(), name.len, value.len};
  if (name.len) std::memcpy(bytes_.data() + bytes_.size(), name.ptr, name.len);
  bytes_.commit(name.len);
  if (value.len) std::memcpy(bytes_.data() + bytes_.size(), value.ptr, value.len);
  bytes_.commit(value.len);
  ring_[(head_ + count_) & (ring_cap_ - 1)] = entry;
  ++count_;
  ++inserted_;
  size_ += size;
  return EngineError::Ok;
}

void HpackDynamicTable::reset() {
  bytes_.reset();
  std::free(ring_);
  ring_ = nullptr;
  ring_cap_ = head_ = count_ = 0;
  size_ = 0;
  base_ = 0;
}

}  // namespace vask
