/*
 * Feeds built HEADERS and DATA frames to an engine past its SETTINGS exchange and checks how the
 * rules for heads, bodies and trailers show up as events. A malformed message costs only its
 * stream: a RstStream event appears while the connection's error stays Ok. Server engines get
 * requests directly, but client engines send none here, so stream 1 is opened by hand before a
 * response is fed. Table rows each run on a new connection, which gives them fresh stream ids and
 * HPACK state.
 */
#include "http2/header_checks.h"

#include <gtest/gtest.h>

#include "h2_test_peer.h"

namespace vask::h2test {
namespace {

// The base is taken by value, so shared heads such as kGet stay unchanged. The extra fields go
// after its pseudo-headers, where regular fields belong; a pseudo-header passed here after a
// regular field is out of order.
Headers with(Headers base, std::vector<std::pair<std::string, std::string>> extra) {
  base.insert(base.end(), extra.begin(), extra.end());
  return base;
}

struct RequestCase {
  const char* name;
  Headers fields;
  bool end_stream;
  // False means the head must be answered with a PROTOCOL_ERROR reset instead of a Request event.
  bool accepted;
};

TEST(HeaderChecks, RequestHeads) {
  // Leaves out :authority on purpose; one row adds it and is accepted, the other uses the head as
  // it is and is refused.
  const Headers connect = {{":method", "CONNECT"}, {":protocol", "websocket"}, {":scheme", "https"}, {":path", "/chat"}};
  // The rows with bad content-length fields on kPost do not end the stream, so they fail on the
  // field itself and not on a missing body. The value 18446744073709551616 is 2^64, one more than
  // 64 bits can hold. The value with NUL is given its length of 3, as the literal would otherwise
  // end after "a".
  const RequestCase cases[] = {
      {"GET ending on its HEADERS", kGet, true, true},
      {"content-length 5 on a request without body", with(kGet, {{"content-length", "5"}}), true, false},
      {"content-length 0 without body", with(kGet, {{"content-length", "0"}}), true, true},
      {"te trailers", with(kGet, {{"te", "trailers"}}), true, true},
      {"te in upper case", with(kGet, {{"te", "TRAILERS"}}), true, true},
      {"te gzip", with(kGet, {{"te", "gzip"}}), true, false},
      {"upper-case name", with(kGet, {{"X-Up", "1"}}), true, false},
      {"connection-specific field", with(kGet, {{"connection", "close"}}), true, false},
      {"host equal to :authority", with(kGet, {{"host", "a"}}), true, true},
      {"host different from :authority", with(kGet, {{"host", "b"}}), true, false},
      {"pseudo-header after a regular field", with(kGet, {{"x", "1"}, {":method", "GET"}}), true, false},
      {"unknown pseudo-header", with(kGet, {{":status", "200"}}), true, false},
      {"missing :path", {{":method", "GET"}, {":scheme", "https"}}, true, false},
      {"empty :path", {{":method", "GET"}, {":scheme", "https"}, {":path", ""}}, true, false},
      {"value with leading space", with(kGet, {{"x", " v"}}), true, false},
      {"value with HTAB inside", with(kGet, {{"x", "a\tb"}}), true, true},
      {"value with NUL", with(kGet, {{"x", Bytes("a\0b", 3)}}), true, false},
      {"two different content-lengths", with(kPost, {{"content-length", "1"}, {"content-length", "2"}}), false, false},
      {"content-length above 64 bits", with(kPost, {{"content-length", "18446744073709551616"}}), false, false},
      {"extended CONNECT", with(connect, {{":authority", "a"}}), false, true},
      {"extended CONNECT without :authority", connect, false, false},
  };
  for (const RequestCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    OpenConn c(false);
    auto evs = c.feed_pull(headers_frame(1, tc.fields, tc.end_stream));
    ASSERT_TRUE(ok(c.error));
    // A refused head yields the reset alone, never a Request followed by a reset.
    ASSERT_EQ(evs.size(), 1u);
    if (tc.accepted) {
      EXPECT_EQ(evs[0].kind, h2_kind::Request);
      EXPECT_EQ(evs[0].end_stream, tc.end_stream);
    } else {
      EXPECT_EQ(evs[0].kind, h2_kind::RstStream);
      EXPECT_EQ(evs[0].code, kH2ProtocolError);
      // The refused request must not keep an entry in the stream table.
      EXPECT_EQ(c.e->streams.find(1), nullptr);
    }
  }
}

TEST(HeaderChecks, RequestPayload) {
  OpenConn c(false);
  c.feed_pull(Bytes());
  H2EventResult r;
  c.feed(headers_frame(1, {{":method", "GET"}, {":scheme", "https"}, {":path", "/a?b=c"}, {":authority", "h"},
                           {"host", "h"}, {"x", "1"}},
                       true));
  // The event is pulled directly because flatten() drops the method, path, query and version. Its
  // slices are read before the engine is called again.
  r = next_h2_event(*c.e, c.w, &c.preface_sent);
  ASSERT_TRUE(ok(r.error));
  ASSERT_EQ(r.event.kind, h2_kind::Request);
  const RequestPayload& p = r.event.request;
  EXPECT_EQ(p.method.view(), "GET");
  EXPECT_EQ(p.target.view(), "/a?b=c");
  // The target is split at the question mark, which belongs to neither part: "/a?b=c" gives "/a"
  // and "b=c".
  EXPECT_EQ(p.path.view(), "/a");
  EXPECT_EQ(p.query.view(), "b=c");
  EXPECT_EQ(p.version.view(), "2");
  EXPECT_FALSE(p.has_protocol);
  // The host sent equals :authority, so it appears once, and it comes after x although it was sent
  // before it.
  EXPECT_EQ(copy_fields(p.fields), (Headers{{"x", "1"}, {"host", "h"}}));
}

struct ResponseCase {
  const char* name;
  Headers fields;
  bool end_stream;
  // The full sequence of event kinds expected, in order.
  std::vector<uint8_t> kinds;
};

TEST(HeaderChecks, ResponseHeads) {
  // An interim 103 cannot end a stream, because a final response must follow it. HTTP/2 does not
  // allow 101 at all. In the mismatch row the head itself is valid and is delivered, and the reset
  // then takes the place of EndOfMessage.
  const ResponseCase cases[] = {
      {"200 ending on its HEADERS", kOk, true, {h2_kind::Response, h2_kind::EndOfMessage}},
      {"103 then waits", {{":status", "103"}}, false, {h2_kind::Response}},
      {"103 with END_STREAM", {{":status", "103"}}, true, {h2_kind::RstStream}},
      {"101", {{":status", "101"}}, false, {h2_kind::RstStream}},
      {"2000", {{":status", "2000"}}, false, {h2_kind::RstStream}},
      {"two :status", {{":status", "200"}, {":status", "200"}}, false, {h2_kind::RstStream}},
      {"no :status", {{"x", "1"}}, false, {h2_kind::RstStream}},
      {"content-length mismatch at END_STREAM", {{":status", "200"}, {"content-length", "3"}}, true,
       {h2_kind::Response, h2_kind::RstStream}},
  };
  for (const ResponseCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    OpenConn c(true);
    // Stands in for a sent request. The highest local id is raised along with it, so the engine's
    // record of its own streams matches the table.
    ASSERT_TRUE(ok(open_h2_stream(*c.e, 1)));
    c.e->highest_local_stream_id = 1;
    EXPECT_EQ(kinds(c.feed_pull(headers_frame(1, tc.fields, tc.end_stream))), tc.kinds);
    ASSERT_TRUE(ok(c.error));
  }
}

TEST(HeaderChecks, BodyAgainstDeclaredLengthAndBodylessStreams) {
  struct Case {
    const char* name;
    Headers head;
    bool head_request;
    Bytes body;
    std::vector<uint8_t> kinds;
    // Zero means the row ends without a reset, and the code is then not compared.
    uint64_t last_code;
  } cases[] = {
      {"content-length 3, 2 bytes", {{":status", "200"}, {"content-length", "3"}}, false, "ab",
       {h2_kind::Response, h2_kind::Data, h2_kind::RstStream}, kH2ProtocolError},
      {"content-length 2, 2 bytes", {{":status", "200"}, {"content-length", "2"}}, false, "ab",
       {h2_kind::Response, h2_kind::Data, h2_kind::EndOfMessage}, 0},
      {"content-length 2, 3 bytes: none delivered", {{":status", "200"}, {"content-length", "2"}}, false, "abc",
       {h2_kind::Response, h2_kind::RstStream}, kH2ProtocolError},
      {"204 with a body byte", {{":status", "204"}}, false, "x", {h2_kind::Response, h2_kind::RstStream},
       kH2ProtocolError},
      {"HEAD response with a body byte", kOk, true, "x", {h2_kind::Response, h2_kind::RstStream}, kH2ProtocolError},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    OpenConn c(true);
    ASSERT_TRUE(ok(open_h2_stream(*c.e, 1)));
    c.e->highest_local_stream_id = 1;
    // Does the job of having sent a HEAD request, so it must happen before the response is fed.
    if (tc.head_request) mark_stream_bodyless(*c.e, 1);
    // The counter is compared with this starting value, so only resets caused by the row are
    // measured.
    uint64_t resets = c.e->resets_counted;
    // The DATA frame ends the stream. Two bytes against a declared 3 are delivered, since the
    // shortfall is known only at the end. Three bytes against a declared 2 exceed the length at
    // once, so no Data event appears.
    auto evs = c.feed_pull(headers_frame(1, tc.head, false) + data_frame(1, tc.body, true));
    EXPECT_EQ(kinds(evs), tc.kinds);
    if (tc.last_code) { EXPECT_EQ(evs.back().code, tc.last_code); }
    // Body on a bodyless stream is not a counted reset; a length mismatch is.
    bool counted = tc.last_code && !tc.head_request && tc.head[0].second != "204";
    EXPECT_EQ(c.e->resets_counted, resets + (counted ? 1 : 0));
  }
}

TEST(HeaderChecks, TrailerBlocks) {
  struct Case {
    const char* name;
    Headers trailers;
    bool end_stream;
    uint8_t kind;
  } cases[] = {
      {"allowed trailer", {{"x-checksum", "1"}}, true, h2_kind::EndOfMessage},
      {"without END_STREAM", {{"x-checksum", "1"}}, false, h2_kind::RstStream},
      {"pseudo-header", {{":path", "/"}}, true, h2_kind::RstStream},
      {"content-length", {{"content-length", "0"}}, true, h2_kind::RstStream},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    OpenConn c(false);
    // The request head leaves the stream open, which makes the next HEADERS frame on stream 1 a
    // trailer block.
    c.feed_pull(headers_frame(1, kPost, false));
    auto evs = c.feed_pull(headers_frame(1, tc.trailers, tc.end_stream));
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].kind, tc.kind);
    if (tc.kind == h2_kind::EndOfMessage) { EXPECT_EQ(evs[0].fields, tc.trailers); }
    if (tc.kind == h2_kind::RstStream) { EXPECT_EQ(c.e->streams.find(1), nullptr); }
  }
}

