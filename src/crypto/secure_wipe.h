// Zeroing of secrets before their memory is reused or released, in a way
// the compiler may not drop as a dead store.
#pragma once

#include <cstddef>

namespace vask::crypto {

// Overwrites the n bytes at p with zeros. Null with n 0 is fine.
void secure_wipe(void* p, size_t n);

// Wipes a region when the scope ends, whichever way it ends.
class WipeOnExit {
 public:
  WipeOnExit(void* p, size_t n) : p_(p), n_(n) {}
  ~WipeOnExit() { secure_wipe(p_, n_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  void* p_;
  size_t n_;
};

}  // namespace vask::crypto
