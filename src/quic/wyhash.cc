/*
 * Hashes bytes to 64 bits by folding 128-bit products of input, seed and fixed constants, with
 * separate paths for inputs up to 16 bytes and longer ones.
 */
#include "quic/wyhash.h"

#include <cstring>

namespace vask::quic {

namespace {

constexpr uint64_t kSecret[4] = {0x2d358dccaa6c78a5ull, 0x8bb84b93962eacc9ull, 0x4b33a62ed433d4a3ull,
                                 0x4d5a2da51de1aa47ull};

// 128-bit product, low half into a and high half into b.
inline void mum(uint64_t* a, uint64_t* b) {
  unsigned __int128 r = static_cast<unsigned __int128>(*a) * *b;
  *a = uint64_t(r);
  *b = uint64_t(r >> 64);
}

inline uint64_t mix(uint64_t a, uint64_t b) {
  mum(&a, &b);
  return a ^ b;
}

// Little-endian reads, whatever the host order.
inline uint64_t read8(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t read4(const uint8_t* p) {
  return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24;
}
// One to three bytes: first, middle and last.
inline uint64_t read3(const uint8_t* p, size_t k) {
  // Short inputs reuse bytes: length 1 reads p[0] three times, length 2 reads p[0], p[1], p[1].
  return (uint64_t(p[0]) << 16) | (uint64_t(p[k >> 1]) << 8) | p[k - 1];
}

}  // namespace

uint64_t wyhash(const uint8_t* p, size_t len, uint64_t seed) {
  seed ^= mix(seed ^ kSecret[0], kSecret[1]);
  uint64_t a, b;
  if (len <= 16) {
    if (len >= 4) {
      // Step is 0 for lengths 4 to 7, 4 for 8 to 15 and 8 for 16, so the four reads overlap but
      // cover every byte.
      size_t step = (len >> 3) << 2;
      a = (read4(p) << 32) | read4(p + step);
      b = (read4(p + len - 4) << 32) | read4(p + len - 4 - step);
    } else if (len > 0) {
      a = read3(p, len);
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    size_t i = len;
    if (i >= 48) {
      // Three lanes each take 16 of every 48 bytes and are merged after the loop.
      uint64_t see1 = seed, see2 = seed;
      do {
        seed = mix(read8(p) ^ kSecret[1], read8(p + 8) ^ seed);
        see1 = mix(read8(p + 16) ^ kSecret[2], read8(p + 24) ^ see1);
        see2 = mix(read8(p + 32) ^ kSecret[3], read8(p + 40) ^ see2);
        p += 48;
        i -= 48;
      } while (i >= 48);
      seed ^= see1 ^ see2;
    }
    while (i > 16) {
      seed = mix(read8(p) ^ kSecret[1], read8(p + 8) ^ seed);
      i -= 16;
      p += 16;
    }
    // Reads the last 16 input bytes, reaching back over consumed ones if fewer remain: for length
    // 20, i is 4 and the read starts at offset 4. Length above 16 keeps it in bounds.
    a = read8(p + i - 16);
    b = read8(p + i - 8);
  }
  a ^= kSecret[1];
  b ^= seed;
  mum(&a, &b);
  return mix(a ^ kSecret[0] ^ len, b ^ kSecret[1]);
}

}  // namespace vask::quic
