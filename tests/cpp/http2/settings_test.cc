/*
 * Feeds hand-built SETTINGS payloads to apply_settings_payload and checks the error, the stored
 * values and the reported window change. The payload helper encodes id and value pairs, so a test
 * can repeat an id or place a bad entry between good ones. Entries take effect in order on the
 * H2Settings passed in, which is why tests start from a fresh object unless they check how two
 * payloads interact.
 */
#include "http2/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vask {
namespace {

// Encodes an entry as six big-endian bytes, a 16-bit id and a 32-bit value: {0x4, 0x7fffffff}
// becomes 00 04 7f ff ff ff.
std::string payload(std::vector<std::pair<uint16_t, uint32_t>> entries) {
  std::string p;
  for (auto [id, v] : entries) {
    p.push_back(char(id >> 8));
    p.push_back(char(id));
    for (int s = 24; s >= 0; s -= 8) p.push_back(char(v >> s));
  }
  return p;
}

TEST(H2Settings, Validation) {
  struct Case {
    const char* what;
    std::string payload;
    EngineError want;
  };
  const Case cases[] = {
      {"empty", "", EngineError::Ok},
      {"7 bytes", std::string(7, '\0'), EngineError::FrameSizeError},
      {"5 bytes", std::string(5, '\0'), EngineError::FrameSizeError},
      {"enable_push 0", payload({{0x2, 0}}), EngineError::Ok},
      {"enable_push 1", payload({{0x2, 1}}), EngineError::Ok},
      {"enable_push 2", payload({{0x2, 2}}), EngineError::ProtocolError},
      {"max_frame_size 16383", payload({{0x5, 16383}}), EngineError::ProtocolError},
      {"max_frame_size 16384", payload({{0x5, 16384}}), EngineError::Ok},
      {"max_frame_size 16777215", payload({{0x5, 16777215}}), EngineError::Ok},
      {"max_frame_size 16777216", payload({{0x5, 16777216}}), EngineError::ProtocolError},
      {"initial_window 2^31-1", payload({{0x4, 0x7fffffff}}), EngineError::Ok},
      {"initial_window 2^31", payload({{0x4, 0x80000000u}}), EngineError::FlowControlError},
      {"connect_protocol 2", payload({{0x8, 2}}), EngineError::ProtocolError},
      {"connect_protocol 1 then 0", payload({{0x8, 1}, {0x8, 0}}), EngineError::ProtocolError},
      {"connect_protocol 0 then 0", payload({{0x8, 0}, {0x8, 0}}), EngineError::Ok},
      {"unknown ids 0x0 0x7 0x9 0xffff ignored", payload({{0x0, 9}, {0x7, 9}, {0x9, 9}, {0xffff, 9}}), EngineError::Ok},
  };
  for (const Case& c : cases) {
    // A fresh object per case matters for connect_protocol, where 0 is refused once 1 has been
    // applied.
    H2Settings s;
    EXPECT_EQ(apply_settings_payload(s, ByteSlice(c.payload)).error, c.want) << c.what;
  }
}

TEST(H2Settings, ValuesStoredAndErrorsStopTheWalk) {
  H2Settings s;
  H2SettingsResult r = apply_settings_payload(
      s, ByteSlice(payload({{0x1, 100}, {0x2, 0}, {0x3, 7}, {0x5, 20000}, {0x6, 999}, {0x8, 1}})));
  ASSERT_EQ(r.error, EngineError::Ok);
  // No 0x4 entry was given, so no window change is reported.
  EXPECT_FALSE(r.window_delta_present);
  EXPECT_EQ(s.header_table_size, 100u);
  EXPECT_FALSE(s.enable_push);
  EXPECT_EQ(s.max_concurrent_streams, 7u);
  EXPECT_TRUE(s.max_concurrent_streams_set);
  EXPECT_EQ(s.max_frame_size, 20000u);
  EXPECT_EQ(s.max_header_list_size, 999u);
  EXPECT_TRUE(s.max_header_list_size_set);
  EXPECT_TRUE(s.enable_connect_protocol);
  // A later payload cannot withdraw extended CONNECT.
  EXPECT_EQ(apply_settings_payload(s, ByteSlice(payload({{0x8, 0}}))).error, EngineError::ProtocolError);

  // Entries before the failing one stay applied; those after it do not.
  H2Settings t;
  // The value 1 for 0x5 is below the minimum of 16384, so the walk stops at the second entry and
  // the third is not reached.
  r = apply_settings_payload(t, ByteSlice(payload({{0x1, 1}, {0x5, 1}, {0x3, 5}})));
  EXPECT_EQ(r.error, EngineError::ProtocolError);
  EXPECT_EQ(t.header_table_size, 1u);
  EXPECT_FALSE(t.max_concurrent_streams_set);
  // A bad length applies nothing.
  H2Settings u;
  // Six bytes plus one makes seven. The length is checked before the first entry is applied, so
  // the table size keeps its default of 4096.
  std::string p = payload({{0x1, 1}}) + "x";
  EXPECT_EQ(apply_settings_payload(u, ByteSlice(p)).error, EngineError::FrameSizeError);
  EXPECT_EQ(u.header_table_size, 4096u);
}

// The change is reported once, as the last value minus the value held before the payload. For
// 70000 then 80000 it is 80000 - 65535 = 14465, and returning to 65535 counts as no change.
TEST(H2Settings, WindowDelta) {
  struct Case {
    const char* what;
    uint32_t current;
    std::vector<std::pair<uint16_t, uint32_t>> entries;
    bool present;
    // Signed 32 bits are enough: both window sizes lie in 0 to 0x7fffffff, so the difference stays
    // within plus or minus 0x7fffffff.
    int32_t delta;
  };
  const Case cases[] = {
      {"no window entry", 65535, {{0x3, 1}}, false, 0},
      {"same value", 65535, {{0x4, 65535}}, false, 0},
      {"70000 then back to 65535", 65535, {{0x4, 70000}, {0x4, 65535}}, false, 0},
      {"70000 then 80000", 65535, {{0x4, 70000}, {0x4, 80000}}, true, 14465},
      {"shrink to 0", 65535, {{0x4, 0}}, true, -65535},
      {"0 to the maximum", 0, {{0x4, 0x7fffffff}}, true, 0x7fffffff},
      {"the maximum to 0", 0x7fffffff, {{0x4, 0}}, true, -0x7fffffff},
  };
  for (const Case& c : cases) {
    H2Settings s;
    s.initial_window_size = c.current;
    H2SettingsResult r = apply_settings_payload(s, ByteSlice(payload(c.entries)));
    ASSERT_EQ(r.error, EngineError::Ok) << c.what;
    EXPECT_EQ(r.window_delta_present, c.present) << c.what;
    if (c.present) { EXPECT_EQ(r.window_delta, c.delta) << c.what; }
  }
}

}  // namespace
}  // namespace vask
