/*
 * Keeps bytes in one malloc-family block, with all growth going through reserve. Growth may move
 * the block, so pointers and slices taken earlier must not be used after it.
 */
#include "common/byte_buffer.h"

#include <cstdlib>

#include "common/checked.h"

namespace vask {

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
  // Without this test, a self-move would free the storage it is about to take.
  if (this != &o) {
    reset();
    data_ = o.data_;
    len_ = o.len_;
    cap_ = o.cap_;
    o.data_ = nullptr;
    o.len_ = o.cap_ = 0;
  }
  return *this;
}

EngineError ByteBuffer::reserve(size_t total) {
  if (total <= cap_) return EngineError::Ok;
  // With cap_ 64 and total 200, want goes 64, 128, 256. If doubling would overflow, the exact
  // total is requested.
  size_t want = cap_ < 64 ? 64 : cap_;
  while (want < total) {
    if (!checked_mul(want, 2, &want)) {
      want = total;
      break;
    }
  }
  // A failed realloc keeps the old block, so data_ is replaced only after success.
  void* p = std::realloc(data_, want);
  if (!p) return EngineError::OutOfMemory;
  data_ = static_cast<uint8_t*>(p);
  cap_ = want;
  return EngineError::Ok;
}

EngineError ByteBuffer::reserve_extra(size_t extra) {
  size_t total;
  if (!checked_add(len_, extra, &total)) return EngineError::OutOfMemory;
  return reserve(total);
}

EngineError ByteBuffer::append(const void* p, size_t n) {
  if (n == 0) return EngineError::Ok;
  EngineError e = reserve_extra(n);
  if (!ok(e)) return e;
  std::memcpy(data_ + len_, p, n);
  len_ += n;
  return EngineError::Ok;
}

EngineError ByteBuffer::append_byte(uint8_t b) {
  if (len_ == cap_) {
    EngineError e = reserve_extra(1);
    if (!ok(e)) return e;
  }
  data_[len_++] = b;
  return EngineError::Ok;
}

uint8_t* ByteBuffer::grow_uninit(size_t n) {
  if (!ok(reserve_extra(n))) return nullptr;
  uint8_t* p = data_ + len_;
  len_ += n;
  return p;
}

void ByteBuffer::consume_front(size_t n) {
  if (n >= len_) {
    len_ = 0;
    return;
  }
  // The ranges can overlap, which memcpy does not allow.
  std::memmove(data_, data_ + n, len_ - n);
  len_ -= n;
}

void ByteBuffer::reset() {
  std::free(data_);
  data_ = nullptr;
  len_ = cap_ = 0;
}

}  // namespace vask
