/*
 * Drives the HTTP/2 send calls against an in-memory connection and checks both their error codes
 * and the frames they queue. A Sender pairs an engine with the send state that successive calls
 * must share, since later calls are judged by what earlier ones sent. Server tests first feed a
 * preface, SETTINGS and a request, because a response needs a stream the peer has opened. Output
 * is then taken, split into frames and decoded back to fields, so the checks rest on wire content
 * rather than on encoder internals.
 */
#include "http2/send_operations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http2/h2_test_peer.h"
#include "http2/hpack_decoder.h"

namespace vask {
namespace {

using namespace h2test;

// Refusals fall into two groups. A malformed name or value gives InvalidField, while a well-formed
// field that HTTP/2 forbids, such as connection, gives LocalProtocol. The name te is settled by
// its value: "trailers" passes and "gzip" does not.
TEST(CheckH2SendField, Table) {
  struct Case {
    const char* name;
    // Strings with a length, not C pointers, so that the NUL case keeps its three bytes; a
    // conversion without the explicit 3 would stop at "a".
    std::string field_name, value;
    EngineError want;
  } cases[] = {
      {"plain", "x-a", "v", EngineError::Ok},
      {"empty value", "x", "", EngineError::Ok},
      {"high bytes", "x", "\xff\x80", EngineError::Ok},
      {"inner space", "x", "a b", EngineError::Ok},
      {"te trailers", "te", "trailers", EngineError::Ok},
      {"empty name", "", "v", EngineError::InvalidField},
      {"upper case", "X", "v", EngineError::InvalidField},
      {"colon", ":path", "/", EngineError::InvalidField},
      {"space in name", "a b", "v", EngineError::InvalidField},
      {"HTAB in value", "x", "a\tb", EngineError::InvalidField},
      {"NUL in value", "x", std::string("a\0b", 3), EngineError::InvalidField},
      {"DEL in value", "x", "a\x7f", EngineError::InvalidField},
      {"leading SP", "x", " a", EngineError::InvalidField},
      {"trailing SP", "x", "a ", EngineError::InvalidField},
      {"connection", "connection", "close", EngineError::LocalProtocol},
      {"keep-alive", "keep-alive", "1", EngineError::LocalProtocol},
      {"proxy-connection", "proxy-connection", "1", EngineError::LocalProtocol},
      {"transfer-encoding", "transfer-encoding", "chunked", EngineError::LocalProtocol},
      {"upgrade", "upgrade", "h2c", EngineError::LocalProtocol},
      {"te gzip", "te", "gzip", EngineError::LocalProtocol},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_h2_send_field(Field::of(ByteSlice(c.field_name), ByteSlice(c.value))), c.want) << c.name;
}

struct Sender {
  explicit Sender(bool client) : conn(client) {}
  Conn conn;
  H2SendState sent;
  H2Engine& e() { return *conn.e; }
};

// Fields that borrow their own copy of the pairs.
struct OwnedFields {
  // The pairs are moved into hs before the loop runs, and the slices in fs point into those stored
  // strings. Changing hs afterwards would leave fs pointing at stale text.
  explicit OwnedFields(Headers h) : hs(std::move(h)) {
    for (auto& [n, v] : hs) fs.push_back(Field::of(ByteSlice(n), ByteSlice(v)));
  }
  // A copied fs would still point into the strings of the source object and dangle once that
  // object is gone.
  OwnedFields(const OwnedFields&) = delete;
  Field* data() { return fs.data(); }
  size_t size() const { return fs.size(); }
  Headers hs;
  std::vector<Field> fs;
};

// Uses a new decoder per call, so a block must decode without dynamic table entries left by an
// earlier block. The fields are copied out because the decoder is destroyed on return.
Headers decode(const Bytes& block) {
  HpackDecoder d(4096, 1 << 20);
  EXPECT_TRUE(ok(hpack_decode_block(d, ByteSlice(block))));
  return copy_fields(hpack_decoded_fields(d));
}

TEST(SendRequestH2, PseudoHeadersStreamIdsAndNoEmptyAuthority) {
  Sender s(true);
  OwnedFields rest(Headers{{"accept", "*/*"}});
  H2RequestResult r = send_request_h2(s.e(), s.conn.w, s.sent, ByteSlice("GET"), ByteSlice("/a"), ByteSlice("h"),
                                      FieldList{rest.data(), rest.size()});
  ASSERT_EQ(r.error, EngineError::Ok);
  EXPECT_EQ(r.stream_id, 1u);
  // The empty slice stands for "no authority": the field is left out of the second block instead
  // of being sent with an empty value.
  r = send_request_h2(s.e(), s.conn.w, s.sent, ByteSlice("GET"), ByteSlice("/b"), ByteSlice(), FieldList{});
  EXPECT_EQ(r.stream_id, 3u);
  auto frames = parse_output(s.conn.take_output(), true);
  ASSERT_EQ(frames.size(), 2u);
  // The flags are compared whole, so this also shows that END_STREAM is not set and the request
  // stays open for a body.
  EXPECT_EQ(frames[0].flags, kH2FlagEndHeaders);
  // The comparison depends on order: the pseudo-headers have to precede the regular field.
  EXPECT_EQ(decode(frames[0].payload),
            (Headers{{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/a"},
                     {"accept", "*/*"}}));
  EXPECT_EQ(decode(frames[1].payload), (Headers{{":method", "GET"}, {":scheme", "https"}, {":path", "/b"}}));
  EXPECT_EQ(s.e().highest_local_stream_id, 3u);
}

TEST(SendRequestH2, RefusedOnAServerAndAfterTheLastStreamId) {
  Sender server(false);
  EXPECT_EQ(send_request_h2(server.e(), server.conn.w, server.sent, ByteSlice("GET"), ByteSlice("/"), ByteSlice(),
                            FieldList{})
                .error,
            EngineError::LocalProtocol);
  Sender client(true);
  // Stream ids have 31 bits and a client uses odd ones, so 0x7fffffff is the last usable id. The
  // first request takes it and the second finds none left.
  client.conn.w.next_local_stream_id = 0x7fffffff;
  EXPECT_TRUE(ok(send_request_h2(client.e(), client.conn.w, client.sent, ByteSlice("GET"), ByteSlice("/"),
                                 ByteSlice(), FieldList{})
                     .error));
  EXPECT_EQ(send_request_h2(client.e(), client.conn.w, client.sent, ByteSlice("GET"), ByteSlice("/"), ByteSlice(),
                            FieldList{})
                .error,
            EngineError::LocalProtocol);
}

TEST(SendHeaderBlock, SplitsIntoContinuationAndLeavesNothingOnError) {
  H2Writer w(false);
  ByteBuffer scratch;
  // Raw, the value is 40000 bytes; Huffman coded at 7 bits per 'v' it is 35000. Both lie between
  // two and three payloads of 16384 (32768 and 49152), so three frames result whichever form the
  // encoder picks.
  std::string big(40000, 'v');
  OwnedFields regular(Headers{{"x", big}});
  Field status = Field::of(ByteSlice(":status"), ByteSlice("200"));
  ASSERT_TRUE(ok(send_header_block(w, scratch, 1, FieldList{&status, 1}, FieldList{regular.data(), 1}, true)));
  Bytes out(reinterpret_cast<const char*>(w.out.data()), w.out.size());
  auto frames = parse_output(out, false);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, kH2Headers);
  // END_STREAM belongs on the HEADERS frame even though CONTINUATION frames follow, while
  // END_HEADERS waits for the last fragment.
  EXPECT_EQ(frames[0].flags, kH2FlagEndStream);
  EXPECT_EQ(frames[0].payload.size(), 16384u);
  EXPECT_EQ(frames[1].type, kH2Continuation);
  EXPECT_EQ(frames[1].flags, 0);
  EXPECT_EQ(frames[2].flags, kH2FlagEndHeaders);
  // Fragments are cut by size, not at field boundaries, so they have to be joined in order before
  // decoding.
  Headers decoded = decode(frames[0].payload + frames[1].payload + frames[2].payload);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0], (std::pair<std::string, std::string>(":status", "200")));
  EXPECT_EQ(decoded[1].first, "x");
  EXPECT_EQ(decoded[1].second.size(), big.size());
  // A plain boolean check keeps a mismatch from printing two 40000-byte strings.
  EXPECT_TRUE(decoded[1].second == big);

