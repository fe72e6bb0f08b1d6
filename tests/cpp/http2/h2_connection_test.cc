/*
 * Drives a client record and a server record against each other in memory, through the
 * connection-level calls a user makes. The bytes one record has pending are taken and handed to
 * the other with h2_receive, and the receiver's events are then pulled until NeedData and
 * flattened into owned copies. Tests either assert on those events or split the raw output into
 * frames when the point is what was written.
 */
#include "http2/h2_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http2/h2_test_peer.h"

namespace vask {
namespace {

using namespace h2test;

// A connection record freed with the test.
struct Record {
  H2Connection* c;
  explicit Record(bool client) : c(create_h2_connection(client)) {}
  ~Record() { destroy_h2_connection(c); }
  Record(const Record&) = delete;
  H2Connection& operator*() { return *c; }

  Bytes take() {
    // The pending bytes are copied before h2_output_taken releases them, so the result no longer
    // depends on the connection's buffer.
    Bytes out(h2_pending_output(*c).view());
    h2_output_taken(*c);
    return out;
  }
  std::vector<Ev> events() {
    std::vector<Ev> evs;
    // Stops at NeedData or at the first error. An error is reported as a non-fatal failure, and
    // the events pulled before it are still returned.
    for (;;) {
      H2EventResult r = h2_next_event(*c);
      EXPECT_EQ(r.error, EngineError::Ok) << engine_error_name(r.error);
      if (!ok(r.error) || r.event.kind == h2_kind::NeedData) return evs;
      evs.push_back(flatten(r.event));
    }
  }
};

// Moves what `from` wrote to `to` and returns the events `to` then yields.
std::vector<Ev> deliver(Record& from, Record& to) {
  Bytes bytes = from.take();
  EXPECT_EQ(h2_receive(*to, ByteSlice(bytes)), EngineError::Ok);
  return to.events();
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The fields are built from slices of the strings in pairs, so pairs is filled first and must not
// change afterwards. Copying is deleted because a copy's fields would still refer to the strings
// of the source object.
struct Head {
  Pairs pairs;
  std::vector<Field> fields;
  Head(const Head&) = delete;
  explicit Head(Pairs p) : pairs(std::move(p)) {
    for (auto& [n, v] : pairs) fields.push_back(Field::of(ByteSlice(n), ByteSlice(v)));
  }
  FieldList list() const { return FieldList{fields.data(), fields.size()}; }
};

TEST(H2Connection, ARequestAndItsResponseGoThroughTheEntryPoints) {
  Record client(true), server(false);
  Head head(Pairs{{"host", "example"}, {"accept", "*/*"}});
  // Goes in as 2, the number of fields given, and comes back as the number still left as ordinary
  // fields.
  size_t count = head.fields.size();
  H2OpenResult r = h2_send_request(*client, ByteSlice("GET"), ByteSlice("/x"), head.fields.data(), &count);
  ASSERT_EQ(r.error, EngineError::Ok);
  EXPECT_EQ(r.stream_id, 1u);
  EXPECT_EQ(count, 1u);  // host went into :authority
  ASSERT_EQ(h2_end_message(*client, 1, FieldList{}), EngineError::Ok);

  std::vector<Ev> got = deliver(client, server);
  // Nothing starts the connection explicitly: sending the request also brings out the client's
  // opening, so Settings arrives ahead of the Request.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].kind, h2_kind::Settings);
  EXPECT_EQ(got[1].kind, h2_kind::Request);
  // The server turns :authority back into a host field and puts it last, which is why back() finds
  // it.
  EXPECT_EQ(got[1].fields.back(), (std::pair<std::string, std::string>("host", "example")));

  Head ok_head(Pairs{{"content-length", "2"}});
  ASSERT_EQ(h2_send_response(*server, 1, 200, ok_head.list(), false), EngineError::Ok);
  ASSERT_EQ(h2_send_data(*server, 1, ByteSlice("hi")), EngineError::Ok);
  ASSERT_EQ(h2_end_message(*server, 1, FieldList{}), EngineError::Ok);
  std::vector<Ev> back;
  // The server's own Settings event also arrives here and is filtered out, leaving just the events
  // of the message.
  for (const Ev& ev : deliver(server, client))
    if (ev.kind != h2_kind::Settings) back.push_back(ev);
  ASSERT_EQ(kinds(back), (std::vector<uint8_t>{h2_kind::Response, h2_kind::Data, h2_kind::EndOfMessage}));
  EXPECT_EQ(back[1].bytes, "hi");
  EXPECT_FALSE(h2_has_pending_send(*server));
}

// The HEAD request is remembered when its event leaves the record, so its
// response can refuse a body even before anything else is sent.
TEST(H2Connection, AResponseToHeadTakesNoBody) {
  Record client(true), server(false);
  size_t count = 0;
  ASSERT_EQ(h2_send_request(*client, ByteSlice("HEAD"), ByteSlice("/"), nullptr, &count).error, EngineError::Ok);
  ASSERT_EQ(h2_end_message(*client, 1, FieldList{}), EngineError::Ok);
  // The returned events are ignored, but pulling them is needed: that is what makes the server
  // remember the HEAD.
  deliver(client, server);
  // The declared length of 5 describes the body a GET would have had. Sending those 5 bytes is
  // refused, while ending the message with none is accepted.
  Head head(Pairs{{"content-length", "5"}});
  ASSERT_EQ(h2_send_response(*server, 1, 200, head.list(), false), EngineError::Ok);
  EXPECT_EQ(h2_send_data(*server, 1, ByteSlice("hello")), EngineError::LocalProtocol);
  EXPECT_EQ(h2_end_message(*server, 1, FieldList{}), EngineError::Ok);
}

TEST(H2Connection, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    bool client;
    Pairs fields;
    EngineError error;
  } cases[] = {
      {"two host values", true, {{"host", "a"}, {":authority", "b"}}, EngineError::ConflictingHost},
      {"a server opening a request", false, {}, EngineError::LocalProtocol},
      {"a connection-specific field", true, {{"connection", "close"}}, EngineError::LocalProtocol},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record rec(c.client);
    // The opening is written and taken before the refused call, so any byte found by the next
    // take() could only come from that call.
    ASSERT_EQ(h2_initiate_connection(*rec), EngineError::Ok);
    Bytes preface = rec.take();
    Head head(c.fields);
    size_t count = head.fields.size();
    EXPECT_EQ(h2_send_request(*rec, ByteSlice("GET"), ByteSlice("/"), head.fields.data(), &count).error, c.error);
    EXPECT_EQ(rec.take(), "");
    // Shows that take() does return output on this record, so the empty result above means
    // something.
    EXPECT_FALSE(preface.empty());
  }
}

TEST(H2Connection, ThePrefaceLeavesOnceAndCloseNamesTheHighestPeerStream) {
  Record client(true), server(false);
  size_t count = 0;
  // The two requests get streams 1 and 3, the odd ids of a client, so 3 is the highest the server
  // has seen.
  ASSERT_EQ(h2_send_request(*client, ByteSlice("GET"), ByteSlice("/"), nullptr, &count).error, EngineError::Ok);
  ASSERT_EQ(h2_send_request(*client, ByteSlice("GET"), ByteSlice("/"), nullptr, &count).error, EngineError::Ok);
  deliver(client, server);
  ASSERT_EQ(h2_initiate_connection(*server), EngineError::Ok);
  // With false the given id 0 is not used and the GOAWAY names stream 3. The next call passes
  // true, so its GOAWAY names stream 2's stated value as error code and 1 as the last stream.
  ASSERT_EQ(h2_close(*server, 0, false, 0), EngineError::Ok);
  ASSERT_EQ(h2_close(*server, 2, true, 1), EngineError::Ok);
  std::vector<OutFrame> frames = parse_output(server.take(), false);
  // A second preface from h2_initiate_connection or from either close would make this count 3.
  ASSERT_EQ(count_frames(frames, kH2Settings), 2);  // its SETTINGS and the ACK of the client's
  std::vector<std::pair<uint32_t, uint32_t>> goaways;
  // A GOAWAY payload starts with the last stream id in four bytes, followed by the error code in
  // four, so the first close reads as {3, 0} and the second as {1, 2}.
  for (const OutFrame& f : frames)
    if (f.type == kH2Goaway)
      goaways.push_back({read_u32_be(reinterpret_cast<const uint8_t*>(f.payload.data())),
                         read_u32_be(reinterpret_cast<const uint8_t*>(f.payload.data()) + 4)});
  EXPECT_EQ(goaways, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 0}, {1, 2}}));
}

}  // namespace
}  // namespace vask
