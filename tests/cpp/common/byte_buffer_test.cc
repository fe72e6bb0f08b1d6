/*
 * Checks that ByteBuffer keeps its contents through growth, front removal and refused oversize
 * requests, and that Vec closes the gap after an erase.
 */
#include "common/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "common/vec.h"

namespace vask {
namespace {

TEST(ByteBuffer, AppendGrowsAndConsumeFrontKeepsTheRest) {
  ByteBuffer b;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(b.append_byte(uint8_t(i)), EngineError::Ok);
  ASSERT_EQ(b.size(), 1000u);
  b.consume_front(998);
  ASSERT_EQ(b.size(), 2u);
  // Each byte holds i modulo 256, so the two left are 230 and 231.
  EXPECT_EQ(b.data()[0], uint8_t(998));
  EXPECT_EQ(b.data()[1], uint8_t(999));
}

TEST(ByteBuffer, OverflowingGrowthIsOutOfMemoryAndLeavesTheBufferAsItWas) {
  ByteBuffer b;
  ASSERT_EQ(b.append("abc", 3), EngineError::Ok);
  // With 3 bytes held, an unchecked sum would wrap to 2 here and to 1 in the next call, and look
  // like a small request.
  EXPECT_EQ(b.reserve_extra(std::numeric_limits<size_t>::max()), EngineError::OutOfMemory);
  EXPECT_EQ(b.grow_uninit(std::numeric_limits<size_t>::max() - 1), nullptr);
  EXPECT_EQ(b.slice().view(), "abc");
}

TEST(Vec, EraseKeepsOrder) {
  Vec<int> v;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(v.push_back(i), EngineError::Ok);
  v.erase(1);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], 0);
  EXPECT_EQ(v[1], 2);
  EXPECT_EQ(v[3], 4);
}

}  // namespace
}  // namespace vask
