// Comparison whose running time does not depend on the bytes compared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vask::crypto {

// True when the len bytes at a and b are equal; looks at every byte whatever
// the first difference. len 0 compares equal.
bool constant_time_equal(const uint8_t* a, const uint8_t* b, size_t len);

}  // namespace vask::crypto
