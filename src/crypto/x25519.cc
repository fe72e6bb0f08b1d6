#include "crypto/x25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace vask::crypto {

EngineError x25519_key_pair(const uint8_t private_key[kX25519KeySize], X25519KeyPair* out) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key, kX25519KeySize);
  if (key == nullptr) {
    secure_wipe(out, sizeof *out);
    return EngineError::CryptoError;
  }
  size_t len = kX25519KeySize;
  int rc = EVP_PKEY_get_raw_public_key(key, out->public_key, &len);
  EVP_PKEY_free(key);
  if (rc != 1 || len != kX25519KeySize) {
    secure_wipe(out, sizeof *out);
    return EngineError::CryptoError;
  }
  std::memcpy(out->private_key, private_key, kX25519KeySize);
  return EngineError::Ok;
}

EngineError x25519_shared_secret(const uint8_t private_key[kX25519KeySize],
                                 const uint8_t peer_public[kX25519KeySize], uint8_t out[kX25519KeySize]) {
  EngineError result = EngineError::CryptoError;
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key, kX25519KeySize);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public, kX25519KeySize);
  EVP_PKEY_CTX* ctx = own != nullptr ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
  if (peer != nullptr && ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
      EVP_PKEY_derive_set_peer(ctx, peer) == 1) {
    size_t len = kX25519KeySize;
    // The library refuses an all-zero result itself; the check below makes
    // the outcome independent of that and names it.
    if (EVP_PKEY_derive(ctx, out, &len) == 1 && len == kX25519KeySize) {
      uint8_t acc = 0;
      for (size_t i = 0; i < kX25519KeySize; ++i) acc |= out[i];
      result = acc == 0 ? EngineError::IdentityElement : EngineError::Ok;
    } else {
      // With well-formed 32-byte keys the only refusal left is the all-zero
      // shared secret of a small-order peer key.
      result = EngineError::IdentityElement;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  if (!ok(result)) OPENSSL_cleanse(out, kX25519KeySize);
  return result;
}

}  // namespace vask::crypto
