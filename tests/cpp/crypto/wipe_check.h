// Whether a record leaves its storage zeroed when it ends.
#pragma once

#include <cstddef>
#include <new>

namespace vask::crypto::testing {

// Builds a T in raw storage, fills every byte of it as a secret would, ends
// it, and reports whether nothing of the fill is left behind.
template <typename T>
bool ending_wipes() {
  alignas(T) unsigned char storage[sizeof(T)];
  T* p = new (storage) T();
  // Both the fill and the read go through volatile: the compiler takes the
  // storage as dead once the object ends, and would otherwise drop the fill
  // (a type that wipes nothing would then pass) or assume the bytes read.
  volatile unsigned char* fill = reinterpret_cast<unsigned char*>(p);
  for (size_t i = 0; i < sizeof(T); ++i) fill[i] = 0xa5;
  p->~T();
  const volatile unsigned char* left = storage;
  for (size_t i = 0; i < sizeof(T); ++i)
    if (left[i] != 0) return false;
  return true;
}

}  // namespace vask::crypto::testing
