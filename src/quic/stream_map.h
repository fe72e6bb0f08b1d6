// Map from stream ID to an owned, heap-allocated stream record (QuicStream
// or QuicRecvStream). Records stay at one address for their life, so a
// reference taken from the map survives later insertions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "common/engine_error.h"
#include "common/invariant.h"
#include "quic/u64_map.h"

namespace vask::quic {

// Invariant: every mapped pointer is non-null and owned by the map; release
// is called on a record before it is freed.
template <typename T, void (*Release)(T&)>
class StreamMap {
 public:
  StreamMap() = default;
  ~StreamMap() { reset(); }
  StreamMap(const StreamMap&) = delete;
  StreamMap& operator=(const StreamMap&) = delete;

  size_t size() const { return map_.size(); }
  T* find(uint64_t id) {
    T** p = map_.find(id);
    return p ? *p : nullptr;
  }
  const T* find(uint64_t id) const { return const_cast<StreamMap*>(this)->find(id); }

  // Creates a fresh record under id, which must be absent. Null on
  // OutOfMemory, with nothing kept.
  T* create(uint64_t id) {
    VASK_INVARIANT(find(id) == nullptr);
    void* mem = std::malloc(sizeof(T));
    if (!mem) return nullptr;
    T* rec = new (mem) T();
    if (!ok(map_.put(id, rec))) {
      rec->~T();
      std::free(mem);
      return nullptr;
    }
    return rec;
  }

  // Releases and frees the record of id; false when there was none.
  bool destroy(uint64_t id) {
    T* rec = find(id);
    if (!rec) return false;
    map_.erase(id);
    free_record(rec);
    return true;
  }

  // Iteration over slots (no destroy while iterating): for i in
  // [0, slot_count()), used(i) then id(i) and record(i).
  size_t slot_count() const { return map_.slot_count(); }
  bool used(size_t i) const { return map_.slot(i).used; }
  uint64_t id(size_t i) const { return map_.slot(i).key; }
  T* record(size_t i) { return map_.slot(i).value; }

  void reset() {
    for (size_t i = 0; i < map_.slot_count(); ++i)
      if (map_.slot(i).used) free_record(map_.slot(i).value);
    map_.reset();
  }

 private:
  static void free_record(T* rec) {
    Release(*rec);
    rec->~T();
    std::free(rec);
  }

  U64Map<T*> map_;
};

}  // namespace vask::quic
