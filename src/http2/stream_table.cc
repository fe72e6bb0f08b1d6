/*
 * Keeps stream records reachable through a vector of pointers sorted by id, with a one-entry cache
 * in front and a short chain of spare memory behind. Inserts, erases and the lookups that miss
 * both the cache and the newest record share one binary search, so each change must leave the
 * vector sorted. Erased records are destroyed, but their raw memory may be reused by a later
 * insert.
 */
#include "http2/stream_table.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace vask {

size_t H2StreamTable::lower_bound(uint32_t id) const {
  size_t lo = 0, hi = records_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (records_[mid]->id < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

H2Stream* H2StreamTable::find(uint32_t id) const {
  if (last_found_ != nullptr && last_found_->id == id) return last_found_;
  size_t n = records_.size();
  // Streams mostly arrive in ascending order: the newest is checked first.
  H2Stream* s = nullptr;
  if (n != 0 && records_[n - 1]->id == id) {
    s = records_[n - 1];
  } else {
    size_t i = lower_bound(id);
    if (i < n && records_[i]->id == id) s = records_[i];
  }
  if (s != nullptr) last_found_ = s;
  return s;
}

H2Stream* H2StreamTable::insert(uint32_t id) {
  size_t i = lower_bound(id);
  if (i < records_.size() && records_[i]->id == id) return records_[i];
  if (!ok(records_.reserve(records_.size() + 1))) return nullptr;
  void* mem = spares_;
  if (mem != nullptr) {
    // The link to the next spare sits in the block's first bytes, so it is read before the
    // constructor overwrites them.
    std::memcpy(&spares_, mem, sizeof(void*));
    --spare_count_;
  } else {
    mem = std::malloc(sizeof(H2Stream));
    if (!mem) return nullptr;
  }
  H2Stream* s = new (mem) H2Stream();
  s->id = id;
  records_.push_back(s);  // capacity reserved above: cannot fail
  size_t n = records_.size();
  // An id below an existing one shifts the tail up: with ids 1 and 5, inserting 3 gives i = 1 and
  // n = 3, so one pointer moves.
  if (i != n - 1) {
    std::memmove(static_cast<void*>(records_.data() + i + 1), records_.data() + i, (n - 1 - i) * sizeof(H2Stream*));
    records_[i] = s;
  }
  return s;
}

void H2StreamTable::erase(uint32_t id) {
  size_t i = lower_bound(id);
  if (i >= records_.size() || records_[i]->id != id) return;
  H2Stream* s = records_[i];
  records_.erase(i);
  if (last_found_ == s) last_found_ = nullptr;
  s->~H2Stream();
  if (spare_count_ < kMaxSpares) {
    std::memcpy(static_cast<void*>(s), &spares_, sizeof(void*));
    spares_ = s;
    ++spare_count_;
  } else {
    std::free(s);
  }
}

void H2StreamTable::reset() {
  for (H2Stream* s : records_) {
    s->~H2Stream();
    std::free(s);
  }
  records_.reset();
  last_found_ = nullptr;
  while (spares_ != nullptr) {
    void* next;
    // The link lives inside the block and must be read before the block is freed.
    std::memcpy(&next, spares_, sizeof(void*));
    std::free(spares_);
    spares_ = next;
  }
  spare_count_ = 0;
}

}  // namespace vask
