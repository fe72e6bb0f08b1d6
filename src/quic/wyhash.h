// Wyhash (the "final" version 4 with its default secret): the 64-bit hash
// that turns a peer address into its path key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/slice.h"

namespace vask::quic {

uint64_t wyhash(const uint8_t* data, size_t len, uint64_t seed);

// The path key of a peer address: Wyhash with seed 0.
inline uint64_t path_key(ByteSlice address) { return wyhash(address.ptr, address.len, 0); }

}  // namespace vask::quic
