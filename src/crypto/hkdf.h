// HKDF with HMAC-SHA-256 (RFC 5869) and the TLS 1.3 HKDF-Expand-Label form
// (RFC 8446 section 7.1), also used by QUIC for its packet keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/engine_error.h"
#include "common/slice.h"
#include "crypto/sha256.h"

namespace vask::crypto {

// Longest HKDF-Expand output: 255 blocks of the hash.
inline constexpr size_t kHkdfMaxOutput = 255 * kSha256Size;

// prk = HMAC-SHA-256(salt, ikm). An empty salt is allowed (RFC 5869 reads it
// as 32 zero bytes, which HMAC gives by itself).
void hkdf_extract(ByteSlice salt, ByteSlice ikm, uint8_t prk[kSha256Size]);

// Writes out_len bytes of HKDF-Expand(prk, info). TooLarge when out_len
// exceeds kHkdfMaxOutput (nothing written).
EngineError hkdf_expand(ByteSlice prk, ByteSlice info, uint8_t* out, size_t out_len);

// HKDF-Expand(secret, HkdfLabel, out_len) with HkdfLabel = u16 out_len,
// u8 length of ("tls13 " + label), "tls13 " + label, u8 context length,
// context. `label` is given WITHOUT the "tls13 " prefix (e.g. "quic key",
// "c hs traffic", "derived"); the prefix is added here. TooLarge when the
// full label exceeds 255 bytes, the context 255 bytes, or out_len
// kHkdfMaxOutput (nothing written).
EngineError hkdf_expand_label(ByteSlice secret, std::string_view label, ByteSlice context,
                              uint8_t* out, size_t out_len);

}  // namespace vask::crypto
