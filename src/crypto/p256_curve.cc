/*
 * Supplies the P-256 constants, comparisons on 32-byte values, and a Curve that owns the OpenSSL
 * objects. decode_point checks the encoding on plain bytes first and touches the library only for
 * the curve equation and for filling the point.
 */
#include "crypto/p256_curve.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "crypto/sec1_point.h"

namespace vask::crypto::p256 {

const uint8_t kOrder[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                            0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                            0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
const uint8_t kPrime[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Byte order equals numeric order because both values are big-endian and of the same width.
bool less_than(const uint8_t a[32], const uint8_t b[32]) { return std::memcmp(a, b, 32) < 0; }

bool is_zero(const uint8_t a[32]) {
  uint8_t acc = 0;
  for (size_t i = 0; i < 32; ++i) acc |= a[i];
  return acc == 0;
}

Curve::Curve() {
  // Either allocation may fail; the constructor cannot report it, so callers must test ok() before
  // using group() or bn().
  group_ = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  bn_ = BN_CTX_new();
}

Curve::~Curve() {
  BN_CTX_free(bn_);
  EC_GROUP_free(group_);
}

EngineError Curve::decode_point(ByteSlice encoded, EC_POINT* out) const {
  if (encoded.len == 1 && encoded.ptr[0] == 0x00) return EngineError::IdentityElement;
  if (encoded.len != kP256UncompressedPointSize || encoded.ptr[0] != 0x04) return EngineError::InvalidEncoding;
  const uint8_t* x_bytes = encoded.ptr + 1;
  const uint8_t* y_bytes = encoded.ptr + 33;
  // Coordinates must be below p, so that x and x + p cannot both encode the same point.
  if (!less_than(x_bytes, kPrime) || !less_than(y_bytes, kPrime)) return EngineError::InvalidEncoding;
  if (!ok()) return EngineError::CryptoError;
  EngineError result = EngineError::CryptoError;
  BN_CTX_start(bn_);
  BIGNUM* x = BN_CTX_get(bn_);
  BIGNUM* y = BN_CTX_get(bn_);
  BIGNUM* p = BN_CTX_get(bn_);
  BIGNUM* a = BN_CTX_get(bn_);
  BIGNUM* b = BN_CTX_get(bn_);
  BIGNUM* lhs = BN_CTX_get(bn_);
  // The right side is built as (x^2 + a) x + b. If any BN_CTX_get failed, rhs is null too, so it
  // alone is tested.
  BIGNUM* rhs = BN_CTX_get(bn_);
  // The curve equation is checked here rather than left to the library so
  // that a point off the curve is told apart from a library failure.
  if (rhs != nullptr && BN_bin2bn(x_bytes, 32, x) != nullptr && BN_bin2bn(y_bytes, 32, y) != nullptr &&
      EC_GROUP_get_curve(group_, p, a, b, bn_) == 1 && BN_mod_sqr(lhs, y, p, bn_) == 1 &&
      BN_mod_sqr(rhs, x, p, bn_) == 1 && BN_mod_add(rhs, rhs, a, p, bn_) == 1 &&
      BN_mod_mul(rhs, rhs, x, p, bn_) == 1 && BN_mod_add(rhs, rhs, b, p, bn_) == 1) {
    if (BN_cmp(lhs, rhs) != 0) {
      result = EngineError::NotSquare;
    } else if (EC_POINT_set_affine_coordinates(group_, out, x, y, bn_) == 1) {
      result = EngineError::Ok;
    }
  }
  // The namespace is spelled out because the member ok() would hide the function that takes an
  // EngineError.
  if (!vask::ok(result)) ERR_clear_error();
  BN_CTX_end(bn_);
  return result;
}

}  // namespace vask::crypto::p256
