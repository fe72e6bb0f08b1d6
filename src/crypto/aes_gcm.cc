/*
 * Seals and opens AES-128-GCM messages through OpenSSL's EVP interface. init() expands the key
 * into a context once, and seal() and open() then restart that context with a new nonce, feed the
 * additional data, then the text, and finally produce or check the tag. That order is fixed by the
 * library. Because both directions change the same context, even the const methods must not run at
 * the same time on one key object. The one-shot functions build a temporary key and go through the
 * same methods.
 */
#include "crypto/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace vask::crypto {

Aes128GcmKey& Aes128GcmKey::operator=(Aes128GcmKey&& o) noexcept {
  if (this != &o) {
    free();
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}

EngineError Aes128GcmKey::init(const uint8_t key[kAesGcmKeySize]) {
  // The earlier key goes first, so a failure below leaves the object without a key rather than
  // with the old one.
  free();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return EngineError::OutOfMemory;
  // 12 bytes is the default GCM IV length, so no IV-length control is needed;
  // each call below passes only the nonce and keeps the expanded key.
  if (EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return EngineError::CryptoError;
  }
  ctx_ = ctx;
  return EngineError::Ok;
}

void Aes128GcmKey::free() {
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
}

EngineError Aes128GcmKey::seal(const uint8_t nonce[kAesGcmNonceSize], ByteSlice aad, const ByteSlice* pieces,
                               size_t count, uint8_t* out) const {
  // EVP takes lengths as int, so anything above INT_MAX is refused before the narrowing casts.
  if (ctx_ == nullptr || aad.len > size_t(INT_MAX)) return EngineError::CryptoError;
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    // Comparing with the room left keeps the sum from overflowing; total never exceeds INT_MAX.
    if (pieces[i].len > size_t(INT_MAX) - total) return EngineError::CryptoError;
    total += pieces[i].len;
  }
  int n = 0;
  // Null cipher and key arguments keep the expanded key; only the nonce is replaced and the
  // running state restarted. A nonce must never repeat under the same key, since GCM then loses
  // its protection.
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1) return EngineError::CryptoError;
  // A null output pointer tells EVP that these bytes are additional data, which must all be given
  // before the first plaintext byte.
  if (aad.len > 0 && EVP_EncryptUpdate(ctx_, nullptr, &n, aad.ptr, int(aad.len)) != 1)
    return EngineError::CryptoError;
  size_t written = 0;
  for (size_t i = 0; i < count; ++i) {
    if (pieces[i].len == 0) continue;
    if (EVP_EncryptUpdate(ctx_, out + written, &n, pieces[i].ptr, int(pieces[i].len)) != 1)
      return EngineError::CryptoError;
    written += size_t(n);
  }
  // GCM has no buffered bytes to flush, but the tag can be read only after this call.
  if (EVP_EncryptFinal_ex(ctx_, out + written, &n) != 1) return EngineError::CryptoError;
  written += size_t(n);
  if (written != total) return EngineError::CryptoError;
  // The tag goes right behind the ciphertext: pieces of 9 and 100 bytes put it at out + 109.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, int(kAesGcmTagSize), out + total) != 1)
    return EngineError::CryptoError;
  return EngineError::Ok;
}

EngineError Aes128GcmKey::open(const uint8_t nonce[kAesGcmNonceSize], ByteSlice aad, ByteSlice sealed,
                               uint8_t* out) const {
  // Also keeps the subtraction below from wrapping; out is not touched on this path.
  if (sealed.len < kAesGcmTagSize) return EngineError::DecryptFailed;
  const size_t body = sealed.len - kAesGcmTagSize;
  // Failures count as CryptoError unless the final tag check changes this. The initialised locals
  // stand above the first goto because C++ forbids jumping past an initialisation.
  EngineError result = EngineError::CryptoError;
  int n = 0;
  int written = 0;
  // The tag is copied first: with in-place decryption it would otherwise be
  // read from bytes the library may already be writing around.
  uint8_t tag[kAesGcmTagSize];
  std::memcpy(tag, sealed.ptr + body, kAesGcmTagSize);
  if (ctx_ == nullptr || aad.len > size_t(INT_MAX) || body > size_t(INT_MAX)) goto fail;
  // Switches the shared context to decryption; seal() switches it back in the same way, so the two
  // can alternate.
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1) goto fail;
  if (aad.len > 0 && EVP_DecryptUpdate(ctx_, nullptr, &n, aad.ptr, int(aad.len)) != 1) goto fail;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx_, out, &n, sealed.ptr, int(body)) != 1) goto fail;
    written = n;
  }
  // The expected tag must be in place before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, int(kAesGcmTagSize), tag) != 1) goto fail;
  if (EVP_DecryptFinal_ex(ctx_, out + written, &n) != 1) {
    result = EngineError::DecryptFailed;
    goto fail;
  }
  if (size_t(written + n) != body) goto fail;
  return EngineError::Ok;
fail:
  // Plaintext was written to out before the tag was checked, so it is wiped on failure. With a
  // 16-byte input body is 0 and there is nothing to wipe.
  if (body > 0) OPENSSL_cleanse(out, body);
  return result;
}

EngineError aes128_gcm_seal(const uint8_t key[kAesGcmKeySize], const uint8_t nonce[kAesGcmNonceSize],
                            ByteSlice aad, ByteSlice plaintext, uint8_t* out) {
  Aes128GcmKey k;
  EngineError e = k.init(key);
  if (!ok(e)) return e;
  return k.seal(nonce, aad, plaintext, out);
}

EngineError aes128_gcm_open(const uint8_t key[kAesGcmKeySize], const uint8_t nonce[kAesGcmNonceSize],
                            ByteSlice aad, ByteSlice sealed, uint8_t* out) {
  Aes128GcmKey k;
  EngineError e = k.init(key);
  if (!ok(e)) {
    // open() is not reached here, so its promise of a zeroed output is kept by hand; an input no
    // longer than the tag has no plaintext bytes.
    if (sealed.len > kAesGcmTagSize) std::memset(out, 0, sealed.len - kAesGcmTagSize);
    return e;
  }
  return k.open(nonce, aad, sealed, out);
}

}  // namespace vask::crypto