  // The writer is not drained, so this size includes the first block. Both refused calls below
  // must leave it unchanged, even where a valid field comes before the bad one.
  const size_t before = w.out.size();
  OwnedFields bad(Headers{{"x", "1"}, {"connection", "close"}});
  EXPECT_EQ(send_header_block(w, scratch, 3, FieldList{&status, 1}, FieldList{bad.data(), 2}, false),
            EngineError::LocalProtocol);
  // The colon in the name is accepted here because the field is passed in the pseudo-header list,
  // yet its value is still checked and the CR refuses it.
  Field bad_pseudo = Field::of(ByteSlice(":status"), ByteSlice("2\r0"));
  EXPECT_EQ(send_header_block(w, scratch, 3, FieldList{&bad_pseudo, 1}, FieldList{}, false),
            EngineError::InvalidField);
  EXPECT_EQ(w.out.size(), before);
}

// A server that has read one GET on stream 1 (END_STREAM when `ended`).
void read_request(Sender& s, bool ended, const Headers& request = kGet) {
  // The preface has to come first, as a server expects it before any frame.
  s.conn.feed_pull(Bytes(kH2ClientPreface) + settings_frame() + headers_frame(1, request, ended));
  // Discards what the server queued while reading, so that later frame counts cover just what the
  // test sends.
  s.conn.take_output();
}

