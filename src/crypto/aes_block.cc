/*
 * Wraps an OpenSSL ECB context so that one expanded key can encrypt many separate blocks: init()
 * builds the context, encrypt_block() feeds it 16 bytes at a time, and a null ctx_ means there is
 * no usable key.
 */
#include "crypto/aes_block.h"

#include <openssl/evp.h>

namespace vask::crypto {

Aes128BlockKey& Aes128BlockKey::operator=(Aes128BlockKey&& o) noexcept {
  if (this != &o) {
    // The context held so far has to be released before its pointer is overwritten, or it would
    // leak.
    free();
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}

EngineError Aes128BlockKey::init(const uint8_t key[kAes128KeySize]) {
  free();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return EngineError::OutOfMemory;
  if (EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    // ctx_ is still null here, so a context that was only partly set up is never visible to
    // encrypt_block().
    EVP_CIPHER_CTX_free(ctx);
    return EngineError::CryptoError;
  }
  ctx_ = ctx;
  return EngineError::Ok;
}

void Aes128BlockKey::free() {
  // OpenSSL accepts null here, which makes repeated calls and the destructor of an empty key
  // harmless.
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
}

EngineError Aes128BlockKey::encrypt_block(const uint8_t in[kAesBlockSize], uint8_t out[kAesBlockSize]) const {
  if (ctx_ == nullptr) return EngineError::CryptoError;
  // ECB without padding keeps no partial-block state, so the context can be
  // fed one block at a time forever without a final call.
  int n = 0;
  if (EVP_EncryptUpdate(ctx_, out, &n, in, int(kAesBlockSize)) != 1 || n != int(kAesBlockSize))
    return EngineError::CryptoError;
  return EngineError::Ok;
}

EngineError aes128_encrypt_block(const uint8_t key[kAes128KeySize], const uint8_t in[kAesBlockSize],
                                 uint8_t out[kAesBlockSize]) {
  // The destructor of k releases the context on both return paths.
  Aes128BlockKey k;
  EngineError e = k.init(key);
  if (!ok(e)) return e;
  return k.encrypt_block(in, out);
}

}  // namespace vask::crypto
