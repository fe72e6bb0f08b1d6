/*
 * Keeps the send records in one array sorted by stream id, so lookups are binary searches and an
 * insert shifts the tail. Stale records are swept in bulk during inserts. Pointers from find and
 * ensure point into that array, so a later ensure or erase can leave them dangling or on another
 * record.
 */
#include "http2/send_state.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace vask {

size_t H2SendTable::lower_bound(uint32_t id) const {
  size_t lo = 0, hi = records_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (records_[mid].id < id) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

H2SendRecord* H2SendTable::find(uint32_t id) {
  size_t i = lower_bound(id);
  return i < records_.size() && records_[i].id == id ? &records_[i] : nullptr;
}

void H2SendTable::prune(const H2Engine& e) {
  size_t kept = 0;
  for (size_t i = 0; i < records_.size(); ++i)
    if (e.streams.find(records_[i].id) != nullptr) records_[kept++] = records_[i];
  records_.truncate(kept);
}

H2SendRecord* H2SendTable::ensure(const H2Engine& e, uint32_t id) {
  if (H2SendRecord* r = find(id)) return r;
  // With 10 live streams the sweep runs at 52 records and leaves at most 10. It must precede
  // lower_bound, because it moves positions.
  if (records_.size() >= 2 * e.streams.size() + 32) prune(e);
  size_t i = lower_bound(id);
  H2SendRecord fresh;
  fresh.id = id;
  if (!ok(records_.push_back(fresh))) return nullptr;
  H2SendRecord* base = records_.data();
  // The append only made room at the end; the records from i onward now move up one.
  std::memmove(static_cast<void*>(base + i + 1), base + i, (records_.size() - 1 - i) * sizeof(H2SendRecord));
  base[i] = fresh;
  return &base[i];
}

void H2SendTable::erase(uint32_t id) {
  size_t i = lower_bound(id);
  if (i < records_.size() && records_[i].id == id) records_.erase(i);
}

H2SendState* create_h2_send_state() {
  void* mem = std::malloc(sizeof(H2SendState));
  if (mem == nullptr) return nullptr;
  return new (mem) H2SendState();
}

void destroy_h2_send_state(H2SendState* s) {
  if (s == nullptr) return;
  s->~H2SendState();
  std::free(s);
}

EngineError note_head_request(H2SendState& s, const H2Engine& e, uint32_t id) {
  H2SendRecord* r = s.records.ensure(e, id);
  if (r == nullptr) return EngineError::OutOfMemory;
  r->bodyless = true;
  return EngineError::Ok;
}

}  // namespace vask
