// Key pairs and scoped buffers leave no secret behind when they end.
#include "crypto/secure_wipe.h"

#include <gtest/gtest.h>

#include "crypto/ecdsa_p256.h"
#include "crypto/wipe_check.h"
#include "crypto/x25519.h"

namespace vask::crypto {
namespace {

// A record that wipes nothing, so the check can be seen to catch one: with
// optimisation a plain fill before the end would be dropped as dead.
struct Unwiped {
  unsigned char secret[32];
};

TEST(SecureWipe, KeyPairsEndWiped) {
  EXPECT_FALSE(testing::ending_wipes<Unwiped>());
  EXPECT_TRUE(testing::ending_wipes<X25519KeyPair>());
  EXPECT_TRUE(testing::ending_wipes<EcdsaP256KeyPair>());
}

TEST(SecureWipe, WipeOnExitCoversEveryWayOut) {
  unsigned char secret[16];
  auto leave_early = [&](bool early) {
    WipeOnExit wipe(secret, sizeof secret);
    std::memset(secret, 0x5a, sizeof secret);
    if (early) return;
    secret[0] = 1;
  };
  for (bool early : {true, false}) {
    leave_early(early);
    for (unsigned char b : secret) EXPECT_EQ(b, 0) << early;
  }
}

}  // namespace
}  // namespace vask::crypto
