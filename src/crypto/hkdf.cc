/*
 * Derives keys by chaining HMAC-SHA-256 blocks. hkdf_expand_label only serializes its arguments
 * into an info string and passes it to hkdf_expand, which does the output work and holds no state
 * between calls.
 */
#include "crypto/hkdf.h"

#include <cstring>

#include "crypto/hmac_sha256.h"
#include "crypto/secure_wipe.h"

namespace vask::crypto {

void hkdf_extract(ByteSlice salt, ByteSlice ikm, uint8_t prk[kSha256Size]) { hmac_sha256(salt, ikm, prk); }

EngineError hkdf_expand(ByteSlice prk, ByteSlice info, uint8_t* out, size_t out_len) {
  // The block counter is one byte, so 255 blocks of 32 bytes, 8160 in all, is the limit before it
  // would repeat.
  if (out_len > kHkdfMaxOutput) return EngineError::TooLarge;
  HmacSha256 keyed;
  keyed.init(prk);
  uint8_t t[kSha256Size];
  // Zero for the first round, as T(0) is empty. For out_len 42 the loop copies 32 bytes, then 10.
  size_t t_len = 0;
  size_t done = 0;
  for (uint8_t counter = 1; done < out_len; ++counter) {
    // T(i) = HMAC(PRK, T(i-1) || info || i); the keyed state is copied so
    // the key is absorbed once.
    HmacSha256 mac = keyed;
    mac.update(t, t_len);
    mac.update(info);
    mac.update(&counter, 1);
    mac.finish(t);
    t_len = kSha256Size;
    size_t n = out_len - done < kSha256Size ? out_len - done : kSha256Size;
    std::memcpy(out + done, t, n);
    done += n;
  }
  // The last block and the keyed state (never finished) derive from the PRK.
  secure_wipe(t, sizeof t);
  secure_wipe(&keyed, sizeof keyed);
  return EngineError::Ok;
}

EngineError hkdf_expand_label(ByteSlice secret, std::string_view label, ByteSlice context, uint8_t* out,
                              size_t out_len) {
  static constexpr std::string_view kPrefix = "tls13 ";
  if (label.size() > 255 - kPrefix.size() || context.len > 255 || out_len > kHkdfMaxOutput)
    return EngineError::TooLarge;
  // 2 + 1 + 255 + 1 + 255 bytes at most.
  uint8_t info[514];
  size_t n = 0;
  // For label "quic key", an empty context and out_len 16, info is 00 10 0e, the 14 characters
  // "tls13 quic key", then 00.
  info[n++] = uint8_t(out_len >> 8);
  info[n++] = uint8_t(out_len);
  info[n++] = uint8_t(kPrefix.size() + label.size());
  std::memcpy(info + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  if (!label.empty()) std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = uint8_t(context.len);
  if (context.len > 0) std::memcpy(info + n, context.ptr, context.len);
  n += context.len;
  return hkdf_expand(secret, ByteSlice(info, n), out, out_len);
}

}  // namespace vask::crypto
