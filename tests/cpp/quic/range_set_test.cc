/*
 * Checks RangeSet in two ways. Two tables put hand-picked cases through a fresh set and compare
 * the full list of resulting ranges, so order and merging count as well as coverage. Two
 * pseudo-random tests apply the same changes to a set and to a bitmap with one flag per offset,
 * then require equal coverage and ranges that are non-empty, ascending and separated by a gap.
 * Their seeds are fixed, so a failing sequence repeats on the next run.
 */
#include "quic/range_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vask::quic {
namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // {offset, length}

Ranges contents(const RangeSet& s) {
  Ranges out;
  for (size_t i = 0; i < s.size(); ++i) out.push_back({s[i].offset, s[i].length});
  return out;
}

// The removal test reuses this struct, and there the insert field holds the range to take out.
struct InsertCase {
  std::string name;
  Ranges before;
  std::pair<uint64_t, uint64_t> insert;
  Ranges after;
};

// Ranges are half-open. In "overlaps two partially", inserting {8, 9} covers 8 to 16, which
// bridges 0 to 9 and 15 to 24 into {0, 25} and leaves {40, 1} alone.
TEST(RangeSet, InsertMergesOverlappingAndTouchingRanges) {
  const InsertCase cases[] = {
      {"into empty set", {}, {5, 3}, {{5, 3}}},
      {"empty range changes nothing", {{0, 4}}, {10, 0}, {{0, 4}}},
      {"before all, not touching", {{10, 5}}, {0, 5}, {{0, 5}, {10, 5}}},
      {"after all, not touching", {{0, 5}}, {10, 5}, {{0, 5}, {10, 5}}},
      {"touching on the left joins", {{10, 5}}, {5, 5}, {{5, 10}}},
      {"touching on the right joins", {{0, 5}}, {5, 5}, {{0, 10}}},
      {"fills the gap between two", {{0, 10}, {20, 10}}, {10, 10}, {{0, 30}}},
      {"swallows several", {{2, 1}, {5, 1}, {8, 1}, {20, 1}}, {0, 10}, {{0, 10}, {20, 1}}},
      {"inside an existing range", {{0, 100}}, {10, 5}, {{0, 100}}},
      {"overlaps two partially", {{0, 10}, {15, 10}, {40, 1}}, {8, 9}, {{0, 25}, {40, 1}}},
      {"between two without touching", {{0, 5}, {20, 5}}, {10, 2}, {{0, 5}, {10, 2}, {20, 5}}},
  };
  for (const InsertCase& c : cases) {
    RangeSet s;
    // The starting ranges go through insert too, so a table row must list them with gaps between
    // them or they would merge before the step under test.
    for (auto [o, n] : c.before) ASSERT_EQ(s.insert(o, n), EngineError::Ok);
    ASSERT_EQ(s.insert(c.insert.first, c.insert.second), EngineError::Ok) << c.name;
    EXPECT_EQ(contents(s), c.after) << c.name;
  }
}

// In "removes whole ranges", {1, 8} takes out 1 to 8: the first range keeps offset 0, the middle
// one vanishes and the last keeps offset 9.
TEST(RangeSet, RemoveKeepsThePartsOutside) {
  const InsertCase cases[] = {
      {"splits a range in two", {{0, 30}}, {10, 10}, {{0, 10}, {20, 10}}},
      {"cuts the front", {{10, 10}}, {5, 10}, {{15, 5}}},
      {"cuts the back", {{10, 10}}, {15, 10}, {{10, 5}}},
      {"removes whole ranges", {{0, 2}, {4, 2}, {8, 2}}, {1, 8}, {{0, 1}, {9, 1}}},
      {"nothing overlapping", {{0, 5}}, {5, 5}, {{0, 5}}},
  };
  for (const InsertCase& c : cases) {
    RangeSet s;
    for (auto [o, n] : c.before) ASSERT_EQ(s.insert(o, n), EngineError::Ok);
    ASSERT_EQ(s.remove(c.insert.first, c.insert.second), EngineError::Ok) << c.name;
    EXPECT_EQ(contents(s), c.after) << c.name;
  }
}

TEST(RangeSet, StaysOrderedAndDisjointUnderManyInserts) {
  RangeSet s;
  // Offsets stay below 1900 and lengths below 40, so the highest index touched is 1937 and the
  // model needs no bounds check.
  std::vector<bool> model(2000, false);
  uint64_t x = 12345;
  for (int i = 0; i < 3000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    uint64_t off = (x >> 33) % 1900;
    uint64_t len = (x >> 20) % 40;
    if ((x >> 60) & 1) {
      ASSERT_EQ(s.insert(off, len), EngineError::Ok);
      for (uint64_t k = off; k < off + len; ++k) model[k] = true;
    } else {
      ASSERT_EQ(s.remove(off, len), EngineError::Ok);
      for (uint64_t k = off; k < off + len; ++k) model[k] = false;
    }
  }
  std::vector<bool> got(2000, false);
  for (size_t i = 0; i < s.size(); ++i) {
    ASSERT_GT(s[i].length, 0u);
    // Strictly greater, because ranges that merely touch must already have been joined into one.
    if (i) { ASSERT_GT(s[i].offset, s[i - 1].end()) << "ranges overlap or touch"; }
    for (uint64_t k = s[i].offset; k < s[i].end(); ++k) got[k] = true;
  }
  EXPECT_EQ(got, model);
}

// The way a send stream uses its sets: ranges added at the top as data is
// lost, the lowest taken off as it is resent or acknowledged, pieces
// removed anywhere, the whole checked against a bitmap after every step.
TEST(RangeSet, SlidingUseMatchesABitmapAtEveryStep) {
  RangeSet s;
  constexpr uint64_t kSpan = 1 << 13;
  std::vector<bool> model(kSpan, false);
  uint64_t x = 99, top = 0;
  // One step raises top by at most 12, so the margin of 64 keeps the model's indexes inside kSpan.
  for (int step = 0; step < 20000 && top + 64 < kSpan; ++step) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t pick = (x >> 61) & 7;
    if (pick < 4) {
      // Skipping at least 2 past the previous end means the new range can't touch an older one, so
      // it becomes a separate range at the top.
      top += 2 + (x >> 40) % 6;
      const uint64_t len = 1 + (x >> 20) % 5;
      ASSERT_EQ(s.insert(top, len), EngineError::Ok);
      for (uint64_t k = top; k < top + len; ++k) model[k] = true;
      top += len;
    } else if (pick < 6 && !s.empty()) {
      // The model is cleared first because the bounds come from s[0], which the erase removes.
      for (uint64_t k = s[0].offset; k < s[0].end(); ++k) model[k] = false;
      s.erase(0);
    } else {
      // The test on top avoids a modulo by zero before the first insert. A length of 0 is possible
      // and must change nothing.
      const uint64_t off = top ? (x >> 24) % top : 0, len = (x >> 12) % 9;
      ASSERT_EQ(s.remove(off, len), EngineError::Ok);
      for (uint64_t k = off; k < off + len && k < kSpan; ++k) model[k] = false;
    }
    std::vector<bool> got(kSpan, false);
    for (size_t i = 0; i < s.size(); ++i) {
      ASSERT_GT(s[i].length, 0u);
      if (i) { ASSERT_GT(s[i].offset, s[i - 1].end()) << "ranges overlap or touch at step " << step; }
      for (uint64_t k = s[i].offset; k < s[i].end(); ++k) got[k] = true;
    }
    ASSERT_EQ(got, model) << "step " << step;
  }
}

}  // namespace
}  // namespace vask::quic
