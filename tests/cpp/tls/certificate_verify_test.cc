// Leaf-key extraction, CertificateVerify parsing, signing and verification.
#include "tls/certificate_verify.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/sha256.h"
#include "tls/rfc8448_messages.h"
#include "tls/tls_test_support.h"

namespace vask::tls {
namespace {

using namespace testing;

// The DER object identifiers for an EC public key and for the P-256 curve. They take 9 + 10 = 19
// bytes, hence the 3013 SEQUENCE header put before them in the cases below.
const std::string kEcOids = "06072a8648ce3d0201" "06082a8648ce3d030107";

// Fills the whole seed with one byte value, so a key is the same on every run and tests get
// distinct keys by passing distinct values.
crypto::EcdsaP256KeyPair key_from(uint8_t seed_byte) {
  uint8_t seed[32];
  std::memset(seed, seed_byte, 32);
  crypto::EcdsaP256KeyPair k;
  EXPECT_EQ(crypto::ecdsa_p256_key_pair_from_seed(seed, &k), EngineError::Ok);
  return k;
}

// The uncompressed point as 130 hex digits: the tag 04, then 32 bytes each of x and y.
std::string point_hex(const crypto::EcdsaP256KeyPair& k) { return hex(k.public_key, 65); }

// A certificate-shaped byte string: some DER around a SubjectPublicKeyInfo.
Bytes certificate_with(const std::string& inner) {
  // The outer length stays 0x010a whatever `inner` holds, so the accepted cases depend on the key
  // being found by its byte pattern and not by walking the outer nesting.
  return unhex("308201" "0a" "a003020102" "020101" + inner + "300a06082a8648ce3d040302");
}

TEST(LeafPublicKeyTest, Extraction) {
  const crypto::EcdsaP256KeyPair a = key_from(1), b = key_from(2);
  const std::string spki_a = "3059" "3013" + kEcOids + "034200" + point_hex(a);
  const Bytes trace_certificate = unhex(kCertificate);
  // Header (4), empty context (1), list length (3), cert_data length (3).
  const Bytes rsa_leaf(trace_certificate.begin() + 11, trace_certificate.begin() + 11 + 0x1b0);
  // Byte 64 is the lowest byte of y. Flipping one bit there keeps the tag and x intact, so the
  // input still looks like a point and fails only on the curve equation.
  Bytes off_curve = unhex(point_hex(a));
  off_curve[64] ^= 1;
  // A usable key is the identifier pair followed by a BIT STRING of 0x42 = 66 bytes: a zero count
  // of unused bits, then the 65-byte point starting with 04. The length may be written as 42, 81
  // 42 or 88 with eight bytes. A pattern followed by something else, such as the OCTET STRING
  // header 0400, does not end the search. Finding no such place gives UnsupportedCertificate,
  // while a point found but off the curve gives NotSquare.
  struct Case {
    const char* name;
    Bytes leaf;
    EngineError want;
    std::string key;
  } cases[] = {
      {"SubjectPublicKeyInfo inside a certificate", certificate_with(spki_a), EngineError::Ok, point_hex(a)},
      {"raw 65-byte point", unhex(point_hex(b)), EngineError::Ok, point_hex(b)},
      {"raw 65 bytes off the curve", off_curve, EngineError::NotSquare, ""},
      {"long-form BIT STRING length", certificate_with("305a3013" + kEcOids + "03814200" + point_hex(a)),
       EngineError::Ok, point_hex(a)},
      {"eight length bytes", certificate_with("3061" "3013" + kEcOids + "03880000000000000042" "00" + point_hex(a)),
       EngineError::Ok, point_hex(a)},
      {"pattern first in an extension, key later",
       certificate_with("3015" + kEcOids + "0400" + spki_a), EngineError::Ok, point_hex(a)},
      {"pattern with a BIT STRING of 65 bytes only",
       certificate_with("3058" "3013" + kEcOids + "034100" + point_hex(a).substr(0, 128)),
       EngineError::UnsupportedCertificate, ""},
      {"compressed point", certificate_with("3039" "3013" + kEcOids + "034200" "03" + point_hex(a).substr(2)),
       EngineError::UnsupportedCertificate, ""},
      {"RSA key of the trace", rsa_leaf, EngineError::UnsupportedCertificate, ""},
      {"P-384 key", certificate_with("3076" "3010" "06072a8648ce3d0201" "06052b81040022" "036200" + std::string(194, 'a')),
       EngineError::UnsupportedCertificate, ""},
      {"shorter than the pattern", unhex("06072a8648ce3d0201"), EngineError::UnsupportedCertificate, ""},
      {"pattern at the very end", unhex("3000" + kEcOids), EngineError::UnsupportedCertificate, ""},
      {"key cut short", unhex("3000" + kEcOids + "034200" + point_hex(a).substr(0, 100)),
       EngineError::UnsupportedCertificate, ""},
  };
  for (const Case& c : cases) {
    LeafPublicKey k = extract_leaf_public_key(slice(c.leaf));
    EXPECT_EQ(k.error, c.want) << c.name;
    if (ok(c.want)) { EXPECT_EQ(hex(k.key), c.key) << c.name; }
  }
  // An off-curve key in the first acceptable place is reported; a valid key
  // after it is not tried.
  std::string bad = point_hex(a);
  // Digit 129 is the last of the 130. Choosing between 0 and 1 by its present value guarantees a
  // change whatever the key is.
  bad[129] = bad[129] == '0' ? '1' : '0';
  Bytes two = certificate_with("3059" "3013" + kEcOids + "034200" + bad + spki_a);
  EXPECT_EQ(extract_leaf_public_key(slice(two)).error, EngineError::NotSquare);
}

TEST(CertificateVerifyTest, ParseBody) {
  Bytes trace_cv = body_of(unhex(kCertificateVerify));
  // A body is a two-byte scheme, a two-byte signature length and the signature. Running out of
  // bytes gives Truncated; a complete body with another scheme, or with a byte left over, gives
  // EncodingError.
  struct Case {
    const char* name;
    Bytes body;
    EngineError want;
    const char* signature;
  } cases[] = {
      {"ecdsa_secp256r1_sha256", unhex("04030003aabbcc"), EngineError::Ok, "aabbcc"},
      {"rsa_pss_rsae_sha256 of the trace", trace_cv, EngineError::EncodingError, ""},
      {"byte after the signature", unhex("04030001aa00"), EngineError::EncodingError, ""},
      {"one byte", unhex("04"), EngineError::Truncated, ""},
      {"signature cut short", unhex("04030003aabb"), EngineError::Truncated, ""},
      {"no signature length", unhex("0403"), EngineError::Truncated, ""},
  };
  for (const Case& c : cases) {
    ParsedCertificateVerify p = parse_certificate_verify(slice(c.body));
    EXPECT_EQ(p.error, c.want) << c.name;
    if (ok(p.error)) { EXPECT_EQ(hex(p.signature), c.signature) << c.name; }
  }
}

TEST(CertificateVerifyTest, SignedContentLayout) {
  uint8_t hash[32];
  // Counting bytes make a shifted or reversed copy of the hash visible, which a constant fill
  // would hide.
  for (int i = 0; i < 32; ++i) hash[i] = uint8_t(i);
  // The expected layout adds up to 64 spaces + 33 bytes of context + 1 zero byte + 32 bytes of
  // hash = 130.
  uint8_t content[kCertificateVerifyContentSize];
  certificate_verify_content(hash, content);
  std::string want;
  for (int i = 0; i < 64; ++i) want += "20";
  want += hex(reinterpret_cast<const uint8_t*>("TLS 1.3, server CertificateVerify"), 33);
  want += "00" "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  EXPECT_EQ(hex(content, sizeof content), want);
}

TEST(CertificateVerifyTest, SignAndVerify) {
  const crypto::EcdsaP256KeyPair key = key_from(9), other = key_from(10);
  uint8_t hash[32], other_hash[32];
  std::memset(hash, 0xab, 32);
  std::memset(other_hash, 0xac, 32);
  // The longest DER form of a P-256 signature: 2 bytes of SEQUENCE header plus two INTEGERs of 2 +
  // 33 bytes each, 72 in all.
  uint8_t sig[72];
  size_t len = 0;
  ASSERT_EQ(sign_certificate_verify(key, hash, sig, &len), EngineError::Ok);
  ASSERT_LE(len, 72u);
  const ByteSlice pub(key.public_key, 65);
  EXPECT_EQ(verify_certificate_verify(pub, hash, ByteSlice(sig, len)), EngineError::Ok);
  // This check and the next change one input each, first the key and then the hash, so neither can
  // be ignored by the verifier unnoticed.
  EXPECT_EQ(verify_certificate_verify(ByteSlice(other.public_key, 65), hash, ByteSlice(sig, len)),
            EngineError::SignatureVerificationFailed);
  EXPECT_EQ(verify_certificate_verify(pub, other_hash, ByteSlice(sig, len)), EngineError::SignatureVerificationFailed);

  // A signature made over the client's context string does not pass as the
  // server's.
  uint8_t content[kCertificateVerifyContentSize];
  certificate_verify_content(hash, content);
  // The context starts right after the 64 spaces. Both strings are 33 bytes long, so the zero byte
  // and the hash behind them stay in place.
  std::memcpy(content + 64, "TLS 1.3, client CertificateVerify", 33);
  uint8_t digest[32], client_sig[72];
  size_t client_len = 0;
  crypto::sha256(ByteSlice(content, sizeof content), digest);
  // Signing the digest directly yields a signature that is valid for this key, so the refusal
  // below can come only from the differing content.
  ASSERT_EQ(crypto::ecdsa_p256_sign_digest(key, digest, client_sig, &client_len), EngineError::Ok);
  EXPECT_EQ(verify_certificate_verify(pub, hash, ByteSlice(client_sig, client_len)),
            EngineError::SignatureVerificationFailed);

  // Deterministic: the same key and hash sign to the same bytes.
  uint8_t again[72];
  size_t again_len = 0;
  ASSERT_EQ(sign_certificate_verify(key, hash, again, &again_len), EngineError::Ok);
  EXPECT_EQ(hex(again, again_len), hex(sig, len));

  // The point (0, 0) with a proper tag is not on the curve. Only the refusal matters here, not
  // which error reports it.
  Bytes bad_key = unhex("04" + std::string(128, '0'));
  EXPECT_NE(verify_certificate_verify(slice(bad_key), hash, ByteSlice(sig, len)), EngineError::Ok);
}

TEST(CertificateVerifyTest, MinimalDerWhenTopBitIsSet) {
  const crypto::EcdsaP256KeyPair key = key_from(3);
  bool seen_long_r = false;
  // Whether r has its top bit set depends on the hash, about half the time, so different hashes
  // are tried until one does. Signing is deterministic, so every run stops at the same one.
  for (int i = 0; i < 64 && !seen_long_r; ++i) {
    uint8_t hash[32] = {uint8_t(i)};
    uint8_t sig[72];
    size_t len = 0;
    ASSERT_EQ(sign_certificate_verify(key, hash, sig, &len), EngineError::Ok);
    ASSERT_EQ(sig[0], 0x30);
    // A single length byte is enough, as the content is at most 70 bytes. After it come the
    // INTEGER tag at 2, the length of r at 3 and its first byte at 4.
    ASSERT_EQ(sig[1], len - 2);
    // 0x21 is 33 bytes: a 32-byte r whose top bit would read as a minus sign, with 0x00 put before
    // it.
    if (sig[3] == 0x21) {
      seen_long_r = true;
      EXPECT_EQ(sig[2], 0x02);
      EXPECT_EQ(sig[4], 0x00);
      EXPECT_TRUE(sig[5] & 0x80);
    } else {
      EXPECT_LE(sig[3], 0x20);
      EXPECT_FALSE(sig[4] & 0x80) << "a 32-byte r with its top bit set needs the 0x00 prefix";
    }
  }
  EXPECT_TRUE(seen_long_r);
}

TEST(CertificateVerifyTest, DerFaults) {
  const crypto::EcdsaP256KeyPair key = key_from(4);
  uint8_t hash[32] = {1};
  uint8_t sig[72];
  size_t len = 0;
  ASSERT_EQ(sign_certificate_verify(key, hash, sig, &len), EngineError::Ok);
  const std::string good = hex(sig, len);
  // Offsets in the hex text are doubled. Four header bytes put r at digit 8; with rlen = 32 it
  // ends at 72, and after the 4 digits of the next tag and length s starts at 76.
  const size_t rlen = sig[3];
  const std::string r = good.substr(8, rlen * 2);
  const std::string s = good.substr(8 + rlen * 2 + 4);
  // Recomputes the length for each altered content, so a case fails for its intended fault and not
  // for a stale length. One byte suffices because the contents used here stay below 128.
  auto seq = [](const std::string& inner) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", unsigned(inner.size() / 2));
    return "30" + std::string(buf) + inner;
  };
  auto integer = [](const std::string& v) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", unsigned(v.size() / 2));
    return "02" + std::string(buf) + v;
  };
  const std::string rs = integer(r) + integer(s);
  char longlen[3];
  std::snprintf(longlen, sizeof longlen, "%02x", unsigned(rs.size() / 2));
  // Three kinds of refusal are kept apart: broken DER gives InvalidEncoding, a well-formed zero
  // gives IdentityElement, and a nonzero pair that does not match the key and hash gives
  // SignatureVerificationFailed. The long-form length counts as broken because a length below 128
  // has to use the single-byte form.
  struct Case {
    const char* name;
    std::string der;
    EngineError want;
  } cases[] = {
      {"as signed", good, EngineError::Ok},
      {"long-form SEQUENCE length", "3081" + std::string(longlen) + rs, EngineError::InvalidEncoding},
      {"byte after the SEQUENCE", good + "00", EngineError::InvalidEncoding},
      {"byte inside the SEQUENCE after s", seq(rs + "00"), EngineError::InvalidEncoding},
      {"wrong INTEGER tag", seq("03" + integer(r).substr(2) + integer(s)), EngineError::InvalidEncoding},
      {"33-byte r without top bit", seq(integer("0001" + std::string(62, '1')) + integer(s)),
       EngineError::InvalidEncoding},
      {"32-byte r with top bit set", seq(integer("8" + std::string(63, '1')) + integer(s)),
       EngineError::InvalidEncoding},
      {"empty r", seq("0200" + integer(s)), EngineError::InvalidEncoding},
      {"r zero", seq(integer("00") + integer(s)), EngineError::IdentityElement},
      {"s zero", seq(integer(r) + integer("00")), EngineError::IdentityElement},
      {"one byte", "30", EngineError::InvalidEncoding},
      {"r of a leading-zero 2-byte form", seq(integer("0001") + integer(s)), EngineError::SignatureVerificationFailed},
  };
  for (const Case& c : cases) {
    Bytes der = unhex(c.der);
    EXPECT_EQ(verify_certificate_verify(ByteSlice(key.public_key, 65), hash, slice(der)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vask::tls