// Walks one stream through its whole life: informational head, final head, body, end. Calls that
// come too early, too late or twice are refused in between, and the final count of five frames
// shows that those refusals wrote nothing.
TEST(SendResponseH2, StreamStateDecidesWhatMayFollow) {
  Sender s(false);
  read_request(s, true);
  OwnedFields cl(Headers{{"content-length", "4"}});
  FieldList cl4{cl.data(), 1};
  EXPECT_EQ(send_data_h2(s.e(), s.conn.w, s.sent, 1, ByteSlice("x")), EngineError::LocalProtocol);
  // A 103 is informational and a final response must follow it, so it cannot end the stream;
  // without the end flag the same head is accepted.
  EXPECT_EQ(send_response_h2(s.e(), s.conn.w, s.sent, 1, 103, FieldList{}, true), EngineError::LocalProtocol);
  EXPECT_TRUE(ok(send_response_h2(s.e(), s.conn.w, s.sent, 1, 103, FieldList{}, false)));
  EXPECT_TRUE(ok(send_response_h2(s.e(), s.conn.w, s.sent, 1, 200, cl4, false)));
  EXPECT_EQ(send_response_h2(s.e(), s.conn.w, s.sent, 1, 200, FieldList{}, false), EngineError::LocalProtocol);
  EXPECT_EQ(send_informational_h2(s.e(), s.conn.w, s.sent, 1, 100, FieldList{}), EngineError::LocalProtocol);
  EXPECT_TRUE(ok(send_data_h2(s.e(), s.conn.w, s.sent, 1, ByteSlice("abc"))));
  // Three of the four declared bytes are sent, so two more would make five. The refused bytes must
  // not be counted, or the single "d" below would not fit.
  EXPECT_EQ(send_data_h2(s.e(), s.conn.w, s.sent, 1, ByteSlice("de")), EngineError::LocalProtocol);
  // Ending here would leave the body at 3 of 4 bytes, so it is refused and the stream stays
  // usable.
  EXPECT_EQ(end_message_h2(s.e(), s.conn.w, s.sent, 1, FieldList{}), EngineError::LocalProtocol);
  EXPECT_TRUE(ok(send_data_h2(s.e(), s.conn.w, s.sent, 1, ByteSlice("d"))));
  EXPECT_TRUE(ok(end_message_h2(s.e(), s.conn.w, s.sent, 1, FieldList{})));
  EXPECT_EQ(s.e().streams.find(1), nullptr);  // both sides ended
  // Even an empty send fails once the stream's record is gone.
  EXPECT_EQ(send_data_h2(s.e(), s.conn.w, s.sent, 1, ByteSlice()), EngineError::LocalProtocol);
  EXPECT_EQ(send_response_h2(s.e(), s.conn.w, s.sent, 1, 200, FieldList{}, false), EngineError::LocalProtocol);

  auto frames = parse_output(s.conn.take_output(), false);
  ASSERT_EQ(frames.size(), 5u);  // 103, 200, DATA abc, DATA d, empty DATA with END_STREAM
  EXPECT_EQ(frames[4].type, kH2Data);
  EXPECT_EQ(frames[4].flags, kH2FlagEndStream);
}

