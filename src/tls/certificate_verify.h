// Server authentication: the P-256 key inside a pinned leaf certificate, and
// the CertificateVerify signature (RFC 8446 section 4.4.3) made and checked
// over the transcript hash through Certificate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "crypto/ecdsa_p256.h"
#include "tls/tls_wire.h"

namespace vask::tls {

// A 65-byte uncompressed SEC1 point borrowed from the leaf; meaningful only
// when error is Ok.
struct LeafPublicKey {
  ByteSlice key;
  EngineError error = EngineError::Ok;
};

// Finds the P-256 public key of a leaf. A 65-byte input is taken as the raw
// point itself (the credential form of a server without certificate).
// Otherwise the bytes are scanned for the DER of id-ecPublicKey followed by
// prime256v1; the first occurrence followed by a BIT STRING of 66 bytes
// (short or long length form) holding 0x00 0x04 and the point wins. No other
// part of the certificate is read. Errors: UnsupportedCertificate when no
// such occurrence exists (fewer than 19 bytes, an RSA or P-384 key, ...);
// the point check's InvalidEncoding, NotSquare or IdentityElement for the
// chosen point (later occurrences are then not tried).
LeafPublicKey extract_leaf_public_key(ByteSlice leaf);

// The signature of a parsed CertificateVerify body; meaningful only when
// error is Ok.
struct ParsedCertificateVerify {
  ByteSlice signature;
  EngineError error = EngineError::Ok;
};

// Reads a CertificateVerify body: scheme 0x0403 and a u16 signature vector
// ending the body. Truncated when short; EncodingError for another scheme or
// bytes after the vector.
ParsedCertificateVerify parse_certificate_verify(ByteSlice body);

// The 130 bytes that are signed: 64 spaces, "TLS 1.3, server
// CertificateVerify", 0x00, the hash through Certificate.
inline constexpr size_t kCertificateVerifyContentSize = 130;
void certificate_verify_content(const uint8_t hash[kSecretSize], uint8_t out[kCertificateVerifyContentSize]);

// Checks a DER ECDSA signature over the content for `hash` with the 65-byte
// key. The DER form accepted: SEQUENCE with a short-form length filled
// exactly by two INTEGERs of 1 to 33 content bytes (33 only as 0x00 before a
// byte with its top bit set; a 32-byte value with its top bit set refused).
// Errors: the key's point-check error; InvalidEncoding for any DER fault;
// IdentityElement when r or s is zero; SignatureVerificationFailed when the
// signature does not match.
EngineError verify_certificate_verify(ByteSlice public_key, const uint8_t hash[kSecretSize], ByteSlice signature);

// Signs the content for `hash` with a deterministic nonce, writing minimal DER
// (at most 72 bytes) to sig. IdentityElement when signing fails.
EngineError sign_certificate_verify(const crypto::EcdsaP256KeyPair& key, const uint8_t hash[kSecretSize],
                                    uint8_t sig[crypto::kEcdsaP256MaxDerSignature], size_t* sig_len);

}  // namespace vask::tls
