/*
 * Keeps two running hashes, one per padded key. Message data goes only into the inner one, and
 * finish feeds its digest to the outer one.
 */
#include "crypto/hmac_sha256.h"

#include <cstring>

#include "crypto/secure_wipe.h"

namespace vask::crypto {

void HmacSha256::init(ByteSlice key) {
  // Shorter keys stay padded with zeros; a hashed key fills the first 32 bytes.
  uint8_t block[kSha256BlockSize] = {};
  if (key.len > kSha256BlockSize) {
    sha256(key, block);
  } else if (key.len > 0) {
    std::memcpy(block, key.ptr, key.len);
  }
  uint8_t pad[kSha256BlockSize];
  for (size_t i = 0; i < kSha256BlockSize; ++i) pad[i] = block[i] ^ 0x36;
  inner_.reset();
  inner_.update(pad, sizeof pad);
  for (size_t i = 0; i < kSha256BlockSize; ++i) pad[i] = block[i] ^ 0x5c;
  outer_.reset();
  outer_.update(pad, sizeof pad);
  secure_wipe(block, sizeof block);
  secure_wipe(pad, sizeof pad);
}

void HmacSha256::finish(uint8_t out[kSha256Size]) {
  uint8_t inner_digest[kSha256Size];
  inner_.finish(inner_digest);
  outer_.update(inner_digest, sizeof inner_digest);
  outer_.finish(out);
  secure_wipe(inner_digest, sizeof inner_digest);
}

void hmac_sha256(ByteSlice key, ByteSlice data, uint8_t out[kSha256Size]) {
  HmacSha256 mac;
  mac.init(key);
  mac.update(data);
  // Output is written only after key and data are absorbed, so out may overlap data, as
  // HmacDrbgSha256 does with V.
  mac.finish(out);
}

}  // namespace vask::crypto