TEST(SendResponseH2, BodylessResponses) {
  struct Case {
    const char* name;
    const char* method;
    long status;
  } cases[] = {{"HEAD", "HEAD", 200}, {"204", "GET", 204}, {"304", "GET", 304}};
  // Each case needs its own connection, as all of them use stream 1.
  for (const Case& c : cases) {
    Sender s(false);
    Headers req = {{":method", c.method}, {":scheme", "http"}, {":path", "/"}, {":authority", "a"}};
    read_request(s, true, req);
    // The binding notes HEAD requests as it hands out their events.
    if (std::string(c.method) == "HEAD") { ASSERT_TRUE(ok(note_head_request(s.sent, s.e(), 1))); }
    // The declared 7 bytes are never sent, yet ending the message at 0 of 7 has to succeed,
    // because the method or the status rules out a body.
    OwnedFields cl(Headers{{"content-length", "7"}});
    ASSERT_TRUE(ok(send_response_h2(s.e(), s.conn.w, s.sent, 1, c.status, FieldList{cl.data(), 1}, false)))
        << c.name;
    EXPECT_EQ(send_data_h2(s.e(), s.conn.w, s.sent, 1, ByteSlice("x")), EngineError::LocalProtocol) << c.name;
    EXPECT_TRUE(ok(end_message_h2(s.e(), s.conn.w, s.sent, 1, FieldList{}))) << c.name;
  }
}

TEST(ResetH2Stream, OnlyStreamsThatWereOpened) {
  Sender s(false);
  read_request(s, false);
  // Stream 3 has not been opened by the client, 2 has a server-side number that was never used,
  // and 0 is the connection itself.
  EXPECT_EQ(reset_h2_stream(s.e(), s.conn.w, s.sent, 3, kH2Cancel), EngineError::LocalProtocol);
  EXPECT_EQ(reset_h2_stream(s.e(), s.conn.w, s.sent, 2, kH2Cancel), EngineError::LocalProtocol);
  EXPECT_EQ(reset_h2_stream(s.e(), s.conn.w, s.sent, 0, kH2Cancel), EngineError::LocalProtocol);
  EXPECT_TRUE(s.conn.take_output().empty());
  EXPECT_TRUE(ok(reset_h2_stream(s.e(), s.conn.w, s.sent, 1, kH2Cancel)));
  // The record goes at once, although neither side had ended the stream.
  EXPECT_EQ(s.e().streams.find(1), nullptr);
  EXPECT_EQ(send_response_h2(s.e(), s.conn.w, s.sent, 1, 200, FieldList{}, false), EngineError::LocalProtocol);
  auto frames = parse_output(s.conn.take_output(), false);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, kH2RstStream);
  EXPECT_EQ(frames[0].payload, u32(kH2Cancel));
}

