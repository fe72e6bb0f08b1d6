// HMAC_DRBG over HMAC-SHA-256, in the form RFC 6979 section 3.2 uses to draw
// deterministic ECDSA nonces, and the drawing of scalars below a bound.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "crypto/sha256.h"

namespace vask::crypto {

// The generator state (K, V). Plain value. Invariant: after instantiate(),
// K and V are those of RFC 6979 steps b-g for the seed material given.
class HmacDrbgSha256 {
 public:
  // K = 0x00.., V = 0x01.., then the two update rounds over the
  // concatenation of the given parts (RFC 6979 steps b-g with
  // seed = a || b || c). Any part may be empty.
  void instantiate(ByteSlice a, ByteSlice b = ByteSlice(), ByteSlice c = ByteSlice());
  // V = HMAC(K, V); out = V (one 32-byte block; RFC 6979 step h.2 for a
  // 256-bit group order).
  void generate(uint8_t out[kSha256Size]);
  // After a rejected candidate: K = HMAC(K, V || 0x00), V = HMAC(K, V)
  // (RFC 6979 step h.3).
  void reject();

 private:
  uint8_t k_[kSha256Size];
  uint8_t v_[kSha256Size];
};

// Draws 32-byte big-endian candidates from `drbg` until one lies in
// [1, bound - 1] and writes it to `out`; a rejected candidate advances the
// generator with reject(). CryptoError (out zeroed) after `max_attempts`
// candidates were all rejected.
EngineError drbg_scalar_below(HmacDrbgSha256& drbg, const uint8_t bound[32], unsigned max_attempts,
                              uint8_t out[32]);

// The RFC 6979 nonce k for P-256 with SHA-256: instantiates the generator
// with int2octets(secret) || bits2octets(digest) and draws k in [1, n - 1].
// `secret` is the signing scalar, `digest` the SHA-256 of the message.
// CryptoError only if an absurd number of candidates is rejected.
EngineError rfc6979_nonce_p256(const uint8_t secret[32], const uint8_t digest[kSha256Size],
                               uint8_t k[32]);

}  // namespace vask::crypto
