#include "http2/stream_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace vask {
namespace {

// Inserts, erases and lookups in random order against std::map: erased
// records' memory is reused and the last lookup is remembered, so a stale
// record must never be found again (under the sanitizers, never touched).
TEST(H2StreamTable, AgreesWithAMapThroughReuse) {
  std::mt19937 rng(99);
  H2StreamTable table;
  std::map<uint32_t, H2Stream*> model;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t id = 1 + 2 * (rng() % 24);
    switch (rng() % 3) {
      case 0: {
        H2Stream* s = table.insert(id);
        ASSERT_NE(s, nullptr);
        if (model.count(id)) {
          ASSERT_EQ(s, model[id]) << "an existing record comes back";
        }
        model[id] = s;
        EXPECT_EQ(s->id, id);
        break;
      }
      case 1:
        table.erase(id);
        model.erase(id);
        break;
      default: break;
    }
    // Twice: the second lookup is served by the remembered record.
    for (int again = 0; again < 2; ++again) {
      H2Stream* found = table.find(id);
      ASSERT_EQ(found, model.count(id) ? model[id] : nullptr) << "step " << step;
    }
    ASSERT_EQ(table.size(), model.size());
  }
  size_t i = 0;
  for (const auto& [id, s] : model) EXPECT_EQ(table.at(i++), s) << id;
}

}  // namespace
}  // namespace vask
