// AES-128 encryption of single 16-byte blocks (QUIC header-protection masks).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"

struct evp_cipher_ctx_st;

namespace vask::crypto {

inline constexpr size_t kAes128KeySize = 16;
inline constexpr size_t kAesBlockSize = 16;

// One expanded AES-128 key. The cipher context is created once by init() and
// reused by every encrypt_block(), so masking a packet allocates nothing.
// Move-only; a moved-from or freed key is not ready. One key object serves one
// caller at a time (the context holds per-call state).
class Aes128BlockKey {
 public:
  Aes128BlockKey() = default;
  ~Aes128BlockKey() { free(); }
  Aes128BlockKey(Aes128BlockKey&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
  Aes128BlockKey& operator=(Aes128BlockKey&& o) noexcept;
  Aes128BlockKey(const Aes128BlockKey&) = delete;
  Aes128BlockKey& operator=(const Aes128BlockKey&) = delete;

  // Installs `key` (16 bytes), replacing any earlier key. OutOfMemory when the
  // context cannot be allocated, CryptoError when the library refuses the key;
  // on failure the object is not ready.
  EngineError init(const uint8_t key[kAes128KeySize]);
  // Releases the context; safe to call repeatedly.
  void free();
  bool ready() const { return ctx_ != nullptr; }

  // out = AES-128(key, in), one block, no chaining. in and out may be the same
  // buffer. CryptoError when not ready or the library fails.
  EngineError encrypt_block(const uint8_t in[kAesBlockSize], uint8_t out[kAesBlockSize]) const;

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
};

// One-shot form for a key held as bytes: expands the key, encrypts one block
// and releases the context (allocates per call; keep an Aes128BlockKey on hot
// paths). OutOfMemory or CryptoError as above.
EngineError aes128_encrypt_block(const uint8_t key[kAes128KeySize], const uint8_t in[kAesBlockSize],
                                 uint8_t out[kAesBlockSize]);

}  // namespace vask::crypto
