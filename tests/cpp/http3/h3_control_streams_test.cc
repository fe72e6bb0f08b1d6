// The peer's unidirectional streams: SETTINGS as applied and reported,
// streams of unknown types, QPACK encoder instructions across passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h3_fake_transport.h"
#include "http3/h3_frame.h"
#include "http3/h3_send.h"
#include "http3/h3_session.h"
#include "http3/h3_stream_processor.h"
#include "quic/varint.h"

namespace vask::http3::test {
namespace {

// A server session on its own fake transport. The destructor body destroys the session before the
// member t goes away, so the session's transport outlives it.
struct Server {
  FakeTransport t{false};
  H3Session* s = nullptr;
  Server() { EXPECT_EQ(create_h3_session(&t, &s), EngineError::Ok); }
  ~Server() { destroy_h3_session(s); }
  // Queues the bytes and runs one receive pass, so cutting input over several calls also cuts it
  // over several passes. Ids 2, 6 and 10 are the client's unidirectional streams; 3 and 7 are the
  // server's.
  EngineError feed(uint64_t id, const std::vector<uint8_t>& bytes, bool fin = false) {
    t.receive(id, bytes, fin);
    return h3_receive_pass(*s);
  }
  EngineError feed_hex(uint64_t id, const std::string& h, bool fin = false) { return feed(id, hex(h), fin); }
};

// Control stream bytes: type 0 and a SETTINGS frame of `count` distinct
// identifiers 0x100, 0x101, ... each with value 7.
std::vector<uint8_t> control_with_settings(size_t count) {
  ByteBuffer payload, frame;
  for (size_t i = 0; i < count; ++i) {
    // A varint takes at most 8 bytes, so 16 hold the identifier and its value.
    uint8_t tmp[16];
    size_t n = quic::write_varint(tmp, 0x100 + i);
    n += quic::write_varint(tmp + n, 7);
    EXPECT_EQ(payload.append(tmp, n), EngineError::Ok);
  }
  // The stream type precedes the first frame and is not part of it.
  EXPECT_EQ(frame.append_byte(0), EngineError::Ok);
  EXPECT_EQ(append_h3_frame(frame, h3_frame::kSettings, payload.slice()), EngineError::Ok);
  return std::vector<uint8_t>(frame.data(), frame.data() + frame.size());
}

TEST(H3PeerSettings, AtMost128IdentifiersPerFrame) {
  {
    Server srv;
    ASSERT_EQ(srv.feed(2, control_with_settings(128)), EngineError::Ok);
    std::vector<Ev> evs = drain(*srv.s);
    ASSERT_EQ(evs.size(), 1u);
    ASSERT_EQ(evs[0].settings.size(), 128u);
    // The last of the 128 identifiers is 0x100 + 127 = 0x17f.
    EXPECT_EQ(evs[0].settings[127].identifier, 0x17fu);
    EXPECT_EQ(evs[0].settings[127].value, 7u);
  }
  {
    Server srv;
    // One identifier over the limit closes the connection, and the settings do not count as
    // received.
    EXPECT_EQ(srv.feed(2, control_with_settings(129)), EngineError::H3Error);
    EXPECT_EQ(srv.t.close_reason(), "malformed SETTINGS");
    EXPECT_FALSE(srv.s->peer_settings_received);
  }
}

TEST(H3PeerSettings, ValuesPresenceAndUnknownIdentifiers) {
  struct Case {
    const char* name;
    const char* control;
    uint64_t table, section, blocked;
    // The flags separate a value the peer sent from a default: a table capacity of 0 may be
    // either.
    bool table_present, section_present, blocked_present;
    size_t pairs;
  };
  // In the second case 0a is the payload length: 01 4100, 06 4200, 07 05 and 21 00 make ten bytes.
  // The two-byte varint 4100 decodes to 0x100. The unknown identifier 0x21 is still reported,
  // hence four pairs.
  const Case cases[] = {
      {"empty SETTINGS keeps the defaults", "00 0400", 0, UINT64_MAX, 0, false, false, false, 0},
      {"all three and an unknown one", "00 040a 01 4100 06 4200 07 05 21 00", 0x100, 0x200, 5, true, true, true, 4},
      {"section size zero is kept", "00 0402 0600", 0, 0, 0, false, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv;
    ASSERT_EQ(srv.feed_hex(2, c.control), EngineError::Ok);
    std::vector<Ev> evs = drain(*srv.s);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].settings.size(), c.pairs);
    EXPECT_TRUE(srv.s->peer_settings_received);
    EXPECT_EQ(srv.s->peer_max_table_capacity, c.table);
    EXPECT_EQ(srv.s->peer_max_field_section_size, c.section);
    EXPECT_EQ(srv.s->peer_blocked_streams, c.blocked);
    EXPECT_EQ(srv.s->peer_max_table_capacity_present, c.table_present);
    EXPECT_EQ(srv.s->peer_max_field_section_size_present, c.section_present);
    EXPECT_EQ(srv.s->peer_blocked_streams_present, c.blocked_present);
  }
}

TEST(H3PeerSettings, ControlFramesArriveOneByteAtATime) {
  Server srv;
  // Holds the stream type, SETTINGS with 06 = 0x10, MAX_PUSH_ID 3, an unknown frame 0x21 with
  // three bytes, and MAX_PUSH_ID 9. Feeding it bytewise cuts within every frame; the later push id
  // replaces the earlier, and SETTINGS alone yields an event.
  const std::vector<uint8_t> bytes = hex("00 0402 0610 0d0103 2103414243 0d0109");
  for (uint8_t b : bytes) ASSERT_EQ(srv.feed(2, {b}), EngineError::Ok);
  EXPECT_TRUE(srv.s->peer_settings_received);
  EXPECT_EQ(srv.s->peer_max_field_section_size, 0x10u);
  EXPECT_TRUE(srv.s->max_push_id_received);
  EXPECT_EQ(srv.s->max_push_id, 9u);
  EXPECT_EQ(drain(*srv.s).size(), 1u);
  // Every byte handled has been credited back.
  EXPECT_EQ(srv.t.stream(2).credited, bytes.size());
}

TEST(H3UniStreams, UnknownTypeIsReadToItsEndAndRetired) {
  Server srv;
  ASSERT_EQ(srv.feed_hex(2, "00 0400"), EngineError::Ok);
  ASSERT_EQ(srv.feed_hex(6, "21 0102030405"), EngineError::Ok);
  // The type byte and the five bytes after it are all credited, so a stream whose content is
  // ignored cannot use up the flow-control window.
  EXPECT_EQ(srv.t.stream(6).credited, 6u);
  ASSERT_EQ(srv.feed_hex(6, "0607", true), EngineError::Ok);
  EXPECT_TRUE(srv.t.stream(6).recv_retired);
  EXPECT_EQ(srv.s->peer_uni_streams.find(6), nullptr);
  EXPECT_EQ(drain(*srv.s).size(), 1u);  // the Settings event only
  EXPECT_FALSE(srv.t.closed());
}

TEST(H3UniStreams, TypeCutShortWaitsOrIsDroppedAtItsEnd) {
  Server srv;
  ASSERT_EQ(srv.feed_hex(2, "00 0400"), EngineError::Ok);
  // 0x40 announces a two-byte stream type.
  ASSERT_EQ(srv.feed_hex(6, "40"), EngineError::Ok);
  EXPECT_FALSE(srv.t.stream(6).recv_retired);
  // With FIN after half a type the stream can never be identified, so it is retired without an
  // error.
  ASSERT_EQ(srv.feed_hex(10, "40", true), EngineError::Ok);
  EXPECT_TRUE(srv.t.stream(10).recv_retired);
  // The first one completes as a control stream type: a second control stream.
  EXPECT_EQ(srv.feed_hex(6, "00"), EngineError::H3Error);
  EXPECT_EQ(srv.t.close_reason(), "a second control stream");
}

TEST(H3UniStreams, EncoderInstructionSplitAcrossPassesIsAppliedOnce) {
  Server srv;
  ASSERT_EQ(srv.feed_hex(2, "00 0400"), EngineError::Ok);
  // Set capacity 100, then Insert With Literal Name (ab, cd), cut inside.
  ASSERT_EQ(srv.feed_hex(6, "02 3f45 42 61"), EngineError::Ok);
  // The pass applied the capacity (3f 45 is 31 + 69 = 100) but stopped inside the insert's name,
  // so the table is still empty and nothing has been written on the server's decoder stream.
  EXPECT_EQ(srv.s->decoder.table.count(), 0u);
  EXPECT_EQ(srv.t.sent_hex(7), "");
  ASSERT_EQ(srv.feed_hex(6, "62 02 6364"), EngineError::Ok);
  ASSERT_EQ(srv.s->decoder.table.count(), 1u);
  EXPECT_EQ(srv.s->decoder.table.at(0).name().view(), "ab");
  // Decoder stream type and one Insert Count Increment of 1; the control
  // stream went first.
  EXPECT_EQ(srv.t.sent_hex(7), "0301");
  EXPECT_FALSE(srv.t.stream(3).sent.empty());
  // Five bytes came in the first pass and four in the second, each credited once although the
  // instruction spanned both.
  EXPECT_EQ(srv.t.stream(6).credited, 9u);
}

TEST(H3UniStreams, DecoderStreamAcknowledgesOurSections) {
  SessionPair p;
  // The order matters: the server's SETTINGS must reach the client before the request is encoded,
  // or the client's encoder could not use the dynamic table.
  ASSERT_EQ(initiate_connection_h3(*p.server), EngineError::Ok);
  ASSERT_EQ(p.to_client(), EngineError::Ok);  // the client learns it may use the table
  ASSERT_EQ(initiate_connection_h3(*p.client), EngineError::Ok);
  ASSERT_EQ(p.to_server(), EngineError::Ok);
  Pairs h{{"host", "a"}, {"x-long-header-name", "long value that is worth an insert"}};
  std::vector<Field> f = fields_of(h);
  uint64_t id;
  ASSERT_EQ(send_request_h3(*p.client, ByteSlice("GET"), ByteSlice("/"), list_of(f), &id), EngineError::Ok);
  // The request's field section refers to the table and stays outstanding until the server
  // acknowledges it.
  ASSERT_EQ(p.client->encoder.outstanding.size(), 1u);
  // The server decodes the section and queues its acknowledgement in this pass; the next call
  // carries it back to the client.
  ASSERT_EQ(p.to_server(), EngineError::Ok);
  ASSERT_EQ(p.to_client(), EngineError::Ok);
  EXPECT_EQ(p.client->encoder.outstanding.size(), 0u);
  EXPECT_EQ(p.client->encoder.known_received_count, 1u);
  EXPECT_FALSE(p.client_t.closed());
  EXPECT_FALSE(p.server_t.closed());
}

}  // namespace
}  // namespace vask::http3::test
