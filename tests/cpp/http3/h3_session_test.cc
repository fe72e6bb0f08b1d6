// A client and a server session talking over the in-memory transport:
// whole exchanges, the event queue and its back-pressure, DATA credit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h3_fake_transport.h"
#include "http3/h3_send.h"
#include "http3/h3_session.h"
#include "http3/h3_stream_processor.h"

namespace vask::http3::test {
namespace {

using K = std::vector<uint8_t>;

// Both sides have exchanged SETTINGS.
void handshake(SessionPair& p) {
  // Both sides queue their SETTINGS before either delivery, so one pass in each direction is
  // enough. A failed ASSERT returns from this helper only, not from the test that called it, so
  // later failures in that test may stem from here.
  ASSERT_EQ(initiate_connection_h3(*p.client), EngineError::Ok);
  ASSERT_EQ(initiate_connection_h3(*p.server), EngineError::Ok);
  ASSERT_EQ(p.to_server(), EngineError::Ok);
  ASSERT_EQ(p.to_client(), EngineError::Ok);
  // Draining here empties both queues. The event lists and unread counts in the tests can then
  // begin with their own messages, with no Settings event in front.
  ASSERT_EQ(kinds_of(drain(*p.server)), K{h3_kind::Settings});
  ASSERT_EQ(kinds_of(drain(*p.client)), K{h3_kind::Settings});
}

// Sends a request head from the client and returns the id of its stream, leaving the message open
// so the caller can add a body or end it. It uses EXPECT because gtest's ASSERT macros need a void
// function; if the send fails before an id is set, the caller gets UINT64_MAX.
uint64_t request(SessionPair& p, const char* method, const char* target, const Pairs& headers) {
  std::vector<Field> f = fields_of(headers);
  uint64_t id = UINT64_MAX;
  EXPECT_EQ(send_request_h3(*p.client, ByteSlice(method), ByteSlice(target), list_of(f), &id), EngineError::Ok);
  return id;
}

TEST(H3Exchange, RequestAndResponseWithBodiesAndTrailers) {
  SessionPair p;
  handshake(p);
  const uint64_t id = request(p, "POST", "/upload?x=1", {{"host", "example.com"}, {"content-length", "5"}});
  // QUIC numbers client-initiated bidirectional streams 0, 4, 8 and so on, so the first request is
  // on stream 0. Many tests below use that 0 directly.
  ASSERT_EQ(id, 0u);
  // The two pieces add up to the declared content-length, 3 + 2 = 5. Each send makes a DATA frame
  // of its own, which is why the server reports two Data events although both arrive before it is
  // drained.
  ASSERT_EQ(send_data_h3(*p.client, id, ByteSlice("hel")), EngineError::Ok);
  ASSERT_EQ(send_data_h3(*p.client, id, ByteSlice("lo")), EngineError::Ok);
  Pairs trailer_pairs{{"x-checksum", "abc"}};
  std::vector<Field> trailers = fields_of(trailer_pairs);
  ASSERT_EQ(end_message_h3(*p.client, id, list_of(trailers)), EngineError::Ok);
  ASSERT_EQ(p.to_server(), EngineError::Ok);

  std::vector<Ev> evs = drain(*p.server);
  // The list needs the outer parentheses because the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces. A single-element K{...} does without them.
  ASSERT_EQ(kinds_of(evs), (K{h3_kind::Request, h3_kind::Data, h3_kind::Data, h3_kind::EndOfMessage}));
  EXPECT_EQ(evs[0].method, "POST");
  EXPECT_EQ(evs[0].target, "/upload?x=1");
  EXPECT_EQ(evs[0].path, "/upload");
  EXPECT_EQ(evs[0].query, "x=1");
  EXPECT_EQ(evs[0].fields, (Pairs{{"host", "example.com"}, {"content-length", "5"}}));
  EXPECT_FALSE(evs[0].end_stream);
  EXPECT_EQ(evs[1].data + evs[2].data, "hello");
  EXPECT_EQ(evs[3].fields, trailer_pairs);

  Pairs resp{{"content-type", "text/plain"}, {"content-length", "2"}};
  std::vector<Field> rf = fields_of(resp);
  // The last argument says whether the head also ends the message. It is false here because a body
  // and trailers follow; passing true would finish the stream with the head, as the interim
  // response test does.
  ASSERT_EQ(send_response_h3(*p.server, id, 200, list_of(rf), false), EngineError::Ok);
  ASSERT_EQ(send_data_h3(*p.server, id, ByteSlice("ok")), EngineError::Ok);
  ASSERT_EQ(end_message_h3(*p.server, id, list_of(trailers)), EngineError::Ok);
  ASSERT_EQ(p.to_client(), EngineError::Ok) << p.client_t.close_reason();
  evs = drain(*p.client);
  ASSERT_EQ(kinds_of(evs), (K{h3_kind::Response, h3_kind::Data, h3_kind::EndOfMessage}));
  EXPECT_EQ(evs[0].status, 200);
  EXPECT_EQ(evs[0].fields, resp);
  EXPECT_EQ(evs[1].data, "ok");
  EXPECT_EQ(evs[2].fields, trailer_pairs);
  EXPECT_FALSE(p.client_t.closed());
  EXPECT_FALSE(p.server_t.closed());
}

TEST(H3Exchange, ControlStreamStartsWithTypeAndSettings) {
  SessionPair p;
  ASSERT_EQ(initiate_connection_h3(*p.client), EngineError::Ok);
  // The second call must succeed without writing anything: the exact comparison below would fail
  // if the stream type or the SETTINGS frame were on the stream twice.
  ASSERT_EQ(initiate_connection_h3(*p.client), EngineError::Ok);
  // Stream type 00, then a SETTINGS frame (04) with a 10-byte payload (0a). Its three pairs are 01
  // = 5000, 07 = 10 and 06 = 80010000, where the top two bits of a value give its length. They
  // read as 4096, 16 and 65536, the numbers the server must have stored below.
  EXPECT_EQ(p.client_t.sent_hex(2), "00040a01500007100680010000");
  ASSERT_EQ(p.to_server(), EngineError::Ok);
  std::vector<Ev> evs = drain(*p.server);
  ASSERT_EQ(evs.size(), 1u);
  ASSERT_EQ(evs[0].settings.size(), 3u);
  EXPECT_TRUE(p.server->peer_settings_received);
  EXPECT_EQ(p.server->peer_max_table_capacity, 4096u);
  EXPECT_EQ(p.server->peer_blocked_streams, 16u);
  EXPECT_EQ(p.server->peer_max_field_section_size, 65536u);
}

TEST(H3Exchange, FirstRequestOpensControlStreamBeforeItsHeaders) {
  SessionPair p;
  // No SETTINGS from the server yet: the request still goes out, with the
  // control stream first.
  request(p, "GET", "/", {{"host", "a"}});
  // This test skips handshake() and never calls initiate_connection_h3, so the control stream can
  // only have been opened by send_request_h3 itself.
  EXPECT_EQ(p.client_t.sent_hex(2), "00040a01500007100680010000");
  EXPECT_FALSE(p.client_t.stream(0).sent.empty());
}

TEST(H3Exchange, HeadersWithFinIsOneRequestWithEndStream) {
  SessionPair p;
  handshake(p);
  request(p, "GET", "/", {{"host", "a"}});
  // The end is queued before anything is delivered, so the server finds the head and the FIN in
  // the same pass. It folds them into one Request with end_stream set and adds no EndOfMessage;
  // had the FIN come in a later pass, a separate EndOfMessage would follow.
  ASSERT_EQ(end_message_h3(*p.client, 0, FieldList{}), EngineError::Ok);
  ASSERT_EQ(p.to_server(), EngineError::Ok);
  std::vector<Ev> evs = drain(*p.server);
  ASSERT_EQ(kinds_of(evs), K{h3_kind::Request});
  EXPECT_TRUE(evs[0].end_stream);
}

TEST(H3Exchange, InterimThenFinalResponse) {
  SessionPair p;
  handshake(p);
  request(p, "GET", "/", {{"host", "a"}});
  ASSERT_EQ(end_message_h3(*p.client, 0, FieldList{}), EngineError::Ok);
  ASSERT_EQ(p.to_server(), EngineError::Ok);
  drain(*p.server);
  ASSERT_EQ(send_informational_h3(*p.server, 0, 103, FieldList{}), EngineError::Ok);
  ASSERT_EQ(send_response_h3(*p.server, 0, 200, FieldList{}, true), EngineError::Ok);
  ASSERT_EQ(p.to_client(), EngineError::Ok);
  std::vector<Ev> evs = drain(*p.client);
  // A response that ends with its head still yields a separate EndOfMessage, unlike a request,
  // which carries end_stream. The interim 103 does not end the message, so the 200 after it is
  // accepted as the final head.
  ASSERT_EQ(kinds_of(evs), (K{h3_kind::Response, h3_kind::Response, h3_kind::EndOfMessage}));
  EXPECT_EQ(evs[0].status, 103);
  EXPECT_EQ(evs[1].status, 200);
}

TEST(H3Exchange, HeadResponseEndsWithoutBody) {
  SessionPair p;
  handshake(p);
  request(p, "HEAD", "/", {{"host", "a"}});
  ASSERT_EQ(end_message_h3(*p.client, 0, FieldList{}), EngineError::Ok);
  ASSERT_EQ(p.to_server(), EngineError::Ok);
  drain(*p.server);
  Pairs resp{{"content-length", "100"}};
  std::vector<Field> rf = fields_of(resp);
  ASSERT_EQ(send_response_h3(*p.server, 0, 200, list_of(rf), false), EngineError::Ok);
  // The server remembers that the request was a HEAD and refuses body bytes even though the head
  // declares a content-length of 100. The refusal leaves the stream usable, so the message can
  // still be ended. The client must likewise accept 0 body bytes against the declared 100.
  EXPECT_EQ(send_data_h3(*p.server, 0, ByteSlice("x")), EngineError::H3Error);
  ASSERT_EQ(end_message_h3(*p.server, 0, FieldList{}), EngineError::Ok);
  ASSERT_EQ(p.to_client(), EngineError::Ok);
  EXPECT_EQ(kinds_of(drain(*p.client)), (K{h3_kind::Response, h3_kind::EndOfMessage}));
  EXPECT_FALSE(p.client_t.closed());
}

TEST(H3Exchange, PeerResetAfterHeadIsOneRstStreamAndDropsTheRecord) {
  SessionPair p;
  handshake(p);
  request(p, "POST", "/", {{"host", "a"}});
  ASSERT_EQ(send_data_h3(*p.client, 0, ByteSlice("abc")), EngineError::Ok);
  ASSERT_EQ(p.to_server(), EngineError::Ok);
  EXPECT_EQ(kinds_of(drain(*p.server)), (K{h3_kind::Request, h3_kind::Data}));
  ASSERT_EQ(reset_stream_h3(*p.client, 0, 0x10c), EngineError::Ok);
  ASSERT_EQ(p.to_server(), EngineError::Ok);
  std::vector<Ev> evs = drain(*p.server);
  ASSERT_EQ(kinds_of(evs), K{h3_kind::RstStream});
  EXPECT_EQ(evs[0].code, 0x10cu);
  EXPECT_EQ(p.server->streams.find(0), nullptr);
  // The three payload bytes were never consumed, yet consuming one now fails because the stream's
  // record went with the reset. An application may therefore not count on a later consume for data
  // it read before the RstStream event.
  EXPECT_EQ(consume_data_h3(*p.server, 0, 1), EngineError::H3Error);
  // Everything received was credited back although nobody consumed it.
  EXPECT_EQ(p.server_t.stream(0).credited, p.server_t.stream(0).recv.size());
}

TEST(H3Exchange, PeerResetInsideADataFrameIsReportedNotAConnectionError) {
  SessionPair p;
  handshake(p);
  request(p, "POST", "/", {{"host", "a"}, {"content-length", "10"}});
  // Only moves the head's bytes across and runs no receive pass. The head, the partial DATA frame
  // and the reset are then all waiting when the server makes its single pass below.
  p.client_t.deliver_all(p.server_t);
  // Half of a DATA frame, then the reset whose final size it reached.
  p.server_t.receive_hex(0, "000a616263");
  // The frame header promises 10 bytes (0a) and 3 have come. A FIN at this point would be a
  // truncated frame and close the connection; a reset may cut a frame anywhere, so the session
  // hands out "abc" and reports the reset.
  p.server_t.receive_reset(0, 0x10c);
  ASSERT_EQ(h3_receive_pass(*p.server), EngineError::Ok);
  std::vector<Ev> evs = drain(*p.server);
  ASSERT_EQ(kinds_of(evs), (K{h3_kind::Request, h3_kind::Data, h3_kind::RstStream}));
  EXPECT_EQ(evs[1].data, "abc");
  EXPECT_FALSE(p.server_t.closed());
  EXPECT_EQ(p.server->streams.find(0), nullptr);
}

TEST(H3Exchange, ServerResetBeforeHeadGivesClientOneRstStream) {
  SessionPair p;
  handshake(p);
  request(p, "GET", "/", {{"host", "a"}});
  ASSERT_EQ(p.to_server(), EngineError::Ok);
  drain(*p.server);
  ASSERT_EQ(reset_stream_h3(*p.server, 0, 0x10b), EngineError::Ok);
  ASSERT_EQ(p.to_client(), EngineError::Ok);
  std::vector<Ev> evs = drain(*p.client);
  ASSERT_EQ(kinds_of(evs), K{h3_kind::RstStream});
  EXPECT_EQ(evs[0].code, 0x10bu);
  // The server has already given up its sending side, so the client has nothing left to stop and
  // must not answer the reset with a stop of its own.
  EXPECT_FALSE(p.client_t.stream(0).stop_sending);
  EXPECT_FALSE(p.client_t.closed());
}

TEST(H3Credit, DataPayloadIsCreditedOnlyWhenConsumed) {
  SessionPair p;
  handshake(p);
  request(p, "POST", "/", {{"host", "a"}});
  ASSERT_EQ(send_data_h3(*p.client, 0, ByteSlice("0123456789")), EngineError::Ok);
  ASSERT_EQ(end_message_h3(*p.client, 0, FieldList{}), EngineError::Ok);
  ASSERT_EQ(p.to_server(), EngineError::Ok);
  EXPECT_EQ(kinds_of(drain(*p.server)), (K{h3_kind::Request, h3_kind::Data, h3_kind::EndOfMessage}));
  // A reference, so the checks below see the counters move. recv keeps its full length after bytes
  // are taken, which makes its size the total that taken and credited are measured against.
  FakeStream& fs = p.server_t.stream(0);
  EXPECT_EQ(fs.taken, fs.recv.size());
  EXPECT_EQ(fs.credited, fs.recv.size() - 10);  // frame overhead only

  ASSERT_NE(p.server->streams.find(0), nullptr);
  // Ten bytes are outstanding, so asking for 11 is refused as a whole and credits nothing. The
  // next call shows this: after consuming 4, exactly 10 - 4 = 6 bytes are still uncredited.
  EXPECT_EQ(consume_data_h3(*p.server, 0, 11), EngineError::H3Error);
  ASSERT_EQ(consume_data_h3(*p.server, 0, 4), EngineError::Ok);
  EXPECT_EQ(fs.credited, fs.recv.size() - 6);
  EXPECT_NE(p.server->streams.find(0), nullptr);
  ASSERT_EQ(consume_data_h3(*p.server, 0, 6), EngineError::Ok);
  EXPECT_EQ(fs.credited, fs.recv.size());
  // The ended, fully consumed stream is retired and forgotten.
  EXPECT_EQ(p.server->streams.find(0), nullptr);
  // Even a consume of zero bytes is an error once the stream is forgotten, so a caller must stop
  // after the consume that completes an ended stream.
  EXPECT_EQ(consume_data_h3(*p.server, 0, 0), EngineError::H3Error);
}

TEST(H3EventQueue, BackPressureReleasesAfterEnoughEventsAreRead) {
  SessionPair p;
  handshake(p);
  request(p, "POST", "/", {{"host", "a"}});
  // One-byte sends make 1499 separate DATA frames and so 1499 Data events. With the Request that
  // is 1500 unread, since handshake() already drained the Settings event.
  for (int i = 0; i < 1499; ++i) ASSERT_EQ(send_data_h3(*p.client, 0, ByteSlice("d")), EngineError::Ok);
  ASSERT_EQ(p.to_server(), EngineError::Ok);
  EXPECT_EQ(h3_unread_events(*p.server), 1500u);
  EXPECT_TRUE(h3_events_backpressured(*p.server));
  EngineEvent e;
  // Pins the limit from both sides: 1500 - 476 = 1024 unread events still hold the back-pressure,
  // and reading one more, down to 1023, releases it.
  for (int i = 0; i < 476; ++i) h3_next_event(*p.server, &e);
  EXPECT_EQ(h3_unread_events(*p.server), 1024u);
  EXPECT_TRUE(h3_events_backpressured(*p.server));
  h3_next_event(*p.server, &e);
  EXPECT_FALSE(h3_events_backpressured(*p.server));
}

// Payload bytes of one DATA frame extend the last Data event as long as nobody has read it. With a
// 5000-byte frame and its 3-byte header, the first pass of 1003 bytes gives 1000 payload bytes.
// Reading after the second pass hands out 2000, and the other three passes then join into a new
// event of 3000.
TEST(H3EventQueue, PiecesOfOneDataFrameJoinWhileUnread) {
  struct Case {
    const char* name;
    std::vector<size_t> frames;    // DATA payload sizes, sent back to back
    std::vector<size_t> arrivals;  // stream bytes per receive pass
    // May be shorter than arrivals; passes beyond its end are not followed by a drain.
    std::vector<bool> read_after;  // events drained after that pass
    // Left empty when the case fixes no exact sizes, in which case the test checks just that there
    // are fewer events than passes.
    std::vector<size_t> events;    // Data event sizes expected, in order
  };
  // Frame header: type 0x00 and a 2-byte (< 16384) or 4-byte length.
  const Case cases[] = {
      {"one frame in five passes, read at the end", {5000}, {1003, 1000, 1000, 1000, 1000}, {}, {5000}},
      {"read after every pass: no event grows once handed out", {5000}, {1003, 1000, 1000, 1000, 1000},
       {true, true, true, true, true}, {1000, 1000, 1000, 1000, 1000}},
      {"read after the second pass", {5000}, {1003, 1000, 1000, 1000, 1000}, {false, true}, {2000, 3000}},
      {"separate frames stay separate events", {3000, 3000}, {3003 + 1003, 1000, 1000}, {}, {3000, 3000}},
      {"a frame larger than an event's room", {200000}, {}, {}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SessionPair p;
    handshake(p);
    const uint64_t id = request(p, "POST", "/", {{"host", "a"}});
    ASSERT_EQ(p.to_server(), EngineError::Ok);
    // The Request event is taken out first so that what remains in the queue is Data alone, as the
    // loop over evs demands.
    ASSERT_EQ(kinds_of(drain(*p.server)), K{h3_kind::Request});
    std::vector<uint8_t> stream;
    std::string body;
    for (size_t n : tc.frames) {
      stream.push_back(0x00);
      if (n < 16384) {
        // The two-byte form puts 01 in the top two bits of the length. For 5000, which is 0x1388,
        // this gives 0x53 and then 0x88.
        stream.push_back(uint8_t(0x40 | (n >> 8)));
        stream.push_back(uint8_t(n));
      } else {
        // The four-byte form marks its first byte with 0x80, and the cast keeps the low 8 bits of
        // each shift. For 200000, which is 0x00030d40, the bytes are 80 03 0d 40, so this header
        // takes 5 bytes with the type.
        for (int shift : {24, 16, 8, 0}) stream.push_back(uint8_t((shift == 24 ? 0x80 : 0) | (n >> shift)));
      }
      for (size_t i = 0; i < n; ++i) {
        // The letter moves by 7 with each byte and by one more after each 1000, so pieces that are
        // lost or joined in the wrong order can show up when the whole body is compared.
        const char c = char('a' + (body.size() * 7 + i / 1000) % 26);
        body.push_back(c);
        stream.push_back(uint8_t(c));
      }
    }
    std::vector<size_t> arrivals = tc.arrivals;
    if (arrivals.empty()) {  // the header, then 10,000-byte passes
      arrivals.assign(20, 10000);
      // Twenty passes of 10,000 bytes cover the 200,000-byte payload. The first also takes the 5
      // header bytes, 10,005 in all, so that the arrivals add up to the whole stream.
      arrivals[0] += stream.size() - 200000;
    }
    std::vector<Ev> evs;
    size_t at = 0;
    for (size_t i = 0; i < arrivals.size(); ++i) {
      p.server_t.receive(id, std::vector<uint8_t>(stream.begin() + at, stream.begin() + at + arrivals[i]));
      at += arrivals[i];
      ASSERT_EQ(h3_receive_pass(*p.server), EngineError::Ok);
      if (i < tc.read_after.size() && tc.read_after[i])
        for (Ev& e : drain(*p.server)) evs.push_back(e);
    }
    // Guards the case table: arrivals that add up to less than the frames would leave the last
    // event short and blame the session for it.
    ASSERT_EQ(at, stream.size());
    for (Ev& e : drain(*p.server)) evs.push_back(e);
    std::string got;
    std::vector<size_t> sizes;
    for (const Ev& e : evs) {
      ASSERT_EQ(e.kind, h3_kind::Data);
      EXPECT_EQ(e.stream_id, id);
      got += e.data;
      sizes.push_back(e.data.size());
    }
    EXPECT_EQ(got, body) << "the same bytes in the same order";
    if (!tc.events.empty()) {
      EXPECT_EQ(sizes, tc.events);
    } else {
      EXPECT_LT(sizes.size(), arrivals.size());
    }
  }
}

TEST(H3EventQueue, PayloadsSurviveLaterPassesUntilDrained) {
  SessionPair p;
  handshake(p);
  request(p, "POST", "/", {{"host", "a"}});
  ASSERT_EQ(send_data_h3(*p.client, 0, ByteSlice("first")), EngineError::Ok);
  ASSERT_EQ(p.to_server(), EngineError::Ok);
  // The first payload stays unread while a second pass brings 40,000 more bytes. Both must come
  // out intact, so storage growth in the later pass may not disturb an event still in the queue.
  std::string big(40000, 'z');
  ASSERT_EQ(send_data_h3(*p.client, 0, ByteSlice(big)), EngineError::Ok);
  ASSERT_EQ(p.to_server(), EngineError::Ok);
  std::vector<Ev> evs = drain(*p.server);
  ASSERT_EQ(kinds_of(evs), (K{h3_kind::Request, h3_kind::Data, h3_kind::Data}));
  EXPECT_EQ(evs[1].data, "first");
  EXPECT_EQ(evs[2].data, big);
  EngineEvent e;
  h3_next_event(*p.server, &e);
  EXPECT_EQ(e.kind, h3_kind::NeedData);
  // The close is made on the transport, not through the session. The session notices it when asked
  // for an event with an empty queue, and the answer changes from NeedData to ConnectionClosed.
  p.server_t.close_connection(0x100, ByteSlice("bye"));
  h3_next_event(*p.server, &e);
  EXPECT_EQ(e.kind, h3_kind::ConnectionClosed);
}

TEST(H3Qpack, DynamicTableSectionsBlockUntilInsertsArrive) {
  SessionPair p;
  handshake(p);
  // The long custom field is there to make the client's encoder insert into its dynamic table.
  // That needs the handshake first, because QPACK lets an encoder use no more capacity than the
  // peer's SETTINGS allow.
  request(p, "GET", "/", {{"host", "a"}, {"x-custom", "some-long-value-worth-indexing"}});
  ASSERT_EQ(end_message_h3(*p.client, 0, FieldList{}), EngineError::Ok);
  ASSERT_FALSE(p.client_t.stream(10).sent.empty()) << "encoder stream unused";
  // The request stream overtakes the encoder stream.
  p.client_t.deliver(0, p.server_t);
  ASSERT_EQ(h3_receive_pass(*p.server), EngineError::Ok);
  // The head cannot be decoded before the insert arrives, so the server reports nothing and parks
  // the stream. The FIN waits along with it, which is why the Request later comes with end_stream
  // set.
  EXPECT_TRUE(drain(*p.server).empty());
  EXPECT_EQ(p.server->parked_count, 1u);

  p.client_t.deliver(10, p.server_t);
  ASSERT_EQ(h3_receive_pass(*p.server), EngineError::Ok);
  std::vector<Ev> evs = drain(*p.server);
  ASSERT_EQ(kinds_of(evs), K{h3_kind::Request});
  EXPECT_TRUE(evs[0].end_stream);
  EXPECT_EQ(evs[0].fields, (Pairs{{"host", "a"}, {"x-custom", "some-long-value-worth-indexing"}}));
  EXPECT_EQ(p.server->parked_count, 0u);

  // The server's decoder stream: type, Insert Count Increment, then the
  // Section Acknowledgment for stream 0 (0x80).
  const std::string dec = p.server_t.sent_hex(7);
  ASSERT_GE(dec.size(), 6u);
  // Only the first and last bytes are compared, so the test does not depend on how many inserts
  // the encoder made or how the increments were grouped.
  EXPECT_EQ(dec.substr(0, 2), "03");
  EXPECT_EQ(dec.substr(dec.size() - 2), "80");
  ASSERT_EQ(p.to_client(), EngineError::Ok);
  EXPECT_FALSE(p.client_t.closed());
  // The acknowledgment has to reach the encoder's records: a section left outstanding would keep
  // the table entries it refers to from being evicted.
  EXPECT_EQ(p.client->encoder.outstanding.size(), 0u);
}

}  // namespace
}  // namespace vask::http3::test
