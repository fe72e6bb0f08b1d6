/*
 * Runs AES-128 and GCM directly on the x86-64 AES and carry-less multiply instructions.
 * expand_key() produces the round keys, and gcm_init() adds the hash-key powers that let eight
 * blocks be hashed with one reduction. gcm_seal() and gcm_open() share one routine that encrypts
 * or decrypts in counter mode, hashes additional data, ciphertext and lengths in that order, and
 * masks the result into a tag. Schedules are only read after setup, and working state lives on the
 * stack. Callers must check available() first; on other platforms it returns false and the rest
 * are stubs.
 */
#include "crypto/aes_gcm_hw.h"

#include <cstring>

#include "crypto/constant_time.h"

#if defined(__x86_64__)
#include <immintrin.h>

// Only these functions use the instructions; available() guards every call.
#define VASK_HW __attribute__((target("aes,pclmul,sse4.1,ssse3")))

namespace vask::crypto::hw {
namespace {

// Unaligned access, so neither packet buffers nor schedules need 16-byte alignment.
VASK_HW inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
VASK_HW inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// GHASH works on bit-reflected blocks; reversing the bytes lets the carry-less
// multiply below handle the bits within each byte.
VASK_HW inline __m128i reflect(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// The round constant is a template argument because the key-assist instruction takes it as an
// immediate.
template <int kRcon>
VASK_HW inline __m128i next_round_key(__m128i key) {
  // 0xff copies the top word to all four lanes: the previous key's last word, rotated, substituted
  // and mixed with the round constant.
  const __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, kRcon), 0xff);
  // Three shift-and-XOR steps build a running XOR, so word i becomes w0 ^ ... ^ wi, the chained
  // form of the AES key expansion.
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, t);
}

VASK_HW inline void load_round_keys(const Aes128Schedule& s, __m128i rk[11]) {
  #pragma GCC unroll 16
  for (int i = 0; i < 11; ++i) rk[i] = load(s.round_keys[i]);
}

VASK_HW inline __m128i aes(const __m128i rk[11], __m128i b) {
  b = _mm_xor_si128(b, rk[0]);
  #pragma GCC unroll 16
  for (int r = 1; r < 10; ++r) b = _mm_aesenc_si128(b, rk[r]);
  // The last AES round omits the column mixing, so it needs its own instruction.
  return _mm_aesenclast_si128(b, rk[10]);
}

// Eight blocks interleaved, so the rounds of one hide the latency of another.
VASK_HW inline void aes8(const __m128i rk[11], __m128i b[8]) {
  #pragma GCC unroll 16
  for (int j = 0; j < 8; ++j) b[j] = _mm_xor_si128(b[j], rk[0]);
  #pragma GCC unroll 16
  for (int r = 1; r < 10; ++r)
    #pragma GCC unroll 16
    for (int j = 0; j < 8; ++j) b[j] = _mm_aesenc_si128(b[j], rk[r]);
  #pragma GCC unroll 16
  for (int j = 0; j < 8; ++j) b[j] = _mm_aesenclast_si128(b[j], rk[10]);
}

// 256-bit carry-less product of a and b.
VASK_HW inline void multiply(__m128i a, __m128i b, __m128i* lo, __m128i* hi) {
  // Schoolbook multiplication on 64-bit halves: t0 is low by low, t3 high by high, and t1 the sum
  // of both cross products. t1 belongs 64 bits up, so it is split across the two results.
  const __m128i t0 = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i t1 = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  const __m128i t3 = _mm_clmulepi64_si128(a, b, 0x11);
  *lo = _mm_xor_si128(t0, _mm_slli_si128(t1, 8));
  *hi = _mm_xor_si128(t3, _mm_srli_si128(t1, 8));
}

// The product hi:lo shifted left by one bit (the reflection) and reduced
// modulo x^128 + x^7 + x^2 + x + 1. Both steps are linear, so a sum of
// products is reduced once.
VASK_HW inline __m128i reduce(__m128i lo, __m128i hi) {
  // SSE has no one-bit shift across 128 bits, so each 32-bit lane is shifted alone and its lost
  // top bit is saved here, then moved up one lane. The top lane of lo carries into the bottom of
  // hi.
  __m128i c_lo = _mm_srli_epi32(lo, 31);
  __m128i c_hi = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i carry_across = _mm_srli_si128(c_lo, 12);
  c_hi = _mm_slli_si128(c_hi, 4);
  c_lo = _mm_slli_si128(c_lo, 4);
  lo = _mm_or_si128(lo, c_lo);
  hi = _mm_or_si128(_mm_or_si128(hi, c_hi), carry_across);

  // Left shifts by 31, 30 and 25 are 32 - 1, 32 - 2 and 32 - 7: they recover the bits that the
  // per-lane right shifts by 1, 2 and 7 below drop at lane borders.
  __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  const __m128i a_hi = _mm_srli_si128(a, 4);
  a = _mm_slli_si128(a, 12);
  lo = _mm_xor_si128(lo, a);
  __m128i b = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
  b = _mm_xor_si128(b, a_hi);
  lo = _mm_xor_si128(lo, b);
  // lo now holds the multiple that cancels the low half, so adding it to hi leaves the 128-bit
  // remainder.
  return _mm_xor_si128(hi, lo);
}

