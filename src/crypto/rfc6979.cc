#include "crypto/rfc6979.h"

#include <cstring>

#include "crypto/hmac_sha256.h"
#include "crypto/p256_curve.h"

namespace vask::crypto {

namespace {

// K = HMAC(K, V || marker || a || b || c), then V = HMAC(K, V). With no
// marker (marker < 0) only the V || parts form the message.
void update_round(uint8_t k[32], uint8_t v[32], int marker, ByteSlice a, ByteSlice b, ByteSlice c) {
  HmacSha256 mac;
  mac.init(ByteSlice(k, 32));
  mac.update(v, 32);
  if (marker >= 0) {
    uint8_t m = uint8_t(marker);
    mac.update(&m, 1);
  }
  mac.update(a);
  mac.update(b);
  mac.update(c);
  mac.finish(k);
  hmac_sha256(ByteSlice(k, 32), ByteSlice(v, 32), v);
}

}  // namespace

void HmacDrbgSha256::instantiate(ByteSlice a, ByteSlice b, ByteSlice c) {
  std::memset(k_, 0x00, sizeof k_);
  std::memset(v_, 0x01, sizeof v_);
  update_round(k_, v_, 0x00, a, b, c);
  update_round(k_, v_, 0x01, a, b, c);
}

void HmacDrbgSha256::generate(uint8_t out[kSha256Size]) {
  hmac_sha256(ByteSlice(k_, 32), ByteSlice(v_, 32), v_);
  std::memcpy(out, v_, kSha256Size);
}

void HmacDrbgSha256::reject() { update_round(k_, v_, 0x00, ByteSlice(), ByteSlice(), ByteSlice()); }

EngineError drbg_scalar_below(HmacDrbgSha256& drbg, const uint8_t bound[32], unsigned max_attempts,
                              uint8_t out[32]) {
  for (unsigned i = 0; i < max_attempts; ++i) {
    drbg.generate(out);
    if (!p256::is_zero(out) && p256::less_than(out, bound)) return EngineError::Ok;
    drbg.reject();
  }
  std::memset(out, 0, 32);
  return EngineError::CryptoError;
}

EngineError rfc6979_nonce_p256(const uint8_t secret[32], const uint8_t digest[kSha256Size], uint8_t k[32]) {
  // bits2octets: the digest as an integer reduced mod n. It is below 2^256,
  // which is less than 2n, so one subtraction is enough.
  uint8_t h[32];
  std::memcpy(h, digest, 32);
  if (!p256::less_than(h, p256::kOrder)) {
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
      int d = int(h[i]) - int(p256::kOrder[i]) - borrow;
      borrow = d < 0;
      h[i] = uint8_t(d + (borrow ? 256 : 0));
    }
  }
  HmacDrbgSha256 drbg;
  drbg.instantiate(ByteSlice(secret, 32), ByteSlice(h, 32));
  // Each candidate is rejected with probability below 2^-32.
  return drbg_scalar_below(drbg, p256::kOrder, 64, k);
}

}  // namespace vask::crypto
