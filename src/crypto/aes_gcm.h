// AEAD_AES_128_GCM: 16-byte key, 12-byte nonce, 16-byte tag appended to the
// ciphertext.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"

struct evp_cipher_ctx_st;

namespace vask::crypto {

inline constexpr size_t kAesGcmKeySize = 16;
inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;

// One AES-128-GCM key. The cipher context is created once by init() and
// reused by every seal() and open() (only the nonce is reset per call), so
// protecting a packet allocates nothing. One key object serves one caller at a
// time (the context holds per-call state). Move-only; a moved-from or freed key
// is not ready.
class Aes128GcmKey {
 public:
  Aes128GcmKey() = default;
  ~Aes128GcmKey() { free(); }
  Aes128GcmKey(Aes128GcmKey&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
  Aes128GcmKey& operator=(Aes128GcmKey&& o) noexcept;
  Aes128GcmKey(const Aes128GcmKey&) = delete;
  Aes128GcmKey& operator=(const Aes128GcmKey&) = delete;

  // Installs `key` (16 bytes), replacing any earlier key. OutOfMemory when the
  // context cannot be allocated, CryptoError when the library refuses the key;
  // on failure the object is not ready.
  EngineError init(const uint8_t key[kAesGcmKeySize]);
  // Releases the context; safe to call repeatedly.
  void free();
  bool ready() const { return ctx_ != nullptr; }

  // Encrypts `plaintext` under `nonce` with `aad` authenticated and writes
  // ciphertext (plaintext.len bytes) followed by the 16-byte tag to `out`,
  // which must hold plaintext.len + 16 bytes. `out` may start at
  // plaintext.ptr (in place); no other overlap is allowed. CryptoError when
  // not ready or the library fails.
  EngineError seal(const uint8_t nonce[kAesGcmNonceSize], ByteSlice aad, ByteSlice plaintext,
                   uint8_t* out) const {
    return seal(nonce, aad, &plaintext, 1, out);
  }
  // The same for a plaintext given as `count` pieces one after the other
  // (sealed as their concatenation, so a frame's header and its data need
  // not be copied together first). In place only for a single piece.
  EngineError seal(const uint8_t nonce[kAesGcmNonceSize], ByteSlice aad, const ByteSlice* pieces, size_t count,
                   uint8_t* out) const;

  // Checks and decrypts `sealed` (ciphertext followed by its 16-byte tag) and
  // writes sealed.len - 16 plaintext bytes to `out`; `out` may start at
  // sealed.ptr (in place). DecryptFailed when sealed is shorter than the tag or
  // the tag does not match: then the sealed.len - 16 bytes of `out` (if any)
  // are zeroed, so no unauthenticated plaintext is left behind. CryptoError
  // when not ready or the library fails (output zeroed too).
  EngineError open(const uint8_t nonce[kAesGcmNonceSize], ByteSlice aad, ByteSlice sealed,
                   uint8_t* out) const;

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
};

// One-shot forms for a key held as bytes (allocate a context per call; keep an
// Aes128GcmKey on hot paths). Same contracts and errors as the methods, plus
// OutOfMemory when the context cannot be allocated.
EngineError aes128_gcm_seal(const uint8_t key[kAesGcmKeySize], const uint8_t nonce[kAesGcmNonceSize],
                            ByteSlice aad, ByteSlice plaintext, uint8_t* out);
EngineError aes128_gcm_open(const uint8_t key[kAesGcmKeySize], const uint8_t nonce[kAesGcmNonceSize],
                            ByteSlice aad, ByteSlice sealed, uint8_t* out);

}  // namespace vask::crypto
