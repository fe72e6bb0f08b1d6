// SEC1 encodings of P-256 points.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"

namespace vask::crypto {

// 0x04 || X || Y, coordinates 32 bytes big-endian.
inline constexpr size_t kP256UncompressedPointSize = 65;

// Checks that `encoded` is a valid P-256 public point in uncompressed form.
// Errors: IdentityElement for the one-byte encoding 0x00 of the point at
// infinity; InvalidEncoding for any other length, a first byte other than
// 0x04 (compressed forms included) or a coordinate not below the field prime;
// NotSquare when (X, Y) is not on the curve; CryptoError when the library
// fails.
EngineError p256_check_point(ByteSlice encoded);

}  // namespace vask::crypto