VASK_HW inline __m128i gf_multiply(__m128i a, __m128i b) {
  __m128i lo, hi;
  multiply(a, b, &lo, &hi);
  return reduce(lo, hi);
}

// y is the running hash and h[i] holds H^(i+1), both in byte-reversed form.
struct Hash {
  __m128i y;
  __m128i h[kHashPowers];
};

// One step y = (y ^ block) * H; the caller must have byte-reversed the block already.
VASK_HW inline void hash_block(Hash& g, __m128i reflected) { g.y = gf_multiply(_mm_xor_si128(g.y, reflected), g.h[0]); }

// Eight blocks with one reduction: (y + x1)H^8 + x2 H^7 + ... + x8 H.
VASK_HW inline void hash_8_blocks(Hash& g, const uint8_t* p) {
  __m128i lo, hi, l, h;
  // Only the first block takes in the running hash; it gets the highest power because seven more
  // blocks follow it.
  multiply(_mm_xor_si128(g.y, reflect(load(p))), g.h[7], &lo, &hi);
  #pragma GCC unroll 16
  for (int j = 1; j < 8; ++j) {
    // Powers fall as j rises: j = 1 uses h[6], which is H^7, and j = 7 uses h[0], which is H.
    multiply(reflect(load(p + 16 * j)), g.h[7 - j], &l, &h);
    lo = _mm_xor_si128(lo, l);
    hi = _mm_xor_si128(hi, h);
  }
  g.y = reduce(lo, hi);
}

// Whole blocks, then the rest zero-padded.
VASK_HW void hash_bytes(Hash& g, const uint8_t* p, size_t n) {
  size_t i = 0;
  // For 200 bytes this takes one batch of 128, the next loop four blocks of 16, and the last 8
  // bytes are padded. Since padding ends a section, additional data and ciphertext each need a
  // single call.
  for (; n - i >= 128; i += 128) hash_8_blocks(g, p + i);
  for (; n - i >= 16; i += 16) hash_block(g, reflect(load(p + i)));
  if (i < n) {
    uint8_t last[16] = {};
    std::memcpy(last, p + i, n - i);
    hash_block(g, reflect(load(last)));
  }
}

// GCM keeps its counter big-endian in the last four bytes, hence the byte swap before it goes into
// lane 3.
VASK_HW inline __m128i counter_block(__m128i j0, uint32_t n) { return _mm_insert_epi32(j0, int(__builtin_bswap32(n)), 3); }

// out = in XOR the key stream from counter 2 on (in and out the same buffer,
// or not overlapping).
VASK_HW void counter_mode(const __m128i rk[11], __m128i j0, const uint8_t* in, size_t len, uint8_t* out) {
  // Counter value 1 is reserved for masking the tag, so data starts at 2.
  uint32_t ctr = 2;
  size_t i = 0;
  for (; len - i >= 128; i += 128, ctr += 8) {
    __m128i ks[8];
    #pragma GCC unroll 16
    // Counter blocks depend only on their number, which is why eight can be encrypted side by
    // side.
    for (int j = 0; j < 8; ++j) ks[j] = counter_block(j0, ctr + uint32_t(j));
    aes8(rk, ks);
    #pragma GCC unroll 16
    for (int j = 0; j < 8; ++j) store(out + i + 16 * j, _mm_xor_si128(load(in + i + 16 * j), ks[j]));
  }
  for (; len - i >= 16; i += 16, ++ctr) store(out + i, _mm_xor_si128(load(in + i), aes(rk, counter_block(j0, ctr))));
  // The tail goes through a local block, so nothing beyond len is read from in or written to out.
  if (i < len) {
    uint8_t block[16] = {};
    std::memcpy(block, in + i, len - i);
    store(block, _mm_xor_si128(load(block), aes(rk, counter_block(j0, ctr))));
    std::memcpy(out + i, block, len - i);
  }
}

