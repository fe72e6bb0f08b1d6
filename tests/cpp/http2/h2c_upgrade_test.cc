/*
 * Takes a request that arrived outside HTTP/2 and seeds it as stream 1 of a server engine, then
 * follows it through the normal event and send calls. The seed receives the method, target,
 * authority, fields and a bare SETTINGS payload. It has to come before the connection has started,
 * and the request it queues is pulled like one received in frames.
 */
#include "http2/h2c_upgrade.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http2/h2_test_peer.h"
#include "http2/send_operations.h"

namespace vask {
namespace {

using namespace h2test;

struct Upgrade {
  explicit Upgrade(bool client = false) : conn(client) {}
  Conn conn;
  // The seed and the later send calls are given the same send state.
  H2SendState sent;
  std::vector<Field> fields;

  H2UpgradeResult seed(const char* method, const std::vector<std::pair<const char*, const char*>>& fs,
                       const Bytes& settings = {}, const char* authority = "a") {
    // Rebuilt on every call, so a second seed does not carry the fields of the first.
    fields.clear();
    for (auto& [n, v] : fs) fields.push_back(Field::of(ByteSlice(std::string_view(n)), ByteSlice(std::string_view(v))));
    return seed_upgrade_request(*conn.e, sent, ByteSlice(std::string_view(method)), ByteSlice("/p?q"),
                                ByteSlice(std::string_view(authority)), FieldList{fields.data(), fields.size()},
                                ByteSlice(settings));
  }
};

// Builds one 6-byte SETTINGS entry without a frame header, because the seed takes the payload
// alone.
Bytes setting(uint16_t id, uint32_t v) { return Bytes{char(id >> 8), char(id)} + u32(v); }

TEST(SeedUpgradeRequest, Stage) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<const char*, const char*>> fields;
    Bytes settings;
    bool ok;
    // Compared only for refused rows, so the empty value in accepted rows has no meaning.
    H2UpgradeStage stage;
  } cases[] = {
      {"plain GET", "GET", {{"accept", "*/*"}}, setting(kH2SettingMaxConcurrentStreams, 100), true, {}},
      {"bad SETTINGS value", "GET", {}, setting(kH2SettingEnablePush, 2), false, H2UpgradeStage::Settings},
      {"SETTINGS not a multiple of 6", "GET", {}, Bytes("\0\3\0", 3), false, H2UpgradeStage::Settings},
      {"connection field", "GET", {{"connection", "x"}}, {}, false, H2UpgradeStage::Request},
      {"upper-case name", "GET", {{"Accept", "*/*"}}, {}, false, H2UpgradeStage::Request},
      {"declared body", "POST", {{"content-length", "5"}}, {}, false, H2UpgradeStage::Request},
      {"empty declared body", "POST", {{"content-length", "0"}}, {}, true, {}},
  };
  // The seeded request is complete, with no body to follow. That is why a content-length of 5 is
  // refused and one of 0 is accepted.
  for (const Case& c : cases) {
    // Each row needs a fresh engine, since a seed is refused with Started once the connection has
    // begun.
    Upgrade u;
    H2UpgradeResult r = u.seed(c.method, c.fields, c.settings);
    ASSERT_EQ(r.ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.failed_at, c.stage) << c.name;
      // A refusal must leave nothing behind: neither stream 1 nor a queued event.
      EXPECT_EQ(u.conn.e->streams.find(1), nullptr) << c.name;
      EXPECT_EQ(u.conn.e->event_count, 0u) << c.name;
    }
  }
}

// A client has no peer request to take over; seeding one would make its own
// first request reuse stream 1.
TEST(SeedUpgradeRequest, AClientIsRefusedAndKeepsItsStreamIds) {
  Upgrade u(true);
  // The settings are valid and would lower the window to 1000. Finding the default of 65535
  // afterwards shows that the role was refused before they were applied.
  H2UpgradeResult r = u.seed("GET", {{"accept", "*/*"}}, setting(kH2SettingInitialWindowSize, 1000));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.failed_at, H2UpgradeStage::WrongRole);
  EXPECT_EQ(u.conn.e->streams.find(1), nullptr);
  EXPECT_EQ(u.conn.e->highest_peer_stream_id, 0u);
  EXPECT_EQ(u.conn.e->peer_settings.initial_window_size, 65535u);
}

TEST(SeedUpgradeRequest, StreamOneIsHalfClosedRemoteWithItsRequestQueued) {
  Upgrade u;
  ASSERT_TRUE(u.seed("GET", {{"accept", "*/*"}}, setting(kH2SettingInitialWindowSize, 1000), "host.example").ok);
  EXPECT_EQ(u.conn.e->peer_settings.initial_window_size, 1000u);
  const H2Stream* s = u.conn.e->streams.find(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state, H2StreamState::HalfClosedRemote);
  // The stream's window comes from the seeded settings, so they must be applied before the stream
  // is opened; otherwise it would start at 65535.
  EXPECT_EQ(s->send_window, 1000);
  EXPECT_TRUE(u.conn.take_output().empty());  // nothing is written by the seed
  std::vector<Ev> evs = u.conn.pull();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs[0].kind, h2_kind::Request);
  EXPECT_EQ(evs[0].stream, 1u);
  EXPECT_TRUE(evs[0].end_stream);
  EXPECT_EQ(evs[0].bytes, "/p?q");
  // The authority argument reappears as a host field at the end of the list.
  EXPECT_EQ(evs[0].fields.back(), (std::pair<std::string, std::string>("host", "host.example")));
  // A second seed finds the connection started.
  EXPECT_EQ(u.seed("GET", {}).failed_at, H2UpgradeStage::Started);
}

TEST(SeedUpgradeRequest, HeadResponseCarriesNoBody) {
  Upgrade u;
  ASSERT_TRUE(u.seed("HEAD", {}).ok);
  u.conn.pull();
  // The response leaves the stream open for sending, so the refusal below comes from the HEAD
  // request and not from an ended message.
  ASSERT_TRUE(ok(send_response_h2(*u.conn.e, u.conn.w, u.sent, 1, 200, FieldList{}, false)));
  EXPECT_EQ(send_data_h2(*u.conn.e, u.conn.w, u.sent, 1, ByteSlice("x")), EngineError::LocalProtocol);
}

}  // namespace
}  // namespace vask
