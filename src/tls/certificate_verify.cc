/*
 * The server's proof of its key is made and checked here: a byte scan finds the P-256 point in a
 * leaf, and the signature runs over a 130-byte content built from the transcript hash. Signing and
 * verifying both build that content through certificate_verify_content, so a layout change moves
 * both sides together. A checking caller parses the body, extracts the key, then hands both to
 * verify_certificate_verify. Key and signature are slices of the caller's input, which must
 * outlive them.
 */
#include "tls/certificate_verify.h"

#include <cstring>

#include "crypto/sec1_point.h"
#include "crypto/sha256.h"
#include "tls/tls_reader.h"

namespace vask::tls {
namespace {

// DER contents of OID id-ecPublicKey then OID prime256v1.
constexpr uint8_t kP256KeyPattern[19] = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
                                         0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr size_t kPatternSize = sizeof(kP256KeyPattern);
constexpr size_t kBitStringContent = 1 + crypto::kP256UncompressedPointSize;  // 66

// Next occurrence of the pattern at or after `from`, or leaf.len. Inputs
// longer than 51 bytes use a Horspool skip table.
size_t find_pattern(ByteSlice leaf, size_t from) {
  if (leaf.len < kPatternSize) return leaf.len;
  if (leaf.len <= 51) {
    for (size_t i = from; i + kPatternSize <= leaf.len; ++i)
      if (std::memcmp(leaf.ptr + i, kP256KeyPattern, kPatternSize) == 0) return i;
    return leaf.len;
  }
  size_t skip[256];
  for (size_t& s : skip) s = kPatternSize;
  // The last pattern byte is left out, because its skip would be 0 and the search would stall.
  // Repeated bytes keep their rightmost position: 0x01 at index 17 gives a skip of 1, while 0x07
  // at index 1 gives 17.
  for (size_t i = 0; i + 1 < kPatternSize; ++i) skip[kP256KeyPattern[i]] = kPatternSize - 1 - i;
  size_t i = from;
  while (i + kPatternSize <= leaf.len) {
    if (std::memcmp(leaf.ptr + i, kP256KeyPattern, kPatternSize) == 0) return i;
    i += skip[leaf[i + kPatternSize - 1]];
  }
  return leaf.len;
}

// Offset of the 0x04 point byte when a fitting BIT STRING starts at `at`, else 0.
size_t bit_string_point(ByteSlice leaf, size_t at) {
  // Zero can stand for no match because a real result is at least at + 3, past the tag, a length
  // byte and the unused-bits byte.
  if (at >= leaf.len || leaf[at] != 0x03) return 0;
  size_t p = at + 1;
  if (p >= leaf.len) return 0;
  const uint8_t first = leaf[p++];
  uint64_t length;
  if (first == kBitStringContent) {
    length = first;
  } else if (first >= 0x81 && first <= 0x88) {
    // The low seven bits count the length bytes, so 0x81 0x42 and 0x82 0x00 0x42 both give 66.
    // Eight bytes at most just fill the uint64_t.
    const size_t n = first & 0x7f;
    if (leaf.len - p < n) return 0;
    length = 0;
    for (size_t k = 0; k < n; ++k) length = length << 8 | leaf[p + k];
    p += n;
    if (length != kBitStringContent) return 0;
  } else {
    return 0;
  }
  // With 66 bytes known to remain, both reads below and the caller's 65-byte slice stay inside the
  // leaf.
  if (leaf.len - p < length) return 0;
  if (leaf[p] != 0x00 || leaf[p + 1] != 0x04) return 0;
  return p + 1;
}

// One DER INTEGER of a signature, returned as its content bytes.
bool read_der_integer(TlsCursor& c, ByteSlice* value) {
  uint8_t tag, len;
  if (!ok(tls_read_u8(c, &tag)) || tag != 0x02) return false;
  if (!ok(tls_read_u8(c, &len)) || len < 1 || len > 33) return false;
  if (!ok(tls_read_bytes(c, len, value))) return false;
  // The 33rd byte is only a sign pad: 0x00 0x80 passes, 0x00 0x7f is refused.
  if (len == 33 && ((*value)[0] != 0x00 || ((*value)[1] & 0x80) == 0)) return false;
  // DER integers are signed, so a set top bit here would mean a negative value.
  if (len == 32 && ((*value)[0] & 0x80)) return false;
  return true;
}

bool all_zero(ByteSlice v) {
  for (uint8_t b : v)
    if (b) return false;
  return true;
}

}  // namespace

LeafPublicKey extract_leaf_public_key(ByteSlice leaf) {
  LeafPublicKey out;
  if (leaf.len == crypto::kP256UncompressedPointSize) {
    out.error = crypto::p256_check_point(leaf);
    if (ok(out.error)) out.key = leaf;
    return out;
  }
  out.error = EngineError::UnsupportedCertificate;
  for (size_t at = find_pattern(leaf, 0); at < leaf.len; at = find_pattern(leaf, at + 1)) {
    const size_t point = bit_string_point(leaf, at + kPatternSize);
    // A pattern without a fitting BIT STRING is passed over, and the scan resumes one byte further
    // on.
    if (point == 0) continue;
    ByteSlice key = leaf.sub(point, crypto::kP256UncompressedPointSize);
    out.error = crypto::p256_check_point(key);
    if (ok(out.error)) out.key = key;
    return out;
  }
  return out;
}

ParsedCertificateVerify parse_certificate_verify(ByteSlice body) {
  ParsedCertificateVerify out;
  TlsCursor c(body);
  uint16_t scheme;
  TlsCursor sig;
  if (!ok(tls_read_u16(c, &scheme))) {
    out.error = EngineError::Truncated;
  } else if (scheme != kSigEcdsaSecp256r1Sha256) {
    out.error = EngineError::EncodingError;
  } else if (!ok(tls_read_u16_vector(c, &sig))) {
    out.error = EngineError::Truncated;
  } else if (!c.at_end()) {
    out.error = EngineError::EncodingError;
  } else {
    out.signature = sig.bytes;
  }
  return out;
}

void certificate_verify_content(const uint8_t hash[kSecretSize], uint8_t out[kCertificateVerifyContentSize]) {
  static const char kContext[] = "TLS 1.3, server CertificateVerify";
  std::memset(out, 0x20, 64);
  // Copies the 33 characters without their terminator, ending at offset 97; the separator and 32
  // hash bytes then end at 130.
  std::memcpy(out + 64, kContext, 33);
  out[97] = 0x00;
  std::memcpy(out + 98, hash, kSecretSize);
}

EngineError verify_certificate_verify(ByteSlice public_key, const uint8_t hash[kSecretSize], ByteSlice signature) {
  EngineError e = crypto::p256_check_point(public_key);
  if (!ok(e)) return e;
  // The length test comes first so that the indexing and the subtraction hold for short input. Two
  // 33-byte integers give 2 * 35 = 70 content bytes, hence 72 in all.
  if (signature.len < 2 || signature[0] != 0x30 || signature[1] != signature.len - 2)
    return EngineError::InvalidEncoding;
  TlsCursor c(signature.from(2));
  ByteSlice r, s;
  if (!read_der_integer(c, &r) || !read_der_integer(c, &s) || !c.at_end()) return EngineError::InvalidEncoding;
  if (all_zero(r) || all_zero(s)) return EngineError::IdentityElement;
  uint8_t content[kCertificateVerifyContentSize];
  uint8_t digest[crypto::kSha256Size];
  certificate_verify_content(hash, content);
  crypto::sha256(ByteSlice(content, sizeof(content)), digest);
  e = crypto::ecdsa_p256_verify_digest(public_key, digest, r, s);
  // Other failures of the verifier are folded into one mismatch error.
  if (e == EngineError::IdentityElement || e == EngineError::InvalidEncoding || ok(e)) return e;
  return EngineError::SignatureVerificationFailed;
}

EngineError sign_certificate_verify(const crypto::EcdsaP256KeyPair& key, const uint8_t hash[kSecretSize],
                                    uint8_t sig[crypto::kEcdsaP256MaxDerSignature], size_t* sig_len) {
  uint8_t content[kCertificateVerifyContentSize];
  uint8_t digest[crypto::kSha256Size];
  certificate_verify_content(hash, content);
  crypto::sha256(ByteSlice(content, sizeof(content)), digest);
  if (!ok(crypto::ecdsa_p256_sign_digest(key, digest, sig, sig_len))) return EngineError::IdentityElement;
  return EngineError::Ok;
}

}  // namespace vask::tls
