// SHA-256, incremental. The running state is a plain value: copying a
// Sha256 is a memcpy, so a transcript hash can be finished at any point from
// a copy while the original keeps absorbing messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/slice.h"

namespace vask::crypto {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha256BlockSize = 64;

// Invariant: always a valid running state (constructed initialised); finish()
// returns it to the initial state.
class Sha256 {
 public:
  Sha256() { reset(); }
  // Back to the state of no input.
  void reset();
  // Absorbs `data`. Cannot fail.
  void update(ByteSlice data);
  void update(const uint8_t* data, size_t len) { update(ByteSlice(data, len)); }
  // Writes the digest of everything absorbed since the last reset and resets.
  // To take a hash point and keep going, finish a copy: `Sha256(t).finish(h)`.
  void finish(uint8_t out[kSha256Size]);

 private:
  // Holds the library's SHA-256 context (a trivially copyable struct; its size
  // and alignment are checked where it is used).
  alignas(8) uint8_t state_[112];
};

static_assert(std::is_trivially_copyable_v<Sha256>);

// out = SHA-256(data).
void sha256(ByteSlice data, uint8_t out[kSha256Size]);

}  // namespace vask::crypto
