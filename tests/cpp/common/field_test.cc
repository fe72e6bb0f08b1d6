/*
 * Checks, from tables of literals, that a length parser takes nothing but decimal digits fitting
 * 64 bits, and that a name predicate matches five exact lower-case spellings.
 */
#include "common/field.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vask {
namespace {

TEST(ContentLength, DigitsOnlyAndWithin64Bits) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", true, 0},
      {"00012", true, 12},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"+5", false, 0},
      {"-0", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"1,1", false, 0},
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A refused text must leave the output as it was, so 7 is preloaded: no row expects it as a
    // parsed value, and after "+5" the second check still wants 7.
    uint64_t got = 7;
    EXPECT_EQ(parse_content_length(ByteSlice(c.text), &got), c.ok);
    EXPECT_EQ(got, c.ok ? c.value : 7u);
  }
}

TEST(ConnectionSpecific, TheFiveLowerCaseNames) {
  for (const char* name : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"})
    EXPECT_TRUE(is_connection_specific(ByteSlice(name))) << name;
  // Exact lower-case names only; te is judged by its value elsewhere.
  for (const char* name : {"te", "Connection", "connection2", "keep-alive ", "upgrade-insecure-requests", ""})
    EXPECT_FALSE(is_connection_specific(ByteSlice(name))) << name;
}

}  // namespace
}  // namespace vask
