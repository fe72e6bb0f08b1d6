// Overflow-checked size arithmetic for buffer growth.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vask {

// Returns false (and leaves *out unspecified) when a + b overflows.
inline bool checked_add(size_t a, size_t b, size_t* out) { return !__builtin_add_overflow(a, b, out); }
inline bool checked_mul(size_t a, size_t b, size_t* out) { return !__builtin_mul_overflow(a, b, out); }

}  // namespace vask
