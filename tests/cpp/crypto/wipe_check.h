// Whether a record leaves its storage zeroed when it ends.
#pragma once

#include <algorithm>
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
  return std::all_of(storage, storage + sizeof(T), [](unsigned char b) { return b == 0; });
}

}  // namespace vask::crypto::testing
