/*
 * Runs X25519 from both ends of one key exchange and then against peer keys that must be refused.
 * Each side derives its public key from a fixed private key and combines that private key with the
 * other side's public key. Both must reach the same kShared.
 */
#include <gtest/gtest.h>

#include "crypto/x25519.h"
#include "crypto/test_hex.h"

namespace vask::crypto {
namespace {

using testing::hex;
using testing::norm;
using testing::unhex;

// The ephemeral key shares of a full TLS 1.3 handshake.
constexpr const char* kClientPrivate = "49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005";
constexpr const char* kClientPublic = "99381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c";
constexpr const char* kServerPrivate = "b1580eeadf6dd589b8ef4f2d5652578cc810e9980191ec8d058308cea216a21e";
constexpr const char* kServerPublic = "c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f";
constexpr const char* kShared = "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d";

TEST(X25519, KeyPairsAndSharedSecretOfBothSides) {
  struct Side {
    const char* priv;
    const char* pub;
    const char* peer_pub;
  };
  // The second row swaps the roles, so agreement is checked in both directions.
  for (const Side& s : {Side{kClientPrivate, kClientPublic, kServerPublic},
                        Side{kServerPrivate, kServerPublic, kClientPublic}}) {
    SCOPED_TRACE(s.priv);
    X25519KeyPair kp;
    // ASSERT stops the test here, as the checks below read kp.
    ASSERT_EQ(x25519_key_pair(unhex(s.priv).data(), &kp), EngineError::Ok);
    EXPECT_EQ(hex(kp.public_key, 32), s.pub);
    // The private key is kept as supplied, without the clamping X25519 applies to its scalar: the
    // client's first byte stays 49, where clamping would give 48.
    EXPECT_EQ(hex(kp.private_key, 32), s.priv);
    uint8_t shared[32];
    ASSERT_EQ(x25519_shared_secret(kp.private_key, unhex(s.peer_pub).data(), shared), EngineError::Ok);
    EXPECT_EQ(hex(shared, 32), kShared);
  }
}

TEST(X25519, SmallOrderPeerKeysGiveIdentityElementAndNoSecret) {
  // Points of small order make the shared secret all zero whatever the
  // private key: zero, one, and the order-8 point of RFC 7748's curve.
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  auto priv = unhex(kClientPrivate);
  for (const char* p : points) {
    SCOPED_TRACE(p);
    uint8_t shared[32];
    // Filled with a nonzero pattern so that the zeros expected below must have been written by the
    // failing call.
    std::fill(shared, shared + 32, 0xaa);
    EXPECT_EQ(x25519_shared_secret(priv.data(), unhex(p).data(), shared), EngineError::IdentityElement);
    EXPECT_EQ(hex(shared, 32), norm(points[0]));
  }
}

}  // namespace
}  // namespace vask::crypto
