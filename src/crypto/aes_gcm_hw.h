// AES-128 and AES-128-GCM on the CPU's AES and carry-less multiply
// instructions (x86-64 AES-NI and PCLMULQDQ), for the packet path: the
// library's per-call parameter handling cost more than the cipher itself on
// 1200-byte packets. Callers check available() and keep the library path
// for CPUs without them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/slice.h"

namespace vask::crypto::hw {

// True when this CPU has the instructions (checked once).
bool available();

// An expanded AES-128 key and, for GCM, the powers of the hash key. Plain
// bytes: safe to copy, wiped by the owner.
struct alignas(16) Aes128Schedule {
  uint8_t round_keys[11][16];
};
inline constexpr int kHashPowers = 8;
struct alignas(16) GcmSchedule {
  Aes128Schedule aes;
  uint8_t h_powers[kHashPowers][16];  // H^1 .. H^8, byte-reflected as the multiply wants them
};

// Only when available().
void expand_key(const uint8_t key[16], Aes128Schedule* out);
void encrypt_block(const Aes128Schedule& k, const uint8_t in[16], uint8_t out[16]);
void gcm_init(const uint8_t key[16], GcmSchedule* out);

// Encrypts len bytes from in to out (the same buffer, or not overlapping)
// under nonce and writes the 16-byte tag over aad and the ciphertext.
void gcm_seal(const GcmSchedule& k, const uint8_t nonce[12], ByteSlice aad, const uint8_t* in, size_t len,
              uint8_t* out, uint8_t tag[16]);

// Decrypts len bytes from in to out (the same buffer, or not overlapping)
// and reports whether `tag` matches (compared in constant time). The caller
// wipes out when it does not.
bool gcm_open(const GcmSchedule& k, const uint8_t nonce[12], ByteSlice aad, const uint8_t* in, size_t len,
              uint8_t* out, const uint8_t tag[16]);

}  // namespace vask::crypto::hw
