// X25519 Diffie-Hellman (RFC 7748).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "crypto/secure_wipe.h"

namespace vask::crypto {

inline constexpr size_t kX25519KeySize = 32;

// A key pair; plain value, copied freely, and every copy wiped when it ends.
// Invariant: public_key is the X25519 public key of private_key (as made by
// x25519_key_pair).
struct X25519KeyPair {
  uint8_t private_key[kX25519KeySize];
  uint8_t public_key[kX25519KeySize];
  ~X25519KeyPair() { secure_wipe(this, sizeof *this); }
};

// Builds the key pair whose private key is the 32 given bytes (clamped by the
// function itself, as RFC 7748 defines). CryptoError when the library fails.
EngineError x25519_key_pair(const uint8_t private_key[kX25519KeySize], X25519KeyPair* out);

// out = X25519(private_key, peer_public). IdentityElement when the result is
// all zero (a small-order peer key); CryptoError when the library fails.
// On any error `out` is zeroed.
EngineError x25519_shared_secret(const uint8_t private_key[kX25519KeySize],
                                 const uint8_t peer_public[kX25519KeySize], uint8_t out[kX25519KeySize]);

}  // namespace vask::crypto
