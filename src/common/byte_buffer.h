// Growable byte buffer on the C allocator. Never throws: growth reports
// OutOfMemory (also for sizes whose arithmetic would overflow) and leaves the
// buffer unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/engine_error.h"
#include "common/slice.h"

namespace vask {

// Invariant: len <= cap; data is null exactly when cap == 0.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { reset(); }
  ByteBuffer(ByteBuffer&& o) noexcept : data_(o.data_), len_(o.len_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.len_ = o.cap_ = 0;
  }
  ByteBuffer& operator=(ByteBuffer&& o) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return len_ == 0; }
  ByteSlice slice() const { return ByteSlice(data_, len_); }

  // Makes room for `extra` more bytes beyond size(); growth at least doubles.
  EngineError reserve_extra(size_t extra);
  // Makes the capacity at least `total` bytes.
  EngineError reserve(size_t total);
  EngineError append(const void* p, size_t n);
  EngineError append(ByteSlice s) { return append(s.ptr, s.len); }
  EngineError append_byte(uint8_t b);
  // Appends n bytes of uninitialised space and returns a pointer to it, or
  // null on OutOfMemory.
  uint8_t* grow_uninit(size_t n);

  // The caller has reserved room and written n bytes past size().
  void commit(size_t n) { len_ += n; }
  void truncate(size_t n) {
    if (n < len_) len_ = n;
  }
  void clear() { len_ = 0; }
  // Drops the first n bytes (n <= size()), moving the rest to the front.
  void consume_front(size_t n);
  // Frees the storage.
  void reset();

 private:
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

}  // namespace vask
