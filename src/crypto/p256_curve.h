// Internal to src/crypto: the P-256 group and its constants, shared by point
// decoding and ECDSA. Includes OpenSSL headers; include it from src/crypto/
// sources only.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"

namespace vask::crypto::p256 {

// Group order n and field prime p, big-endian.
extern const uint8_t kOrder[32];
extern const uint8_t kPrime[32];

// a < b for 32-byte big-endian values.
bool less_than(const uint8_t a[32], const uint8_t b[32]);
bool is_zero(const uint8_t a[32]);

// Owns the group and a BN scratch context for one operation. Invariant:
// when ok() both are non-null.
class Curve {
 public:
  Curve();
  ~Curve();
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;
  bool ok() const { return group_ != nullptr && bn_ != nullptr; }
  const EC_GROUP* group() const { return group_; }
  BN_CTX* bn() const { return bn_; }

  // Decodes an uncompressed SEC1 point into `out` (a point of this group).
  // Errors as p256_check_point.
  EngineError decode_point(ByteSlice encoded, EC_POINT* out) const;

 private:
  EC_GROUP* group_ = nullptr;
  BN_CTX* bn_ = nullptr;
};

}  // namespace vask::crypto::p256
