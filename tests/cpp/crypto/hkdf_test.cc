/*
 * Checks the extract, expand and labelled-expand steps of HKDF with SHA-256 against known values,
 * then their size limits. The two tables follow one another as a key schedule does: an extract
 * result is the secret of label rows, and a "derived" output is the salt of the next extract.
 * Every row starts from literals all the same, so a wrong step fails its own row and does not
 * disturb later ones. The last test checks refusals through bytes that must stay unwritten.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/hkdf.h"
#include "crypto/test_hex.h"

namespace vask::crypto {
namespace {

using testing::hex;
using testing::norm;
using testing::slice;
using testing::unhex;

TEST(Hkdf, ExtractAndExpandKnownAnswer) {
  // RFC 5869 test case 1: a 42-byte output spans two hash blocks.
  auto ikm = std::vector<uint8_t>(22, 0x0b);
  auto salt = unhex("000102030405060708090a0b0c");
  auto info = unhex("f0f1f2f3f4f5f6f7f8f9");
  uint8_t prk[32];
  hkdf_extract(slice(salt), slice(ikm), prk);
  EXPECT_EQ(hex(prk, 32), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes take one whole block of 32 and the first 10 bytes of a second, so the chaining from
  // block to block is exercised.
  uint8_t okm[42];
  ASSERT_EQ(hkdf_expand(ByteSlice(prk, 32), slice(info), okm, sizeof okm), EngineError::Ok);
  EXPECT_EQ(hex(okm, 42), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // A shorter output is a prefix of the longer one.
  uint8_t short_okm[7];
  // Plain expansion does not mix the requested length into the hash, which is why 7 bytes equal
  // the first 7 of 42. Labelled expansion includes the length, so no such prefix rule holds there.
  ASSERT_EQ(hkdf_expand(ByteSlice(prk, 32), slice(info), short_okm, sizeof short_okm), EngineError::Ok);
  EXPECT_EQ(hex(short_okm, 7), hex(okm, 7));
}

TEST(Hkdf, ExtractWithZeroSaltMatchesEmptySalt) {
  // The TLS early secret: Extract(32 zero bytes, 32 zero bytes).
  std::vector<uint8_t> zeros(32, 0);
  uint8_t a[32], b[32];
  hkdf_extract(slice(zeros), slice(zeros), a);
  // HMAC pads a short key with zero bytes up to its block size, so an empty salt and 32 zero bytes
  // become the same key.
  hkdf_extract(ByteSlice(), slice(zeros), b);
  EXPECT_EQ(hex(a, 32), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  EXPECT_EQ(hex(b, 32), hex(a, 32));
}

// Extract steps of a TLS 1.3 key schedule and of the QUIC Initial secret.
struct ExtractCase {
  const char* name;
  const char* salt;
  const char* ikm;
  const char* prk;
};

// The salts of the first two rows are the two "derived" outputs of the label table, the one
// starting 6f26 from the early secret and the one starting 43de from the handshake secret. The
// third salt has 20 bytes, so a length other than 32 is covered too.
const ExtractCase kExtractCases[] = {
    {"tls handshake secret", "6f2cff1269cdcfe8b6f36d5e1f6f04d775e2b218d78de32e7e4bff857618b673",
     "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d",
     "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac"},
    {"tls master secret", "43d925980968be7d44799a74f0817d9e8c9b1851d8bffd9eda96af76948d8727",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919"},
    {"quic initial secret", "388257c6c2508a5a8d428c347507452e28d96591", "83987db708c8b0e3",
     "7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44"},
};

TEST(Hkdf, ExtractKnownAnswers) {
  for (const ExtractCase& c : kExtractCases) {
    SCOPED_TRACE(c.name);
    uint8_t prk[32];
    hkdf_extract(slice(unhex(c.salt)), slice(unhex(c.ikm)), prk);
    EXPECT_EQ(hex(prk, 32), c.prk);
  }
}

// Expand-Label derivations of a full TLS 1.3 handshake and of QUIC packet
// keys. Labels are given without the "tls13 " prefix.
struct LabelCase {
  const char* name;
  const char* secret;
  const char* label;
  const char* context;
  size_t length;
  const char* expected;
};

// The same value the zero-salt test expects; kHandshake, kMaster and kInitial likewise repeat the
// three results of the extract table. A change to one of them has to be made in both places.
constexpr const char* kEarly = "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a";
// The SHA-256 hash of empty input, the context of both "derived" rows.
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kHandshake = "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac";
constexpr const char* kHelloHash = "860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8";
constexpr const char* kMaster = "18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919";
constexpr const char* kServerFinishedHash = "9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13";
// An expected output in one row and the secret in the finished, key and iv rows; kClientIn and
// kServerIn play the same double part for QUIC.
constexpr const char* kServerHs = "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38";
constexpr const char* kInitial = "7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44";
constexpr const char* kClientIn = "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea";
constexpr const char* kServerIn = "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b";

const LabelCase kLabelCases[] = {
    {"derived from early", kEarly, "derived", kEmptyHash, 32,
     "6f2cff1269cdcfe8b6f36d5e1f6f04d775e2b218d78de32e7e4bff857618b673"},
    {"client handshake traffic", kHandshake, "c hs traffic", kHelloHash, 32,
     "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21"},
    {"server handshake traffic", kHandshake, "s hs traffic", kHelloHash, 32, kServerHs},
    {"derived from handshake", kHandshake, "derived", kEmptyHash, 32,
     "43d925980968be7d44799a74f0817d9e8c9b1851d8bffd9eda96af76948d8727"},
    {"client application traffic", kMaster, "c ap traffic", kServerFinishedHash, 32,
     "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5"},
    {"server application traffic", kMaster, "s ap traffic", kServerFinishedHash, 32,
     "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643"},
    {"resumption master", kMaster, "res master", "209145a96ee8e2a122ff810047cc952684658d6049e86429426db87c54ad143d", 32,
     "7df235f2031d2a051287d02b0241b0bfdaf86cc856231f2d5aba46c434ec196c"},
    {"ticket psk with a nonce context", "7df235f2031d2a051287d02b0241b0bfdaf86cc856231f2d5aba46c434ec196c",
     "resumption", "0000", 32, "4ecd0eb6ec3b4d87f5d6028f922ca4c5851a277fd41311c9e62d2c9492e1c4f3"},
    {"finished key", kServerHs, "finished", "", 32,
     "008d3b66f816ea559f96b537e885c31fc068bf492c652f01f288a1d8cdc19fc8"},
    {"record key", kServerHs, "key", "", 16, "3fce516009c21727d0f2e4e86ee403bc"},
    {"record iv", kServerHs, "iv", "", 12, "5d313eb2671276ee13000b30"},
    {"quic client in", kInitial, "client in", "", 32, kClientIn},
    {"quic server in", kInitial, "server in", "", 32, kServerIn},
    {"quic client key", kClientIn, "quic key", "", 16, "1f369613dd76d5467730efcbe3b1a22d"},
    {"quic client iv", kClientIn, "quic iv", "", 12, "fa044b2f42a3fd3b46fb255c"},
    {"quic client hp", kClientIn, "quic hp", "", 16, "9f50449e04a0e810283a1e9933adedd2"},
    {"quic server key", kServerIn, "quic key", "", 16, "cf3a5331653c364c88f0f379b6067e37"},
    {"quic server iv", kServerIn, "quic iv", "", 12, "0ac1493ca1905853b0bba03e"},
    {"quic server hp", kServerIn, "quic hp", "", 16, "c206b8d9b9f0f37644430b490eeaa314"},
    {"quic key update", "9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b", "quic ku", "", 32,
     "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9"},
};

TEST(Hkdf, ExpandLabelKnownAnswers) {
  for (const LabelCase& c : kLabelCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(c.length);
    ASSERT_EQ(hkdf_expand_label(slice(unhex(c.secret)), c.label, slice(unhex(c.context)), out.data(), out.size()),
              EngineError::Ok);
    EXPECT_EQ(hex(out), norm(c.expected));
  }
}

TEST(Hkdf, OversizedRequestsAreRefusedAndWriteNothing) {
  auto secret = unhex(kEarly);
  // One byte over the limit. HKDF counts its blocks in a single byte, so SHA-256 can give at most
  // 255 blocks of 32 bytes.
  std::vector<uint8_t> out(kHkdfMaxOutput + 1, 0xaa);
  EXPECT_EQ(hkdf_expand(slice(secret), ByteSlice(), out.data(), out.size()), EngineError::TooLarge);
  EXPECT_EQ(hkdf_expand_label(slice(secret), "x", ByteSlice(), out.data(), out.size()), EngineError::TooLarge);
  EXPECT_EQ(out[0], 0xaa);
  // The largest output is allowed.
  EXPECT_EQ(hkdf_expand(slice(secret), ByteSlice(), out.data(), kHkdfMaxOutput), EngineError::Ok);

  std::fill(out.begin(), out.end(), 0xaa);
  std::string longest(249, 'l');  // "tls13 " + 249 = 255 bytes
  std::string too_long(250, 'l');
  // Label and context each carry a one-byte length, so 255 is the most either can have and 256
  // would not fit. For the label the 6 bytes of the prefix count as well.
  std::vector<uint8_t> context(255, 1), big_context(256, 1);
  // This allowed call fills bytes 0 to 31. The refused ones point at offset 32, so the byte there
  // stays 0xaa only if neither wrote its first byte.
  EXPECT_EQ(hkdf_expand_label(slice(secret), longest, slice(context), out.data(), 32), EngineError::Ok);
  EXPECT_EQ(hkdf_expand_label(slice(secret), too_long, ByteSlice(), out.data() + 32, 32), EngineError::TooLarge);
  EXPECT_EQ(hkdf_expand_label(slice(secret), "x", slice(big_context), out.data() + 32, 32), EngineError::TooLarge);
  EXPECT_EQ(out[32], 0xaa);
}

}  // namespace
}  // namespace vask::crypto
