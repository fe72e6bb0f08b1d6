/*
 * Checks which outcome p256_check_point gives for a table of encoded P-256 points. Each row is
 * written as hex, decoded by unhex and passed as a slice, and its result is compared with the
 * expected EngineError. The rows separate input refused for its form, well-formed coordinates that
 * miss the curve, and the one-byte identity encoding.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/sec1_point.h"
#include "crypto/test_hex.h"

namespace vask::crypto {
namespace {

using testing::slice;
using testing::unhex;

constexpr const char* kX = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
constexpr const char* kY = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
constexpr const char* kPrime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
// p - y: the same x with the other root.
constexpr const char* kNegY = "86fc01eef74743675be51616a9d7439b0d0e4df4d28160ae885c3d6b2bb9dd66";

// Joins the 04 prefix to two 64-digit coordinates, giving 130 hex digits or 65 bytes. It checks no
// lengths.
std::string pt(const char* x, const char* y) { return std::string("04") + x + y; }

TEST(Sec1Point, DecodingOutcomes) {
  struct Case {
    const char* name;
    std::string encoded;
    EngineError expected;
  };
  std::string valid = pt(kX, kY);
  std::string flipped_y = valid;
  // Picking a digit unlike the present one guarantees a change: kY ends in 9, so it becomes 8,
  // which clears just the lowest bit.
  flipped_y.back() = flipped_y.back() == '9' ? '8' : '9';
  // The 05 and 07 rows keep the full 65 bytes, so only the prefix can refuse them.
  const Case cases[] = {
      {"valid point", valid, EngineError::Ok},
      {"the other root of the same x", pt(kX, kNegY), EngineError::Ok},
      {"y off by one bit", flipped_y, EngineError::NotSquare},
      {"origin", pt("0000000000000000000000000000000000000000000000000000000000000000",
                    "0000000000000000000000000000000000000000000000000000000000000000"),
       EngineError::NotSquare},
      {"x equal to the field prime", pt(kPrime, kY), EngineError::InvalidEncoding},
      {"y equal to the field prime", pt(kX, kPrime), EngineError::InvalidEncoding},
      {"compressed form", std::string("02") + kX, EngineError::InvalidEncoding},
      {"wrong prefix", std::string("05") + kX + kY, EngineError::InvalidEncoding},
      {"hybrid prefix", std::string("07") + kX + kY, EngineError::InvalidEncoding},
      {"one byte short", valid.substr(0, valid.size() - 2), EngineError::InvalidEncoding},
      {"one byte long", valid + "00", EngineError::InvalidEncoding},
      {"empty", "", EngineError::InvalidEncoding},
      {"point at infinity", "00", EngineError::IdentityElement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p256_check_point(slice(unhex(c.encoded))), c.expected);
  }
}

}  // namespace
}  // namespace vask::crypto
