// ECDSA over P-256 with SHA-256: key pairs, deterministic signatures
// (RFC 6979 nonces) in DER form, verification.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "crypto/sec1_point.h"
#include "crypto/secure_wipe.h"
#include "crypto/sha256.h"

namespace vask::crypto {

inline constexpr size_t kP256ScalarSize = 32;
// SEQUENCE { INTEGER r, INTEGER s }, each up to 33 content bytes.
inline constexpr size_t kEcdsaP256MaxDerSignature = 72;

// A signing key pair; plain value, copied freely, and every copy wiped when
// it ends. Invariant: 1 <= secret scalar < n and public_key = scalar * G,
// uncompressed SEC1.
struct EcdsaP256KeyPair {
  uint8_t secret_scalar[kP256ScalarSize];
  uint8_t public_key[kP256UncompressedPointSize];
  ~EcdsaP256KeyPair() { secure_wipe(this, sizeof *this); }
};

// The key pair whose secret is the given big-endian scalar. InvalidEncoding
// when the scalar is 0 or not below the group order n; CryptoError when the
// library fails. On error *out is zeroed.
EngineError ecdsa_p256_key_pair_from_scalar(const uint8_t scalar[kP256ScalarSize], EcdsaP256KeyPair* out);

// The key pair derived from a 32-byte seed, deterministically:
//   HMAC_DRBG (HmacDrbgSha256) instantiated with
//     seed || "vask ecdsa p-256 key from seed"
//   then candidates drawn with drbg_scalar_below(bound = n, 4 attempts);
//   the first candidate in [1, n - 1] is the secret scalar.
// A candidate is rejected with probability below 2^-32, so failure is
// practically impossible but possible: CryptoError after 4 rejections (or
// when the library fails), *out zeroed. Callers may draw another seed.
EngineError ecdsa_p256_key_pair_from_seed(const uint8_t seed[32], EcdsaP256KeyPair* out);

// Signs a SHA-256 digest with the RFC 6979 deterministic nonce and writes
// DER SEQUENCE { INTEGER r, INTEGER s } to `der` (room for
// kEcdsaP256MaxDerSignature bytes); *der_len receives its length. The same
// key and digest always give the same signature. IdentityElement when r or s
// comes out zero (never for a valid key in practice); CryptoError when the
// library fails. On error *der_len is 0.
EngineError ecdsa_p256_sign_digest(const EcdsaP256KeyPair& key, const uint8_t digest[kSha256Size],
                                   uint8_t der[kEcdsaP256MaxDerSignature], size_t* der_len);

// Verifies (r, s), given as big-endian unsigned integers of 1 to 33 bytes
// (leading zero bytes allowed), over a SHA-256 digest with the public key
// (uncompressed SEC1). Point errors as p256_check_point; InvalidEncoding
// for an empty or over-long integer; IdentityElement when r or s is zero;
// SignatureVerificationFailed when r or s is not below n or the signature
// does not match; CryptoError when the library fails.
EngineError ecdsa_p256_verify_digest(ByteSlice public_key, const uint8_t digest[kSha256Size], ByteSlice r,
                                     ByteSlice s);

// As ecdsa_p256_verify_digest with the signature in strict DER form
// (short-form lengths, minimal INTEGERs, nothing after the SEQUENCE);
// any DER fault is InvalidEncoding.
EngineError ecdsa_p256_verify_digest_der(ByteSlice public_key, const uint8_t digest[kSha256Size],
                                         ByteSlice der);

}  // namespace vask::crypto
