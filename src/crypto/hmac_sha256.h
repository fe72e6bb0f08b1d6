// HMAC-SHA-256 (RFC 2104), incremental and one-shot. Built on Sha256, so the
// state is a plain copyable value and nothing is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/slice.h"
#include "crypto/sha256.h"

namespace vask::crypto {

// Invariant: after init(), inner_ has absorbed key^ipad and outer_ key^opad.
class HmacSha256 {
 public:
  // Starts a MAC under `key` (any length; keys over 64 bytes are hashed first).
  void init(ByteSlice key);
  void update(ByteSlice data) { inner_.update(data); }
  void update(const uint8_t* data, size_t len) { inner_.update(data, len); }
  // Writes the 32-byte tag. The object must be init()ed again before reuse.
  void finish(uint8_t out[kSha256Size]);

 private:
  Sha256 inner_;
  Sha256 outer_;
};

static_assert(std::is_trivially_copyable_v<HmacSha256>);

// out = HMAC-SHA-256(key, data).
void hmac_sha256(ByteSlice key, ByteSlice data, uint8_t out[kSha256Size]);

}  // namespace vask::crypto
