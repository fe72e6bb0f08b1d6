// Whether a record leaves its storage zeroed when it ends.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

namespace vask::crypto::testing {

// Builds a T in raw storage, fills every byte of it as a secret would, ends
// it, and reports whether nothing of the fill is left behind.
template <typename T>
bool ending_wipes() {
  alignas(T) unsigned char storage[sizeof(T)];
  T* p = new (storage) T();
  std::memset(static_cast<void*>(p), 0xa5, sizeof(T));
  p->~T();
  // Read back through volatile: the compiler takes the storage as dead once
  // the object has ended and would otherwise warn, or assume its bytes.
  const volatile unsigned char* left = storage;
  for (size_t i = 0; i < sizeof(T); ++i)
    if (left[i] != 0) return false;
  return true;
}

}  // namespace vask::crypto::testing
