/*
 * Validates an encoded P-256 point by decoding it into a temporary OpenSSL point, which is freed
 * before returning so that just the verdict survives.
 */
#include "crypto/sec1_point.h"

#include "crypto/p256_curve.h"

namespace vask::crypto {

EngineError p256_check_point(ByteSlice encoded) {
  p256::Curve curve;
  if (encoded.len == kP256UncompressedPointSize && curve.ok()) {
    EC_POINT* point = EC_POINT_new(curve.group());
    if (point == nullptr) return EngineError::CryptoError;
    EngineError e = curve.decode_point(encoded, point);
    EC_POINT_free(point);
    return e;
  }
  // Length, prefix and identity faults need no group.
  if (encoded.len == 1 && encoded.ptr[0] == 0x00) return EngineError::IdentityElement;
  if (encoded.len != kP256UncompressedPointSize) return EngineError::InvalidEncoding;
  // Reached with a 65-byte input when the curve is not usable.
  return EngineError::CryptoError;
}

}  // namespace vask::crypto
