#include <gtest/gtest.h>

#include <cstring>

#include "crypto/constant_time.h"

namespace vask::crypto {
namespace {

TEST(ConstantTime, EqualOnlyWhenEveryByteMatches) {
  uint8_t a[32];
  for (int i = 0; i < 32; ++i) a[i] = uint8_t(i * 7 + 1);
  struct Case {
    const char* name;
    size_t flip;  // index to change in the copy, or 32 for none
    size_t len;
    bool equal;
  };
  const Case cases[] = {
      {"identical", 32, 32, true},
      {"first byte differs", 0, 32, false},
      {"last byte differs", 31, 32, false},
      {"middle byte differs", 17, 32, false},
      {"difference outside the compared length", 31, 31, true},
      {"empty", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t b[32];
    std::memcpy(b, a, 32);
    if (c.flip < 32) b[c.flip] ^= 0x01;
    EXPECT_EQ(constant_time_equal(a, b, c.len), c.equal);
  }
  // A difference only in the top bit must not be lost in any folding.
  uint8_t c[32];
  std::memcpy(c, a, 32);
  c[5] ^= 0x80;
  EXPECT_FALSE(constant_time_equal(a, c, 32));
}

}  // namespace
}  // namespace vask::crypto
