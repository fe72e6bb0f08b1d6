/*
 * Checks P-256 key derivation, deterministic nonces, signing and verification against published
 * vectors, independently computed values and the openssl command-line tool. Messages are hashed
 * first, because the signing and verifying functions take a 32-byte digest. Signatures are
 * compared as fixed-width r and s for the vectors, and as exact DER where the encoding itself is
 * under test. The refusal tests pin the exact error code, and some also require a zeroed output.
 * The last test exchanges keys, digests and signatures with the tool as files in a temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/ecdsa_p256.h"
#include "crypto/rfc6979.h"
#include "crypto/sha256.h"
#include "crypto/test_hex.h"

namespace vask::crypto {
namespace {

using testing::hex;
using testing::norm;
using testing::slice;
using testing::unhex;

// The P-256 key pair of RFC 6979 Appendix A.2.5.
constexpr const char* kSecret = "c9a293c34be6be57c3a75dc1d94913f4a5d50efee38e74ddc832cdeb8799b990";
// An uncompressed point: the byte 04, then x and y of 32 bytes each, 65 bytes in all.
constexpr const char* kPublic =
    "04"
    "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
constexpr const char* kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

EcdsaP256KeyPair rfc_key() {
  EcdsaP256KeyPair kp;
  EXPECT_EQ(ecdsa_p256_key_pair_from_scalar(unhex(kSecret).data(), &kp), EngineError::Ok);
  return kp;
}

std::vector<uint8_t> digest_of(const std::string& m) {
  std::vector<uint8_t> d(32);
  sha256(ByteSlice(m), d.data());
  return d;
}

// Splits a DER signature this module produced into 32-byte r and s.
bool split_der(const uint8_t* der, size_t len, std::string* r, std::string* s) {
  // The smallest possible form is 8 bytes: a 2-byte header and two integers of 3 bytes. A one-byte
  // length is enough, since a P-256 signature has at most 2 * 35 = 70 bytes of content, below the
  // 128 where the long form starts.
  if (len < 8 || der[0] != 0x30 || der[1] != len - 2) return false;
  size_t p = 2;
  std::string* out[2] = {r, s};
  for (std::string* o : out) {
    if (der[p] != 0x02) return false;
    size_t n = der[p + 1];
    const uint8_t* v = der + p + 2;
    p += 2 + n;
    // Comes before the copy, so an integer length that runs past the end is refused before its
    // bytes are read.
    if (p > len) return false;
    std::vector<uint8_t> fixed(32, 0);
    // Right-aligns the integer in 32 bytes. A padded one has n = 33, so skip = 1 drops the 0x00;
    // one of 31 bytes has skip = 0 and keeps one leading zero from fixed.
    size_t skip = n > 32 ? n - 32 : 0;
    std::copy(v + skip, v + n, fixed.end() - (n - skip));
    *o = hex(fixed);
  }
  return p == len;
}

struct SignCase {
  const char* message;
  const char* k;
  const char* r;
  const char* s;
};

const SignCase kSignCases[] = {
    {"sample", "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60",
     "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
     "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
    {"test", "d16b6ae827f17175e040871a1c7ec3500192c4c92677336ec2537acaee0008e0",
     "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
     "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
};

TEST(EcdsaP256, PublicKeyFromScalar) {
  struct Case {
    const char* name;
    const char* scalar;
    const char* public_key;
  };
  // Scalars 1 and n - 1 are the two ends of the valid range. Their points share x and have y
  // values that add up to the field prime, since (n - 1)G = -G.
  const Case cases[] = {
      {"rfc 6979 key", kSecret, kPublic},
      {"one gives the generator", "0000000000000000000000000000000000000000000000000000000000000001",
       "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
       "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"},
      {"n - 1 gives the negated generator", "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550",
       "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
       "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EcdsaP256KeyPair kp;
    ASSERT_EQ(ecdsa_p256_key_pair_from_scalar(unhex(c.scalar).data(), &kp), EngineError::Ok);
    EXPECT_EQ(hex(kp.secret_scalar, 32), c.scalar);
    EXPECT_EQ(hex(kp.public_key, 65), norm(c.public_key));
  }
}

TEST(EcdsaP256, ScalarsOutsideTheGroupAreRefused) {
  // Zero, n, n + 1 and 2^256 - 1. A value outside 1 to n - 1 is refused, not reduced, so n + 1
  // must not quietly become 1.
  const char* bad[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      kOrder,
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    EcdsaP256KeyPair kp;
    // Filled with 0xaa so that the zeros expected below can come only from the failing call. Their
    // 130 digits are the 65 bytes of the public key.
    std::fill(reinterpret_cast<uint8_t*>(&kp), reinterpret_cast<uint8_t*>(&kp) + sizeof kp, 0xaa);
    EXPECT_EQ(ecdsa_p256_key_pair_from_scalar(unhex(s).data(), &kp), EngineError::InvalidEncoding);
    EXPECT_EQ(hex(kp.public_key, 65), std::string(130, '0'));
  }
}

TEST(EcdsaP256, DeterministicNoncesAndSignaturesMatchRfc6979) {
  EcdsaP256KeyPair kp = rfc_key();
  for (const SignCase& c : kSignCases) {
    SCOPED_TRACE(c.message);
    auto digest = digest_of(c.message);
    uint8_t k[32];
    ASSERT_EQ(rfc6979_nonce_p256(kp.secret_scalar, digest.data(), k), EngineError::Ok);
    EXPECT_EQ(hex(k, 32), c.k);

    uint8_t der[kEcdsaP256MaxDerSignature];
    // The length varies with the values and is set by the call. "sample" has the top bit set in
    // both r and s and takes 72 bytes; "test" needs a pad on r only and takes 71.
    size_t len = 0;
    ASSERT_EQ(ecdsa_p256_sign_digest(kp, digest.data(), der, &len), EngineError::Ok);
    std::string r, s;
    ASSERT_TRUE(split_der(der, len, &r, &s)) << hex(der, len);
    EXPECT_EQ(r, c.r);
    EXPECT_EQ(s, c.s);
    // Minimal DER: a leading zero only where the top bit is set ("test" has
    // an s starting with 0x01, which must not be padded to 32 bytes).
    EXPECT_EQ(ecdsa_p256_verify_digest_der(ByteSlice(kp.public_key, 65), digest.data(), ByteSlice(der, len)),
              EngineError::Ok);
    uint8_t again[kEcdsaP256MaxDerSignature];
    size_t again_len = 0;
    ASSERT_EQ(ecdsa_p256_sign_digest(kp, digest.data(), again, &again_len), EngineError::Ok);
    EXPECT_EQ(hex(again, again_len), hex(der, len));
  }
}

TEST(EcdsaP256, DigestsAboveTheGroupOrderAreReducedForTheNonce) {
  // bits2octets reduces the digest mod n, so a digest and the same digest
  // minus n give the same nonce (value computed independently).
  EcdsaP256KeyPair kp = rfc_key();
  const char* expected_k = "a2d7ccca091233c3888120593a491e2281e641361334223e6e5c3c7a217b7c8d";
  // The first digest is 2^256 - 1 and the second is that minus n. One subtraction is enough for
  // any 32-byte digest, because n is above 2^255. Both must also sign and verify, so the two sides
  // have to treat a large digest alike.
  for (const char* digest : {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                             "00000000ffffffff00000000000000004319055258e8617b0c46353d039cdaae"}) {
    SCOPED_TRACE(digest);
    uint8_t k[32];
    ASSERT_EQ(rfc6979_nonce_p256(kp.secret_scalar, unhex(digest).data(), k), EngineError::Ok);
    EXPECT_EQ(hex(k, 32), expected_k);
    uint8_t der[kEcdsaP256MaxDerSignature];
    size_t len = 0;
    ASSERT_EQ(ecdsa_p256_sign_digest(kp, unhex(digest).data(), der, &len), EngineError::Ok);
    EXPECT_EQ(ecdsa_p256_verify_digest_der(ByteSlice(kp.public_key, 65), unhex(digest).data(), ByteSlice(der, len)),
              EngineError::Ok);
  }
}

TEST(EcdsaP256, VerificationOutcomes) {
  EcdsaP256KeyPair kp = rfc_key();
  auto digest = digest_of("sample");
  auto r = unhex(kSignCases[0].r);
  auto s = unhex(kSignCases[0].s);
  auto other = digest_of("samplf");
  ByteSlice pub(kp.public_key, 65);
  // The pair for scalar 1 supplies a valid point that did not make the signature, so its row fails
  // in the signature equation and not while the key is decoded.
  EcdsaP256KeyPair generator;
  ASSERT_EQ(ecdsa_p256_key_pair_from_scalar(
                unhex("0000000000000000000000000000000000000000000000000000000000000001").data(), &generator),
            EngineError::Ok);
  auto r_padded = unhex(std::string("00") + kSignCases[0].r);
  // Same length as r_padded but with a first byte of 01, so the two rows show that the value
  // decides and not the byte count alone.
  auto r_plus_n = unhex("01" + std::string(64, '0'));  // 2^256 > n
  auto zero = unhex("00");
  auto order = unhex(kOrder);
  std::vector<uint8_t> bad_point(kp.public_key, kp.public_key + 65);
  // Flips the lowest bit of y. For a given x just y and its negative lie on the curve, and this is
  // neither.
  bad_point[64] ^= 1;
  std::vector<uint8_t> r_flipped = r;
  r_flipped[31] ^= 1;

  struct Case {
    const char* name;
    ByteSlice key;
    const uint8_t* digest;
    ByteSlice r;
    ByteSlice s;
    EngineError expected;
  };
  // A zero r or s, a value of n or more, an empty integer and a point off the curve give four
  // different codes. A value of n or more counts as a failed verification, not as a bad encoding.
  const Case cases[] = {
      {"valid", pub, digest.data(), slice(r), slice(s), EngineError::Ok},
      {"valid with a leading zero byte on r", pub, digest.data(), slice(r_padded), slice(s), EngineError::Ok},
      {"other digest", pub, other.data(), slice(r), slice(s), EngineError::SignatureVerificationFailed},
      {"other key", ByteSlice(generator.public_key, 65), digest.data(), slice(r), slice(s),
       EngineError::SignatureVerificationFailed},
      {"r changed", pub, digest.data(), slice(r_flipped), slice(s), EngineError::SignatureVerificationFailed},
      {"r and s swapped", pub, digest.data(), slice(s), slice(r), EngineError::SignatureVerificationFailed},
      {"r zero", pub, digest.data(), slice(zero), slice(s), EngineError::IdentityElement},
      {"s zero", pub, digest.data(), slice(r), slice(zero), EngineError::IdentityElement},
      {"r equal to n", pub, digest.data(), slice(order), slice(s), EngineError::SignatureVerificationFailed},
      {"s above 2^256", pub, digest.data(), slice(r), slice(r_plus_n), EngineError::SignatureVerificationFailed},
      {"empty r", pub, digest.data(), ByteSlice(), slice(s), EngineError::InvalidEncoding},
      {"key off the curve", slice(bad_point), digest.data(), slice(r), slice(s), EngineError::NotSquare},
      {"key of wrong length", ByteSlice(kp.public_key, 64), digest.data(), slice(r), slice(s),
       EngineError::InvalidEncoding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ecdsa_p256_verify_digest(c.key, c.digest, c.r, c.s), c.expected);
  }
}

TEST(EcdsaP256, StrictDerSignatures) {
  EcdsaP256KeyPair kp = rfc_key();
  auto digest = digest_of("sample");
  std::string r = kSignCases[0].r;  // top bit set: encoded with a 0x00 pad
  std::string s = kSignCases[0].s;  // top bit set
  // The content length 0x46 = 70 is two integers of 2 + 33 bytes. Rows that change the size of an
  // integer adapt it, for example 0x45 without one pad and 0x25 with an empty r, so that the outer
  // length still matches and the integer itself is what gets refused.
  std::string good = "3046" "022100" + r + "022100" + s;
  struct Case {
    const char* name;
    std::string der;
    EngineError expected;
  };
  const Case cases[] = {
      {"valid", good, EngineError::Ok},
      {"long-form sequence length", "308146" "022100" + r + "022100" + s, EngineError::InvalidEncoding},
      {"sequence length too long", "3047" "022100" + r + "022100" + s, EngineError::InvalidEncoding},
      {"trailing byte", good + "00", EngineError::InvalidEncoding},
      {"missing pad makes r negative", "3045" "0220" + r + "022100" + s, EngineError::InvalidEncoding},
      {"integer of 34 bytes", "3047" "02220000" + r + "022100" + s, EngineError::InvalidEncoding},
      {"wrong integer tag", "3046" "032100" + r + "022100" + s, EngineError::InvalidEncoding},
      {"empty integer", "3025" "0200" "022100" + s, EngineError::InvalidEncoding},
      {"only a header", "3000", EngineError::InvalidEncoding},
      {"empty", "", EngineError::InvalidEncoding},
      {"zero r", "3026" "020100" "022100" + s, EngineError::IdentityElement},
  };
  // The row with a zero r is well-formed DER, so it gets through the parser and is refused for its
  // value, with another code than the encoding errors.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ecdsa_p256_verify_digest_der(ByteSlice(kp.public_key, 65), digest.data(), slice(unhex(c.der))),
              c.expected);
  }
  // An s whose top bit is clear is written without a pad; padding it
  // anyway is not minimal.
  auto test_digest = digest_of("test");
  std::string r2 = kSignCases[1].r;
  std::string s2 = kSignCases[1].s;
  // r2 starts with f1 and needs its pad, s2 starts with 01 and must not have one: 35 + 34 = 69 =
  // 0x45.
  std::string der2 = "3045" "022100" + r2 + "0220" + s2;
  EXPECT_EQ(ecdsa_p256_verify_digest_der(ByteSlice(kp.public_key, 65), test_digest.data(), slice(unhex(der2))),
            EngineError::Ok);
  std::string padded_s2 = "3046" "022100" + r2 + "022100" + s2;  // 0x00 before 0x01: not minimal
  EXPECT_EQ(ecdsa_p256_verify_digest_der(ByteSlice(kp.public_key, 65), test_digest.data(), slice(unhex(padded_s2))),
            EngineError::InvalidEncoding);
}

// Key pairs from seeds, checked against values computed independently.
TEST(EcdsaP256, KeyPairFromSeedIsDeterministicAndInRange) {
  struct Case {
    const char* seed;
    const char* scalar;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "6f68a1fbd3ac37d00c619157299454ee6f498da580ec129b9be6bdaa7fdd2211"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8cd2dfdec0b4dfa16a787896cde5e57502ed3c7fe878aec937c953aa711c0601"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    EcdsaP256KeyPair a, b, from_scalar;
    ASSERT_EQ(ecdsa_p256_key_pair_from_seed(unhex(c.seed).data(), &a), EngineError::Ok);
    ASSERT_EQ(ecdsa_p256_key_pair_from_seed(unhex(c.seed).data(), &b), EngineError::Ok);
    EXPECT_EQ(hex(a.secret_scalar, 32), c.scalar);
    EXPECT_EQ(hex(b.public_key, 65), hex(a.public_key, 65));
    ASSERT_EQ(ecdsa_p256_key_pair_from_scalar(a.secret_scalar, &from_scalar), EngineError::Ok);
    EXPECT_EQ(hex(from_scalar.public_key, 65), hex(a.public_key, 65));
    auto digest = digest_of("seeded");
    uint8_t der[kEcdsaP256MaxDerSignature];
    size_t len = 0;
    ASSERT_EQ(ecdsa_p256_sign_digest(a, digest.data(), der, &len), EngineError::Ok);
    EXPECT_EQ(ecdsa_p256_verify_digest_der(ByteSlice(a.public_key, 65), digest.data(), ByteSlice(der, len)),
              EngineError::Ok);
  }
}

TEST(HmacDrbg, CandidatesAreRejectedUntilOneIsInRangeAndTheBoundHolds) {
  // Read as a big-endian number, so a candidate is below this bound exactly when its top bit is
  // clear.
  uint8_t half[32] = {0x80};  // 2^255
  // For this seed the first two candidates are at or above 2^255; the third
  // (checked independently) is accepted.
  std::vector<uint8_t> seed(32, 0x02);
  HmacDrbgSha256 drbg;
  drbg.instantiate(slice(seed));
  uint8_t out[32];
  ASSERT_EQ(drbg_scalar_below(drbg, half, 8, out), EngineError::Ok);
  EXPECT_EQ(hex(out, 32), "0e8b1e61269d0f12ee1134a33920b20a4396b6a2e45a4afa8495e6b377c369b7");
  // With only two attempts the same draw fails and leaves nothing behind.
  drbg.instantiate(slice(seed));
  // The buffer still holds the scalar accepted above, so the zeros checked next prove that a
  // failed search clears it. Instantiating again has restarted the sequence, which makes the two
  // candidates the same rejected ones.
  EXPECT_EQ(drbg_scalar_below(drbg, half, 2, out), EngineError::CryptoError);
  EXPECT_EQ(hex(out, 32), std::string(64, '0'));
  // A bound of 1 admits nothing: the attempt limit ends the search.
  uint8_t one[32] = {};
  // The lowest scalar allowed is 1 and the bound itself is excluded, hence an empty range.
  one[31] = 1;
  drbg.instantiate(slice(seed));
  EXPECT_EQ(drbg_scalar_below(drbg, one, 16, out), EngineError::CryptoError);
  EXPECT_EQ(drbg_scalar_below(drbg, one, 0, out), EngineError::CryptoError);
}

// Interop with the openssl command-line tool: it must accept our
// signatures, and we must accept its own.
class OpensslPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
    // A writable array, because mkdtemp replaces the X characters in place. The member dir_ is set
    // only once the directory exists.
    char tmpl[] = "/tmp/vask-ecdsa-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed SetUp. The path is then empty, and nothing may
    // be removed.
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  void write(const std::string& name, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen((dir_ + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  std::vector<uint8_t> read(const std::string& name) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen((dir_ + "/" + name).c_str(), "rb");
    if (f == nullptr) return out;
    // An int, so that the byte 0xff stays distinct from EOF.
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(uint8_t(c));
    std::fclose(f);
    return out;
  }
  // Returns the shell's status, 0 only if both the cd and the tool succeed. File names in args are
  // relative to dir_, and the tool's output is dropped.
  int run(const std::string& args) {
    return std::system(("cd '" + dir_ + "' && openssl " + args + " >/dev/null 2>&1").c_str());
  }
  // SubjectPublicKeyInfo for a P-256 point.
  static std::vector<uint8_t> spki(const EcdsaP256KeyPair& kp) {
    // These 26 bytes end in a bit string header: 0x42 = 66 is one byte for the unused-bit count
    // plus the 65-byte point. The outer 0x59 = 89 covers the remaining 24 + 65 bytes, so the
    // prefix fits just this key size.
    auto out = unhex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
    out.insert(out.end(), kp.public_key, kp.public_key + 65);
    return out;
  }
  // SEC1 ECPrivateKey with the curve named.
  static std::vector<uint8_t> sec1_private(const EcdsaP256KeyPair& kp) {
    // The length 0x31 = 49 counts 3 bytes of version, 34 of the scalar with its header and 12 of
    // tail. The optional public key is left out.
    auto out = unhex("30310201010420");
    out.insert(out.end(), kp.secret_scalar, kp.secret_scalar + 32);
    auto tail = unhex("a00a06082a8648ce3d030107");
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
  std::string dir_;
};

TEST_F(OpensslPeer, AcceptsOurSignaturesAndWeAcceptItsOwn) {
  EcdsaP256KeyPair seeded;
  ASSERT_EQ(ecdsa_p256_key_pair_from_seed(unhex(std::string(64, '7')).data(), &seeded), EngineError::Ok);
  for (const EcdsaP256KeyPair& kp : {rfc_key(), seeded}) {
    SCOPED_TRACE(hex(kp.public_key, 65));
    write("pub.der", spki(kp));
    write("priv.der", sec1_private(kp));
    for (const char* message : {"sample", "TLS 1.3, server CertificateVerify", ""}) {
      SCOPED_TRACE(message);
      auto digest = digest_of(message);
      write("digest.bin", digest);
      uint8_t der[kEcdsaP256MaxDerSignature];
      size_t len = 0;
      ASSERT_EQ(ecdsa_p256_sign_digest(kp, digest.data(), der, &len), EngineError::Ok);
      write("sig.der", std::vector<uint8_t>(der, der + len));
      const std::string verify = "pkeyutl -verify -pubin -keyform DER -inkey pub.der -in digest.bin -sigfile sig.der";
      EXPECT_EQ(run(verify), 0);
      // The tool does check: a different digest is refused.
      auto other = digest_of(std::string(message) + "!");
      // Overwrites the same file, as the verify command line is fixed. The nonzero status below
      // means a refusal, since the same command has just been run with the right digest.
      write("digest.bin", other);
      EXPECT_NE(run(verify), 0);

      // Puts the right digest back before signing; otherwise the tool would sign the other one and
      // the check below would fail.
      write("digest.bin", digest);
      ASSERT_EQ(run("pkeyutl -sign -keyform DER -inkey priv.der -in digest.bin -out theirs.der"), 0);
      auto theirs = read("theirs.der");
      // Verified and not compared with our own bytes, because a signer may choose another nonce
      // and get a different signature that is equally valid.
      EXPECT_EQ(ecdsa_p256_verify_digest_der(ByteSlice(kp.public_key, 65), digest.data(), slice(theirs)),
                EngineError::Ok)
          << hex(theirs);
      EXPECT_EQ(ecdsa_p256_verify_digest_der(ByteSlice(kp.public_key, 65), other.data(), slice(theirs)),
                EngineError::SignatureVerificationFailed);
    }
  }
}

}  // namespace
}  // namespace vask::crypto
