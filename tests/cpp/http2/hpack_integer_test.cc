/*
 * Checks the HPACK prefixed-integer reader and writer against exact byte strings. The read table
 * concentrates on the edges: a value that just fills the prefix, input that ends early, and the
 * limit of 64 bits. The write table is compared byte for byte, then each result goes back through
 * the reader with the same prefix width, so the two must agree with each other as well as with the
 * table.
 */
#include "http2/hpack_integer.h"

#include <gtest/gtest.h>

#include <string>

namespace vask {
namespace {

// For rows that expect an error, value and consumed are placeholders and are not compared.
struct ReadCase {
  const char* what;
  std::string bytes;
  int prefix;
  EngineError want;
  uint64_t value;
  size_t consumed;
};

TEST(HpackInteger, Read) {
  // Nine continuation bytes carry 63 bits, so the tenth can add only bit 63; the prefix's 31 is
  // added on top.
  const uint64_t big = (uint64_t(1) << 63);
  // An all-ones prefix adds 7-bit groups, lowest first: 0x1f 0x9a 0x0a is 31 + 26 + 10 * 128 =
  // 1337. Nine 0xff and a 0x01 would give 2^64 - 1 before the prefix's 31 is added, hence the
  // overflow. Zero groups are tolerated up to ten continuation bytes; an eleventh is an error even
  // when it adds nothing.
  const ReadCase cases[] = {
      // RFC 7541 C.1.1 .. C.1.3 (pattern bits set above the prefix are ignored).
      {"10 on 5 bits", "\xea", 5, EngineError::Ok, 10, 1},
      {"1337 on 5 bits", "\x1f\x9a\x0a", 5, EngineError::Ok, 1337, 3},
      {"42 on 8 bits", "\x2a", 8, EngineError::Ok, 42, 1},
      {"prefix minus one fits the prefix", "\x1e", 5, EngineError::Ok, 30, 1},
      {"prefix all ones needs a continuation", std::string("\x1f\x00", 2), 5, EngineError::Ok, 31, 2},
      {"redundant zero continuations", std::string("\x1f\x80\x80\x00", 4), 5, EngineError::Ok, 31, 4},
      {"trailing bytes stay unread", std::string("\x05\xff", 2), 5, EngineError::Ok, 5, 1},
      {"tenth continuation gives bit 63",
       std::string("\x1f\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 11), 5, EngineError::Ok, big + 31, 11},
      {"largest 64-bit value",
       std::string("\xff\x80\xfe\xff\xff\xff\xff\xff\xff\xff\x01", 11), 8, EngineError::Ok, ~uint64_t(0), 11},
      {"empty input", "", 5, EngineError::CompressionError, 0, 0},
      {"ends inside the integer", "\x1f\x9a", 5, EngineError::CompressionError, 0, 0},
      {"ends right after the prefix", "\x1f", 5, EngineError::CompressionError, 0, 0},
      {"ten 0xff continuations", std::string("\x1f") + std::string(10, '\xff'), 5, EngineError::CompressionError, 0, 0},
      {"nine 0xff then 0x01 overflows", std::string("\x1f") + std::string(9, '\xff') + "\x01", 5,
       EngineError::CompressionError, 0, 0},
      {"tenth continuation with bit 1 set",
       std::string("\x1f\x80\x80\x80\x80\x80\x80\x80\x80\x80\x02", 11), 5, EngineError::CompressionError, 0, 0},
      {"eleven continuation bytes",
       std::string("\x1f\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00", 12), 5, EngineError::CompressionError, 0, 0},
  };
  for (const ReadCase& c : cases) {
    HpackCursor cur{ByteSlice(c.bytes)};
    uint64_t v = 0;
    EngineError e = hpack_read_prefixed_int(cur, c.prefix, &v);
    EXPECT_EQ(e, c.want) << c.what;
    if (ok(c.want)) {
      EXPECT_EQ(v, c.value) << c.what;
      // What the cursor no longer holds is what the integer used, so trailing bytes must still be
      // counted in left().
      EXPECT_EQ(c.bytes.size() - cur.left(), c.consumed) << c.what;
    }
  }
}

TEST(HpackInteger, WriteThenRead) {
  struct Case {
    uint64_t value;
    int prefix;
    uint8_t pattern;
    std::string bytes;
  };
  // The pattern fills the bits above the prefix: 200 on 7 bits with 0x80 gives 0x80 | 0x7f = 0xff,
  // then 200 - 127 = 0x49.
  const Case cases[] = {
      {10, 5, 0, "\x0a"},
      {1337, 5, 0, "\x1f\x9a\x0a"},
      {42, 8, 0, "\x2a"},
      {14, 4, 0, "\x0e"},
      {15, 4, 0, std::string("\x0f\x00", 2)},
      {16, 4, 0, "\x0f\x01"},
      {127, 7, 0, std::string("\x7f\x00", 2)},
      {200, 7, 0x80, "\xff\x49"},
      {~uint64_t(0), 8, 0, std::string("\xff\x80\xfe\xff\xff\xff\xff\xff\xff\xff\x01", 11)},
  };
  for (const Case& c : cases) {
    ByteBuffer out;
    ASSERT_EQ(write_prefixed_int(out, c.value, c.prefix, c.pattern), EngineError::Ok);
    EXPECT_EQ(std::string(out.slice().view()), c.bytes) << c.value;
    HpackCursor cur(out.slice());
    uint64_t v = 0;
    ASSERT_EQ(hpack_read_prefixed_int(cur, c.prefix, &v), EngineError::Ok);
    EXPECT_EQ(v, c.value);
    // The reader must stop exactly where the writer did.
    EXPECT_TRUE(cur.done());
  }
}

}  // namespace
}  // namespace vask
