// Unordered hash map from 64-bit keys (stream IDs, sequence numbers, packet
// numbers, path keys) to trivially copyable values stored inline. Open
// addressing with linear probing and backward-shift deletion; never throws:
// growth reports OutOfMemory and changes nothing. Iteration order carries no
// meaning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "common/checked.h"
#include "common/engine_error.h"

namespace vask::quic {

// Value type of a set.
struct NoValue {};

// Invariant: capacity is 0 or a power of two; size <= 3/4 of capacity; every
// key sits in the probe run that starts at its home slot.
template <typename V>
class U64Map {
  static_assert(std::is_trivially_copyable_v<V>, "U64Map holds trivially copyable values only");

 public:
  struct Slot {
    uint64_t key;
    V value;
    bool used;
  };

  U64Map() = default;
  ~U64Map() { reset(); }
  U64Map(U64Map&& o) noexcept : slots_(o.slots_), cap_(o.cap_), len_(o.len_) {
    o.slots_ = nullptr;
    o.cap_ = o.len_ = 0;
  }
  U64Map& operator=(U64Map&& o) noexcept {
    if (this != &o) {
      reset();
      slots_ = o.slots_;
      cap_ = o.cap_;
      len_ = o.len_;
      o.slots_ = nullptr;
      o.cap_ = o.len_ = 0;
    }
    return *this;
  }
  U64Map(const U64Map&) = delete;
  U64Map& operator=(const U64Map&) = delete;

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

  V* find(uint64_t key) {
    if (!len_) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & (cap_ - 1)) {
      if (!slots_[i].used) return nullptr;
      if (slots_[i].key == key) return &slots_[i].value;
    }
  }
  const V* find(uint64_t key) const { return const_cast<U64Map*>(this)->find(key); }
  bool contains(uint64_t key) const { return find(key) != nullptr; }

  // Makes room for n entries in total without further growth.
  EngineError reserve(size_t n) {
    size_t want = cap_ ? cap_ : 8;
    size_t limit;
    while (true) {
      if (!checked_mul(want, 3, &limit)) return EngineError::OutOfMemory;
      if (limit / 4 >= n) break;
      if (!checked_mul(want, 2, &want)) return EngineError::OutOfMemory;
    }
    if (want == cap_) return EngineError::Ok;
    return rehash(want);
  }

  // Inserts key with value, or replaces the value of an existing key.
  EngineError put(uint64_t key, const V& value) {
    if (V* v = find(key)) {
      *v = value;
      return EngineError::Ok;
    }
    EngineError e = reserve(len_ + 1);
    if (!ok(e)) return e;
    place(key, value);
    ++len_;
    return EngineError::Ok;
  }

  // Removes key; false when it was absent. Moves other entries, so it must
  // not be called while iterating over slots.
  bool erase(uint64_t key) {
    if (!len_) return false;
    size_t i = home(key);
    while (true) {
      if (!slots_[i].used) return false;
      if (slots_[i].key == key) break;
      i = (i + 1) & (cap_ - 1);
    }
    // Backward shift: pull later members of the run into the hole.
    size_t hole = i;
    for (size_t j = (hole + 1) & (cap_ - 1); slots_[j].used; j = (j + 1) & (cap_ - 1)) {
      size_t h = home(slots_[j].key);
      // Entry j may move to the hole when its home is not in (hole, j].
      bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (!stays) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole].used = false;
    --len_;
    return true;
  }

  void clear() {
    for (size_t i = 0; i < cap_; ++i) slots_[i].used = false;
    len_ = 0;
  }
  void reset() {
    std::free(slots_);
    slots_ = nullptr;
    cap_ = len_ = 0;
  }

  // Slot access for iteration: for i in [0, slot_count()) use slot(i) when
  // slot(i).used.
  size_t slot_count() const { return cap_; }
  const Slot& slot(size_t i) const { return slots_[i]; }
  Slot& slot(size_t i) { return slots_[i]; }

 private:
  static uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  }
  size_t home(uint64_t key) const { return size_t(mix(key)) & (cap_ - 1); }

  void place(uint64_t key, const V& value) {
    size_t i = home(key);
    while (slots_[i].used) i = (i + 1) & (cap_ - 1);
    slots_[i].key = key;
    slots_[i].value = value;
    slots_[i].used = true;
  }

  EngineError rehash(size_t new_cap) {
    size_t bytes;
    if (!checked_mul(new_cap, sizeof(Slot), &bytes)) return EngineError::OutOfMemory;
    Slot* fresh = static_cast<Slot*>(std::calloc(new_cap, sizeof(Slot)));
    if (!fresh) return EngineError::OutOfMemory;
    Slot* old = slots_;
    size_t old_cap = cap_;
    slots_ = fresh;
    cap_ = new_cap;
    for (size_t i = 0; i < old_cap; ++i)
      if (old[i].used) place(old[i].key, old[i].value);
    std::free(old);
    return EngineError::Ok;
  }

  Slot* slots_ = nullptr;
  size_t cap_ = 0;
  size_t len_ = 0;
};


// A set of 64-bit keys.
class U64Set {
 public:
  bool contains(uint64_t key) const { return map_.contains(key); }
  EngineError insert(uint64_t key) { return map_.put(key, NoValue{}); }
  bool erase(uint64_t key) { return map_.erase(key); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void clear() { map_.clear(); }
  size_t slot_count() const { return map_.slot_count(); }
  bool used(size_t i) const { return map_.slot(i).used; }
  uint64_t key(size_t i) const { return map_.slot(i).key; }

 private:
  U64Map<NoValue> map_;
};

}  // namespace vask::quic
