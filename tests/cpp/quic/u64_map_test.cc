#include "quic/u64_map.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace vask::quic {
namespace {

// Random puts and erases, with keys drawn from a small range so that probe
// runs collide, wrap around the table and get split by deletions; the map
// must agree with a reference after every step.
TEST(U64Map, AgreesWithAReferenceUnderChurn) {
  std::mt19937_64 rng(7);
  for (uint64_t key_range : {16u, 200u, 5000u}) {
    U64Map<uint64_t> map;
    std::unordered_map<uint64_t, uint64_t> ref;
    for (int step = 0; step < 20000; ++step) {
      uint64_t key = rng() % key_range;
      if (rng() % 3) {
        uint64_t v = rng();
        ASSERT_EQ(map.put(key, v), EngineError::Ok);
        ref[key] = v;
      } else {
        EXPECT_EQ(map.erase(key), ref.erase(key) == 1);
      }
      ASSERT_EQ(map.size(), ref.size());
      uint64_t probe = rng() % key_range;
      const uint64_t* got = map.find(probe);
      auto it = ref.find(probe);
      ASSERT_EQ(got != nullptr, it != ref.end()) << probe;
      if (got) { ASSERT_EQ(*got, it->second); }
    }
    size_t seen = 0;
    for (size_t i = 0; i < map.slot_count(); ++i) {
      if (!map.slot(i).used) continue;
      ++seen;
      EXPECT_EQ(ref.at(map.slot(i).key), map.slot(i).value);
    }
    EXPECT_EQ(seen, ref.size());
  }
}

TEST(U64Map, ExtremeKeysAndSets) {
  U64Map<int> map;
  EXPECT_EQ(map.find(0), nullptr);
  EXPECT_FALSE(map.erase(0));
  for (uint64_t k : {uint64_t{0}, UINT64_MAX, uint64_t{1} << 62}) ASSERT_EQ(map.put(k, 1), EngineError::Ok);
  EXPECT_EQ(map.size(), 3u);
  ASSERT_EQ(map.put(0, 5), EngineError::Ok);
  EXPECT_EQ(*map.find(0), 5);
  EXPECT_EQ(map.size(), 3u);
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(UINT64_MAX), nullptr);

  U64Set set;
  EXPECT_EQ(set.insert(4), EngineError::Ok);
  EXPECT_EQ(set.insert(4), EngineError::Ok);
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(set.contains(4));
  EXPECT_TRUE(set.erase(4));
  EXPECT_FALSE(set.contains(4));
}

}  // namespace
}  // namespace vask::quic
