#include "http2/hpack_dynamic_table.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>

namespace vask {
namespace {

// A plain model of the table to compare against under long churn.
struct Model {
  std::deque<std::pair<std::string, std::string>> entries;  // newest first
  uint64_t max = 0;
  uint64_t size() const {
    uint64_t s = 0;
    for (auto& e : entries) s += e.first.size() + e.second.size() + 32;
    return s;
  }
  void evict_to(uint64_t t) {
    while (size() > t && !entries.empty()) entries.pop_back();
  }
  void insert(const std::string& n, const std::string& v) {
    uint64_t sz = n.size() + v.size() + 32;
    if (sz > max) {
      entries.clear();
      return;
    }
    evict_to(max - sz);
    entries.emplace_front(n, v);
  }
};

void expect_same(const HpackDynamicTable& t, const Model& m, int step) {
  ASSERT_EQ(t.count(), m.entries.size()) << "step " << step;
  ASSERT_EQ(t.size(), m.size()) << "step " << step;
  for (size_t i = 0; i < t.count(); ++i) {
    ASSERT_EQ(t.name(i).view(), m.entries[i].first) << "step " << step << " entry " << i;
    ASSERT_EQ(t.value(i).view(), m.entries[i].second) << "step " << step << " entry " << i;
  }
}

TEST(HpackDynamicTable, MatchesModelUnderChurn) {
  // Mixed entry sizes, many wraps of the byte store and the entry ring,
  // size changes in between; checked after every operation.
  HpackDynamicTable t(4096);
  Model m;
  m.max = 4096;
  uint32_t rng = 12345;
  auto next = [&] { return rng = rng * 1103515245 + 12345, (rng >> 8); };
  for (int step = 0; step < 5000; ++step) {
    uint32_t r = next();
    if (r % 97 == 0) {
      uint64_t max = next() % 4097;
      t.set_max_size(max);
      m.max = max;
      m.evict_to(max);
    } else {
      std::string name = "n" + std::to_string(step);
      std::string value(size_t(r % (r % 13 == 0 ? 4100 : 200)), char('a' + step % 26));
      ASSERT_EQ(t.insert(ByteSlice(name), ByteSlice(value)), EngineError::Ok);
      m.insert(name, value);
    }
    expect_same(t, m, step);
  }
}

TEST(HpackDynamicTable, EvictionBoundaries) {
  HpackDynamicTable t(100);
  ASSERT_EQ(t.insert(ByteSlice("a"), ByteSlice("1")), EngineError::Ok);  // 34
  ASSERT_EQ(t.insert(ByteSlice("b"), ByteSlice("2")), EngineError::Ok);  // 68
  // 100 - 34 = 66 < 68: the oldest goes.
  ASSERT_EQ(t.insert(ByteSlice("c"), ByteSlice("3")), EngineError::Ok);
  EXPECT_EQ(t.count(), 2u);
  EXPECT_EQ(t.name(1).view(), "b");
  // An entry of exactly the maximum size replaces everything.
  std::string v(100 - 32 - 1, 'x');
  ASSERT_EQ(t.insert(ByteSlice("d"), ByteSlice(v)), EngineError::Ok);
  EXPECT_EQ(t.count(), 1u);
  EXPECT_EQ(t.size(), 100u);
  // One byte more and the table ends empty.
  v.push_back('x');
  ASSERT_EQ(t.insert(ByteSlice("d"), ByteSlice(v)), EngineError::Ok);
  EXPECT_EQ(t.count(), 0u);
  EXPECT_EQ(t.size(), 0u);
  // Empty names and values are legal entries.
  ASSERT_EQ(t.insert(ByteSlice(), ByteSlice()), EngineError::Ok);
  EXPECT_EQ(t.size(), 32u);
}

}  // namespace
}  // namespace vask