TEST(HeaderChecks, RefusedStreamStillUpdatesTheHpackTable) {
  OpenConn c(false);
  // With a limit of 0 the next new stream is refused.
  c.e->local_max_concurrent_streams = 0;
  // Literal with incremental indexing: "x-n: v" enters the dynamic table.
  Bytes block = hpack_block(kGet) + Bytes("\x40\x03x-n\x01v", 7);
  // The refused stream's block must still be decoded. The HPACK table belongs to the whole
  // connection, so skipping the block would leave the decoder out of step with the peer for all
  // later blocks.
  auto evs = c.feed_pull(frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1, block));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].code, kH2RefusedStream);
  // Lets stream 3 in. Its block ends in 0xbe, an indexed field: 0x80 plus index 62, the newest
  // dynamic entry.
  c.e->local_max_concurrent_streams = 128;
  // Index 62 now names that entry.
  evs = c.feed_pull(frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 3, hpack_block(kGet) + "\xbe"));
  ASSERT_EQ(evs.size(), 1u);
  ASSERT_EQ(evs[0].kind, h2_kind::Request);
  // The pseudo-headers of kGet are not part of the field list, so x-n comes first.
  EXPECT_EQ(evs[0].fields.front(), (std::pair<std::string, std::string>{"x-n", "v"}));
}

}  // namespace
}  // namespace vask::h2test