// Both passes run over data in the first-level cache (a packet), each with
// eight independent blocks in flight. The hash covers the ciphertext: after
// encrypting, before decrypting (so in place works both ways).
VASK_HW __m128i gcm_crypt(const GcmSchedule& k, const uint8_t nonce[12], ByteSlice aad, const uint8_t* in,
                          size_t len, uint8_t* out, bool decrypt) {
  __m128i rk[11];
  load_round_keys(k.aes, rk);
  Hash g;
  g.y = _mm_setzero_si128();
  #pragma GCC unroll 16
  for (int i = 0; i < kHashPowers; ++i) g.h[i] = load(k.h_powers[i]);
  uint8_t j0_bytes[16] = {};
  std::memcpy(j0_bytes, nonce, 12);
  // With a 12-byte nonce the initial counter block is the nonce followed by the 32-bit big-endian
  // number 1.
  j0_bytes[15] = 1;
  const __m128i j0 = load(j0_bytes);
  hash_bytes(g, aad.ptr, aad.len);
  if (decrypt) hash_bytes(g, in, len);
  counter_mode(rk, j0, in, len, out);
  if (!decrypt) hash_bytes(g, out, len);
  // The closing block holds both lengths in bits, 104 and 800 for 13 bytes of additional data and
  // 100 of text. It is built in reversed order already, so it skips reflect().
  hash_block(g, _mm_set_epi64x(static_cast<long long>(uint64_t(aad.len) * 8), static_cast<long long>(uint64_t(len) * 8)));
  return _mm_xor_si128(reflect(g.y), aes(rk, j0));
}

}  // namespace

bool available() {
  // The processor is probed once, on the first call. The list must match the VASK_HW target, or an
  // unsupported instruction could be executed.
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") &&
                          __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
  return has;
}

VASK_HW void expand_key(const uint8_t key[16], Aes128Schedule* out) {
  __m128i k = load(key);
  // Round key 0 is the cipher key itself; each later key is derived from the one before, so the
  // order matters.
  store(out->round_keys[0], k);
  k = next_round_key<0x01>(k);
  store(out->round_keys[1], k);
  k = next_round_key<0x02>(k);
  store(out->round_keys[2], k);
  k = next_round_key<0x04>(k);
  store(out->round_keys[3], k);
  k = next_round_key<0x08>(k);
  store(out->round_keys[4], k);
  k = next_round_key<0x10>(k);
  store(out->round_keys[5], k);
  k = next_round_key<0x20>(k);
  store(out->round_keys[6], k);
  k = next_round_key<0x40>(k);
  store(out->round_keys[7], k);
  k = next_round_key<0x80>(k);
  store(out->round_keys[8], k);
  // The constants double each round in the AES field: 0x80 doubled is 0x100, which reduces by
  // 0x11b to 0x1b, and doubling that gives 0x36.
  k = next_round_key<0x1b>(k);
  store(out->round_keys[9], k);
  k = next_round_key<0x36>(k);
  store(out->round_keys[10], k);
}

VASK_HW void encrypt_block(const Aes128Schedule& k, const uint8_t in[16], uint8_t out[16]) {
  __m128i rk[11];
  load_round_keys(k, rk);
  store(out, aes(rk, load(in)));
}

VASK_HW void gcm_init(const uint8_t key[16], GcmSchedule* out) {
  expand_key(key, &out->aes);
  __m128i rk[11];
  load_round_keys(out->aes, rk);
  // The hash key H is the encryption of the zero block. It is reversed once here so that the
  // stored powers can be used as loaded.
  const __m128i h = reflect(aes(rk, _mm_setzero_si128()));
  __m128i p = h;
  #pragma GCC unroll 16
  for (int i = 0; i < kHashPowers; ++i) {
    // Storing before multiplying puts H itself at index 0. hash_8_blocks() reads indexes 0 to 7,
    // so kHashPowers must be at least 8.
    store(out->h_powers[i], p);
    p = gf_multiply(p, h);
  }
}

VASK_HW void gcm_seal(const GcmSchedule& k, const uint8_t nonce[12], ByteSlice aad, const uint8_t* in, size_t len,
              uint8_t* out, uint8_t tag[16]) {
  store(tag, gcm_crypt(k, nonce, aad, in, len, out, false));
}

VASK_HW bool gcm_open(const GcmSchedule& k, const uint8_t nonce[12], ByteSlice aad, const uint8_t* in, size_t len,
              uint8_t* out, const uint8_t tag[16]) {
  uint8_t expected[16];
  // Decryption has already filled out when the tags are compared, and a mismatch does not clear
  // it: the caller must discard those bytes when this returns false.
  store(expected, gcm_crypt(k, nonce, aad, in, len, out, true));
  return constant_time_equal(expected, tag, 16);
}

}  // namespace vask::crypto::hw

#else  // not x86-64: the library path serves every caller

namespace vask::crypto::hw {
// Keeps callers away from the empty stubs below, which leave their outputs unwritten.
bool available() { return false; }
void expand_key(const uint8_t*, Aes128Schedule*) {}
void encrypt_block(const Aes128Schedule&, const uint8_t*, uint8_t*) {}
void gcm_init(const uint8_t*, GcmSchedule*) {}
void gcm_seal(const GcmSchedule&, const uint8_t*, ByteSlice, const uint8_t*, size_t, uint8_t*, uint8_t*) {}
bool gcm_open(const GcmSchedule&, const uint8_t*, ByteSlice, const uint8_t*, size_t, uint8_t*, const uint8_t*) {
  // Reports failure, so a stray call can never pass for an authenticated message.
  return false;
}
}  // namespace vask::crypto::hw

#endif
