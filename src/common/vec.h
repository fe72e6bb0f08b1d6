// Non-throwing growable array of trivially copyable values on the C
// allocator. Growth failure is reported as OutOfMemory and changes nothing.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "common/checked.h"
#include "common/engine_error.h"

namespace vask {

// Invariant: size() <= capacity(); items [0, size()) are initialised.
template <typename T>
class Vec {
  // Growth by realloc and removal by memmove shift raw bytes and run no constructors or
  // destructors, which is valid only for such types.
  static_assert(std::is_trivially_copyable_v<T>, "Vec holds trivially copyable values only");

 public:
  Vec() = default;
  ~Vec() { reset(); }
  Vec(Vec&& o) noexcept : data_(o.data_), len_(o.len_), cap_(o.cap_) {
    // The source is left empty with a null pointer, so its destructor frees nothing and it can be
    // filled again.
    o.data_ = nullptr;
    o.len_ = o.cap_ = 0;
  }
  Vec& operator=(Vec&& o) noexcept {
    if (this != &o) {
      // The old block is freed before the new one is adopted; without the self check above, this
      // would free the very block being moved.
      reset();
      data_ = o.data_;
      len_ = o.len_;
      cap_ = o.cap_;
      o.data_ = nullptr;
      o.len_ = o.cap_ = 0;
    }
    return *this;
  }
  Vec(const Vec&) = delete;
  Vec& operator=(const Vec&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return len_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + len_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + len_; }
  // Needs at least one item: at size 0 the index would wrap around.
  T& back() { return data_[len_ - 1]; }

  EngineError reserve(size_t n) {
    if (n <= cap_) return EngineError::Ok;
    // Capacity doubles from a floor of 8, or jumps straight to the request if that is larger: the
    // ninth push_back takes 8 to 16, and reserve(100) at 16 gives 100.
    size_t want = cap_ < 8 ? 8 : cap_ * 2;
    if (want < n) want = n;
    size_t bytes;
    if (!checked_mul(want, sizeof(T), &bytes)) return EngineError::OutOfMemory;
    // A failed realloc leaves the old block alive, so data_ and cap_ change only after the null
    // check.
    void* p = std::realloc(static_cast<void*>(data_), bytes);
    if (!p) return EngineError::OutOfMemory;
    data_ = static_cast<T*>(p);
    cap_ = want;
    return EngineError::Ok;
  }
  EngineError push_back(const T& v) {
    if (len_ == cap_) {
      EngineError e = reserve(len_ + 1);
      if (!ok(e)) return e;
    }
    data_[len_++] = v;
    return EngineError::Ok;
  }
  void pop_back() { --len_; }
  // Removes item i, keeping the order of the rest.
  void erase(size_t i) {
    // The ranges overlap, hence memmove. With 5 items, erase(1) slides 3 items down. i must be
    // below size(), or the count wraps.
    std::memmove(static_cast<void*>(data_ + i), data_ + i + 1, (len_ - i - 1) * sizeof(T));
    --len_;
  }
  void truncate(size_t n) {
    if (n < len_) len_ = n;
  }
  // Keeps the block for reuse; reset() is what gives the memory back.
  void clear() { len_ = 0; }
  void reset() {
    std::free(static_cast<void*>(data_));
    data_ = nullptr;
    len_ = cap_ = 0;
  }

 private:
  T* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

}  // namespace vask
