/*
 * Checks the variable-length integer codec and the packet-number decoder against tables of known
 * answers. Each wire string becomes bytes that a Reader consumes; where the form is the shortest
 * one, the value is also written back and compared byte for byte. The failing cases check what
 * stays untouched as well: the output buffer or the read position.
 */
#include "quic/varint.h"

#include <gtest/gtest.h>

#include "quic/packet_protection.h"
#include "quic_test_util.h"

namespace vask::quic {
namespace {

using testing::Bytes;
using testing::hex;

// RFC 9000 Appendix A.1 examples, plus the shortest-form boundaries.
TEST(Varint, ReadsEveryLengthAndWritesShortestForm) {
  struct Case {
    const char* wire;
    uint64_t value;
    // False when a shorter form exists: 4025 has prefix bits 01, so it takes two bytes and yields
    // 0x0025 = 37, which the writer puts out as 25.
    bool shortest;
  } cases[] = {
      {"c2197c5eff14e88c", 151288809941952652ull, true},
      {"9d7f3e7d", 494878333, true},
      {"7bbd", 15293, true},
      {"25", 37, true},
      {"4025", 37, false},
      {"3f", 63, true},
      {"4040", 64, true},
      {"7fff", 16383, true},
      {"80004000", 16384, true},
      {"bfffffff", (1u << 30) - 1, true},
      {"c000000040000000", 1u << 30, true},
      {"ffffffffffffffff", kVarintMax, true},
  };
  for (const Case& c : cases) {
    Bytes wire = hex(c.wire);
    Reader r(testing::slice(wire));
    uint64_t v = 0;
    ASSERT_EQ(read_varint(r, &v), EngineError::Ok) << c.wire;
    EXPECT_EQ(v, c.value) << c.wire;
    EXPECT_TRUE(r.at_end()) << c.wire;
    if (c.shortest) {
      ByteBuffer out;
      ASSERT_EQ(append_varint(out, c.value), EngineError::Ok);
      EXPECT_EQ(testing::bytes(out.slice()), wire) << c.wire;
      EXPECT_EQ(varint_size(c.value), wire.size());
    }
  }
}

TEST(Varint, RefusesValuesAboveTheRangeAndShortInput) {
  ByteBuffer out;
  EXPECT_EQ(append_varint(out, kVarintMax + 1), EngineError::TooLarge);
  EXPECT_EQ(out.size(), 0u);

  // Apart from the empty input, each lacks its last byte: 40 announces 2 bytes, 80 announces 4 and
  // c0 announces 8.
  for (const char* wire : {"", "40", "80ffff", "c0ffffffffffff"}) {
    Bytes b = hex(wire);
    Reader r(testing::slice(b));
    uint64_t v;
    EXPECT_EQ(read_varint(r, &v), EngineError::Truncated) << wire;
    EXPECT_EQ(r.pos, 0u) << wire;
  }
  Bytes b = hex("0102");
  Reader r(testing::slice(b));
  ByteSlice s;
  EXPECT_EQ(read_frame_bytes(r, 3, &s), EngineError::Truncated);
  // Succeeds only because the refused read of 3 bytes consumed nothing.
  EXPECT_EQ(read_frame_bytes(r, 2, &s), EngineError::Ok);
  EXPECT_EQ(s.len, 2u);
}

// RFC 9000 Appendix A.3 and the window edges of packet-number recovery.
TEST(PacketNumber, RecoversTheFullNumber) {
  // `length` is in bytes, so 1 gives a window of 256. With largest 0x7f the expected number is
  // 0x80; candidate 0x00 lies a full 0x80 below it and moves up to 0x100.
  struct Case {
    bool has_largest;
    uint64_t largest;
    uint64_t truncated;
    size_t length;
    uint64_t expected;
  } cases[] = {
      {true, 0xa82f30ea, 0x9b32, 2, 0xa82f9b32},  // the RFC's worked example
      {false, 0, 0x00, 1, 0},                     // nothing received yet
      {false, 0, 0x02, 4, 2},
      {true, 0xff, 0x00, 1, 0x100},   // wraps forward into the next window
      {true, 0x100, 0xff, 1, 0xff},   // late packet from the previous window
      {true, 0x7f, 0x00, 1, 0x100},   // exactly half a window ahead
      {true, 0x10, 0x90, 1, 0x90},    // candidate above expected within half
      {true, 0x3ffffffffffffffeull, 0x00, 1, 0x3fffffffffffff00ull},  // never past 2^62
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode_packet_number(c.has_largest, c.largest, c.truncated, c.length), c.expected)
        << std::hex << c.largest << " " << c.truncated;
}

}  // namespace
}  // namespace vask::quic