TEST(EndMessageH2, TrailersWaitBehindTheWindowAndAreChecked) {
  Sender s(false);
  // An initial window of 0 lets the server accept body bytes but not put them on the wire.
  s.conn.feed_pull(Bytes(kH2ClientPreface) + settings_frame({{kH2SettingInitialWindowSize, 0}}) +
                   headers_frame(1, kGet, true));
  s.conn.take_output();
  ASSERT_TRUE(ok(send_response_h2(s.e(), s.conn.w, s.sent, 1, 200, FieldList{}, false)));
  ASSERT_TRUE(ok(send_data_h2(s.e(), s.conn.w, s.sent, 1, ByteSlice("0123456789"))));
  OwnedFields refused(Headers{{"content-length", "10"}});
  // This and the upper-case name are refused without ending the message; otherwise the valid
  // trailers below could not be accepted.
  EXPECT_EQ(end_message_h2(s.e(), s.conn.w, s.sent, 1, FieldList{refused.data(), 1}), EngineError::LocalProtocol);
  OwnedFields upper(Headers{{"X-Sum", "1"}});
  EXPECT_EQ(end_message_h2(s.e(), s.conn.w, s.sent, 1, FieldList{upper.data(), 1}), EngineError::InvalidField);
  OwnedFields trailers(Headers{{"x-sum", "1"}});
  ASSERT_TRUE(ok(end_message_h2(s.e(), s.conn.w, s.sent, 1, FieldList{trailers.data(), 1})));
  EXPECT_TRUE(any_stream_pending(s.e()));
  // The message counts as ended from the first accepted call, even while its frames are still
  // waiting.
  EXPECT_EQ(end_message_h2(s.e(), s.conn.w, s.sent, 1, FieldList{trailers.data(), 1}), EngineError::LocalProtocol);
  EXPECT_EQ(parse_output(s.conn.take_output(), false).size(), 1u);  // the response head only
  // Ten bytes of window release exactly the queued body. The trailers travel in a HEADERS frame,
  // which flow control does not cover, so they follow without further credit.
  s.conn.feed_pull(window_update_frame(1, 10));
  auto frames = parse_output(s.conn.take_output(), false);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, kH2Data);
  EXPECT_EQ(frames[0].payload, "0123456789");
  // END_STREAM is missing here because the trailers still have to come and carry it themselves.
  EXPECT_EQ(frames[0].flags, 0);
  EXPECT_EQ(frames[1].type, kH2Headers);
  EXPECT_EQ(frames[1].flags, kH2FlagEndStream | kH2FlagEndHeaders);
  EXPECT_EQ(decode(frames[1].payload), (Headers{{"x-sum", "1"}}));
  EXPECT_FALSE(any_stream_pending(s.e()));
}

TEST(H2SendTable, StaleRecordsAreSweptAsStreamsEnd) {
  Sender s(false);
  read_request(s, true);
  // Asks for records for 200 odd ids, 3 to 401. With stream 1 as the one live stream, the bound
  // checked below is 2 * 1 + 33 = 35.
  for (uint32_t id = 3; id < 3 + 2 * 200; id += 2) ASSERT_NE(s.sent.records.ensure(s.e(), id), nullptr);
  // None of those streams is live, so the table never grows far beyond the
  // live ones however many there were.
  EXPECT_LE(s.sent.records.size(), 2 * s.e().streams.size() + 33);
  // Sweeping must spare live streams, so stream 1 can still obtain a record and be found.
  ASSERT_NE(s.sent.records.ensure(s.e(), 1), nullptr);
  EXPECT_NE(s.sent.records.find(1), nullptr);
}

}  // namespace
}  // namespace vask
