/*
 * Feeds hand-written HTTP/1 byte strings to an H1Engine and checks the events, errors and engine
 * state that come out. Whole exchanges go through parse_all or feed, whose one-line rendering
 * fixes the order of events as well as their content, so a head refused outright shows as a bare
 * ERR with no REQ or RESP before it. Tests that look at flags or slices call buffer_h1_input and
 * then next_h1_event themselves. Cases get a fresh engine, because an error sticks and a finished
 * message holds the engine in Done until reset_h1_cycle. The split tests run the same bytes
 * through different cuts and demand identical renderings.
 */
#include "http1/h1_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "h1_harness.h"

namespace vask {
namespace {

using test::Engine;
using test::feed;
using test::parse_all;

// The input is a std::string, not a char pointer, so that a case can hold a NUL byte.
struct ExchangeCase {
  const char* name;
  std::string input;
  std::string expected;  // rendered events, "ERR <name>" last on failure
};

// Each input goes in as one piece to a new engine, with cycling on: after a finished message the
// leftover bytes are read as the next head. EXPECT rather than ASSERT lets the remaining cases run
// after a mismatch.
void run_cases(const std::vector<ExchangeCase>& cases, bool is_client, bool eof = false) {
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_all(c.input, is_client, eof), c.expected);
  }
}

// A missing Host is an error from 1.1 upwards, while a repeated Host is an error in 1.0 too, even
// when both values are equal. The name matches in any case but is reported as it was received. The
// 1.2 and 1.9 rows keep the check from being written as "equal to 1.1".
TEST(RequestHead, HostFieldRules) {
  run_cases(
      {
          {"1.1 with one Host", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "REQ GET / 1.1 [Host:a] end"},
          {"Host name in any case", "GET / HTTP/1.1\r\nhOsT: a\r\n\r\n", "REQ GET / 1.1 [hOsT:a] end"},
          {"1.1 without Host", "GET / HTTP/1.1\r\nX: y\r\n\r\n", "ERR InvalidHeader"},
          {"1.1 with two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "ERR InvalidHeader"},
          {"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", "REQ GET / 1.0 [] end"},
          {"1.0 with two Hosts", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", "ERR InvalidHeader"},
          {"later 1.x without Host", "GET / HTTP/1.2\r\n\r\n", "ERR InvalidHeader"},
          {"later 1.x with two Hosts", "GET / HTTP/1.9\r\nHost: a\r\nHost: b\r\n\r\n", "ERR InvalidHeader"},
      },
      false);
}

// The error tells where the fault lies: InvalidLine for the start line, InvalidHeader for a field
// line. A bare LF therefore gives either one, depending on which line it ends. The NUL case passes
// its length explicitly, because a std::string built from a char pointer alone would stop at the
// NUL.
TEST(RequestHead, MalformedStartAndFieldLines) {
  run_cases(
      {
          {"empty line before the request line", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", "ERR InvalidLine"},
          {"two spaces after method", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", "ERR InvalidLine"},
          {"lower-case protocol", "GET / http/1.1\r\nHost: a\r\n\r\n", "ERR InvalidLine"},
          {"space after version", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", "ERR InvalidLine"},
          {"bare LF after the start line", "GET / HTTP/1.1\nHost: a\r\n\r\n", "ERR InvalidLine"},
          {"bare LF everywhere", "GET / HTTP/1.1\nHost: a\n\n", "ERR InvalidLine"},
          {"bare LF after a field line", "GET / HTTP/1.1\r\nHost: a\n\r\n", "ERR InvalidHeader"},
          {"obsolete line folding", "GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n c\r\n\r\n", "ERR InvalidHeader"},
          {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", "ERR InvalidHeader"},
          {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: a\0\r\n\r\n", 29), "ERR InvalidHeader"},
          {"lone CR in a value", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", "ERR InvalidHeader"},
          {"field line without colon", "GET / HTTP/1.1\r\nHost: a\r\nnocolon\r\n\r\n", "ERR InvalidHeader"},
      },
      false);
}

// The target splits at its first question mark: "/p/q?x=1?y" gives path "/p/q" and query "x=1?y",
// with the second mark kept. The expectation is found as one member of a comma-separated list and
// in any case, yet the field itself keeps its received spelling.
TEST(RequestHead, EventCarriesTargetPartsExpectAndFieldsAsReceived) {
  Engine eng;
  std::string in = "POST /p/q?x=1?y HTTP/1.1\r\nHost: a\r\nEXPECT: foo, 100-Continue\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(buffer_h1_input(eng.e, ByteSlice(in)), EngineError::Ok);
  EngineEvent ev;
  ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
  ASSERT_EQ(ev.kind, h1_kind::Request);
  EXPECT_EQ(test::str(ev.request.path), "/p/q");
  EXPECT_EQ(test::str(ev.request.query), "x=1?y");
  EXPECT_TRUE(ev.request.expect_continue);
  EXPECT_TRUE(ev.request.end_stream);
  EXPECT_FALSE(ev.request.has_protocol);
  EXPECT_EQ(test::render_fields(ev.request.fields), "Host:a,EXPECT:foo, 100-Continue,Content-Length:0");
  // Content-Length: 0 leaves no body to wait for, so the Request event carries end_stream and the
  // engine is in Done at once, with no EndOfMessage to follow.
  EXPECT_EQ(eng.e.state, H1ReceiveState::Done);

  Engine plain;
  std::string no_query = "GET /only HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(buffer_h1_input(plain.e, ByteSlice(no_query)), EngineError::Ok);
  ASSERT_EQ(next_h1_event(plain.e, &ev), EngineError::Ok);
  EXPECT_EQ(test::str(ev.request.path), "/only");
  EXPECT_EQ(ev.request.query.len, 0u);
  // An absent query is an empty slice placed at the end of the target, not a null one, so pointer
  // arithmetic against the target still holds.
  EXPECT_EQ(ev.request.query.ptr, ev.request.target.ptr + ev.request.target.len);
  EXPECT_FALSE(ev.request.expect_continue);
}

// An HTTP/1.0 client knows no interim responses: answering its expectation
// with 100 Continue would read as the final response.
TEST(RequestHead, ExpectContinueHonouredFromHttp11On) {
  struct Case {
    const char* version;
    bool expect;
  };
  // The 1.2 row shows that the rule is "1.1 or later"; for 1.0 the field is still accepted and the
  // flag just stays false.
  const Case cases[] = {{"1.1", true}, {"1.2", true}, {"1.0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Engine eng;
    // The one announced body byte is not sent. The Request event must come out as soon as the head
    // is complete, since a client that waits for 100 Continue holds its body back until then.
    std::string in = std::string("POST / HTTP/") + c.version +
                     "\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n";
    ASSERT_EQ(buffer_h1_input(eng.e, ByteSlice(in)), EngineError::Ok);
    EngineEvent ev;
    ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
    ASSERT_EQ(ev.kind, h1_kind::Request);
    EXPECT_EQ(ev.request.expect_continue, c.expect);
  }
}

// The close decision starts from the version's default, and Connection tokens in any case then
// change it; close wins over keep-alive even when they stand on separate lines. An Upgrade value
// counts only if Connection also names upgrade, and of the two Upgrade lines "x" and "h2c" the
// last one is kept.
TEST(RequestHead, CloseDecisionAndUpgradeValue) {
  struct Case {
    const char* name;
    std::string head;
    bool close;
    const char* upgrade;  // null: none
  };
  const Case cases[] = {
      {"1.1 default keeps alive", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, nullptr},
      {"1.1 close token", "GET / HTTP/1.1\r\nHost: a\r\nConnection: foo, Close\r\n\r\n", true, nullptr},
      {"1.0 default closes", "GET / HTTP/1.0\r\n\r\n", true, nullptr},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, nullptr},
      {"1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", true,
       nullptr},
      {"upgrade with the token", "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: x\r\nUpgrade: h2c\r\nConnection: UPGRADE\r\n\r\n",
       false, "h2c"},
      {"upgrade without the token", "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: h2c\r\n\r\n", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine eng;
    ASSERT_EQ(buffer_h1_input(eng.e, ByteSlice(c.head)), EngineError::Ok);
    EngineEvent ev;
    ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
    ASSERT_EQ(ev.kind, h1_kind::Request);
    // A request head sets head_pending together with the close and upgrade results. An interim
    // response does not, as ResponseHead.CloseDecision checks.
    EXPECT_TRUE(eng.e.head_pending);
    EXPECT_EQ(eng.e.message_close, c.close);
    // A null pointer, not a zero length, marks the absence of an upgrade, so the pointer is tested
    // before the text is read.
    if (c.upgrade) {
      ASSERT_NE(eng.e.upgrade_value.ptr, nullptr);
      EXPECT_EQ(test::str(eng.e.upgrade_value), c.upgrade);
    } else {
      EXPECT_EQ(eng.e.upgrade_value.ptr, nullptr);
    }
  }
}

// Two parties that disagree on where a body ends would read the next request from different
// offsets, so ambiguous framing is an error before any event is given out. Content-Length 5 beside
// 05 is refused although the numbers are equal, while "2" beside " 2 " passes because the spaces
// are not part of the value. Transfer-Encoding must end in a single chunked, may not stand beside
// Content-Length in either order, and is refused in a 1.0 request.
TEST(RequestFraming, SmugglingShapesAreRefused) {
  // The prefix stops before the blank line, so each case can add its own fields and must end the
  // head itself. In the case without framing, "abc" is not a body: it stays buffered as the start
  // of a next head, which is why no DATA shows up.
  const std::string h = "POST / HTTP/1.1\r\nHost: a\r\n";
  run_cases(
      {
          {"content-length body", h + "Content-Length: 3\r\n\r\nabc", "REQ POST / 1.1 [Host:a,Content-Length:3] | DATA abc | EOM []"},
          {"content-length 0 has no EndOfMessage", h + "Content-Length: 0\r\n\r\n", "REQ POST / 1.1 [Host:a,Content-Length:0] end"},
          {"no framing means no body", h + "\r\nabc", "REQ POST / 1.1 [Host:a] end"},
          {"equal repeated content-length", h + "Content-Length: 2\r\nContent-Length:  2 \r\n\r\nab",
           "REQ POST / 1.1 [Host:a,Content-Length:2,Content-Length:2] | DATA ab | EOM []"},
          {"conflicting content-length", h + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nab", "ERR InvalidFraming"},
          {"content-length 5 and 05", h + "Content-Length: 5\r\nContent-Length: 05\r\n\r\n", "ERR InvalidFraming"},
          {"content-length list", h + "Content-Length: 2, 2\r\n\r\n", "ERR InvalidFraming"},
          {"content-length with plus", h + "Content-Length: +2\r\n\r\n", "ERR InvalidFraming"},
          {"empty content-length", h + "Content-Length:\r\n\r\n", "ERR InvalidFraming"},
          {"content-length and transfer-encoding", h + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
           "ERR InvalidFraming"},
          {"transfer-encoding then content-length", h + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
           "ERR InvalidFraming"},
          {"gzip then chunked", h + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
           "REQ POST / 1.1 [Host:a,Transfer-Encoding:gzip, chunked] | EOM []"},
          {"chunked then gzip", h + "Transfer-Encoding: chunked, gzip\r\n\r\n", "ERR InvalidFraming"},
          {"chunked twice", h + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", "ERR InvalidFraming"},
          {"transfer-encoding not ending in chunked", h + "Transfer-Encoding: gzip\r\n\r\n", "ERR InvalidFraming"},
          {"chunked in a 1.0 request", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
           "ERR InvalidFraming"},
          {"any coding in a 1.0 request", "POST / HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
           "ERR InvalidFraming"},
          {"1.0 content-length body", "POST / HTTP/1.0\r\nContent-Length: 1\r\n\r\nz",
           "REQ POST / 1.0 [Content-Length:1] | DATA z | EOM []"},
      },
      false);
}

// Whether a response has a body depends on the request's method and the status, not just on the
// fields: a HEAD answer with Content-Length: 100 ends without a byte of data. Transfer-Encoding is
// ignored on a 304 but is an error on 204, 101 and a 2xx to CONNECT. Unlike a request, a final
// response without a body still gets an EndOfMessage; an interim one gets none, and the next head
// follows directly.
TEST(ResponseFraming, StatusAndMethodRules) {
  struct Case {
    const char* name;
    const char* method;  // the request the client sent
    std::string input;
    bool eof;
    std::string expected;
  };
  const Case cases[] = {
      {"content-length body", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", false,
       "RESP 200 1.1 'OK' [Content-Length:2] | DATA hi | EOM []"},
      {"HEAD answer is bodyless", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false,
       "RESP 200 1.1 'OK' [Content-Length:100] | EOM []"},
      {"head in lower case too", "head", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false,
       "RESP 200 1.1 'OK' [Content-Length:100] | EOM []"},
      {"304 with chunked is bodyless", "GET", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       "RESP 304 1.1 'Not Modified' [Transfer-Encoding:chunked] | EOM []"},
      {"204 with transfer-encoding", "GET", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       "ERR InvalidFraming"},
      {"101 with transfer-encoding", "GET", "HTTP/1.1 101 Switching\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       "ERR InvalidFraming"},
      {"2xx to CONNECT with transfer-encoding", "CONNECT", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       false, "ERR InvalidFraming"},
      {"2xx to CONNECT is bodyless", "CONNECT", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false,
       "RESP 200 1.1 'OK' [Content-Length:5] | EOM []"},
      {"407 to CONNECT has a body", "CONNECT", "HTTP/1.1 407 No\r\nContent-Length: 1\r\n\r\nx", false,
       "RESP 407 1.1 'No' [Content-Length:1] | DATA x | EOM []"},
      {"read until close", "GET", "HTTP/1.1 200 OK\r\n\r\nab", true, "RESP 200 1.1 'OK' [] | DATA ab | EOM []"},
      {"interim then final", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false,
       "RESP 100 1.1 'Continue' [] | RESP 200 1.1 'OK' [Content-Length:0] | EOM []"},
      {"interim with content-length", "GET", "HTTP/1.1 103 Hints\r\nContent-Length: 0\r\n\r\n", false,
       "ERR InvalidFraming"},
      {"chunked with trailers", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n", false,
       "RESP 200 1.1 'OK' [Transfer-Encoding:chunked] | DATA abc | EOM [X-T:1,X-U:2]"},
      {"content-length and transfer-encoding", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", false, "ERR InvalidFraming"},
      {"status 600", "GET", "HTTP/1.1 600 X\r\n\r\n", false, "ERR InvalidLine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine eng(true);
    // The method must be recorded before the response is parsed, because the head is where the
    // engine decides if a body follows.
    record_h1_sent_method(eng.e, ByteSlice(std::string_view(c.method)));
    // Cycling is off, so the run stops once the message is done. That is why the read-until-close
    // case ends in EOM with no CLOSED after it.
    EXPECT_EQ(feed(eng.e, c.input, {}, c.eof, false).joined(), c.expected);
  }
}

TEST(ResponseHead, CloseDecision) {
  struct Case {
    const char* name;
    std::string head;
    bool close;
  };
  const Case cases[] = {
      {"1.1 with length keeps alive", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"close token", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
      {"1.0 default", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", false},
      {"delimited by close", "HTTP/1.1 200 OK\r\n\r\n", true},
      // An HTTP/1.0 peer may not really speak the chunked coding it names:
      // the framing is suspect, so the connection is not reused.
      {"1.0 keep-alive with chunked coding",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine eng(true);
    ASSERT_EQ(buffer_h1_input(eng.e, ByteSlice(c.head)), EngineError::Ok);
    EngineEvent ev;
    ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
    ASSERT_EQ(ev.kind, h1_kind::Response);
    EXPECT_TRUE(eng.e.head_pending);
    EXPECT_EQ(eng.e.message_close, c.close);
  }
  // An interim response leaves the close decision alone.
  Engine eng(true);
  // The close token is there on purpose: had the engine applied it, message_close would be true
  // below.
  std::string interim = "HTTP/1.1 100 Continue\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(buffer_h1_input(eng.e, ByteSlice(interim)), EngineError::Ok);
  EngineEvent ev;
  ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
  EXPECT_EQ(ev.kind, h1_kind::Response);
  EXPECT_FALSE(eng.e.head_pending);
  EXPECT_FALSE(eng.e.message_close);
  // The engine is back at Head without a reset, because the final response still belongs to the
  // same exchange.
  EXPECT_EQ(eng.e.state, H1ReceiveState::Head);
}

// A request head with `fields` field lines, padded so that the whole head
// (blank line included) is exactly `total` bytes.
std::string head_of_size(size_t total, size_t fields) {
  std::string start = "GET / HTTP/1.1\r\nHost: a\r\n";
  std::string h = start;
  // The 2 is the CRLF of the closing blank line. For a total of 65536 the start takes 25 bytes,
  // which leaves 65509 for padding.
  size_t left = total - start.size() - 2;
  // The Host line is one of the requested fields, so `fields` must be at least 2 for any padding
  // to be added.
  size_t n = fields - 1;
  for (size_t i = 0; i < n; ++i) {
    // Dividing what is left by the lines still to come spreads the remainder and makes the last
    // line take the rest exactly. 65509 over five lines gives 13101 and then four times 13102,
    // each below the limit for a single line, so the total size alone decides the outcome.
    size_t line = left / (n - i);  // with its CRLF
    // The 5 is "X: " plus CRLF. A share under 5 would wrap the unsigned subtraction, so the total
    // must leave that much for each line.
    h += "X: " + std::string(line - 5, 'v') + "\r\n";
    left -= line;
  }
  return h + "\r\n";
}

// Three separate limits are tested on both sides: 100 field lines, 16383 bytes in a line without
// its CRLF, and 65536 bytes in the whole head. Each input stays within the other two limits, so a
// failure points at the one it is named for. An unfinished line of 16385 bytes is refused without
// waiting for its CRLF, since no ending could make it short enough.
TEST(HeadLimits, AtTheLimitAndOneOver) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected_tail;  // "" means the request is accepted
  };
  std::string many = "GET / HTTP/1.1\r\nHost: a\r\n";
  // Host is already one field line, so 99 more make 100.
  for (int i = 0; i < 99; ++i) many += "X: y\r\n";
  std::string long_field = "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(16383 - 3, 'v') + "\r\n";
  // The 14 is "GET /" with 5 bytes and " HTTP/1.1" with 9, so the line is n bytes long without its
  // CRLF.
  auto start_line = [](size_t n) { return "GET /" + std::string(n - 14, 'p') + " HTTP/1.1"; };
  const Case cases[] = {
      {"100 field lines", many + "\r\n", ""},
      {"101 field lines", many + "X: y\r\n\r\n", "ERR MessageTooLong"},
      {"field line of 16383 bytes", long_field + "\r\n", ""},
      {"field line of 16384 bytes", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(16384 - 3, 'v') + "\r\n\r\n",
       "ERR MessageTooLong"},
      {"start line of 16383 bytes", start_line(16383) + "\r\nHost: a\r\n\r\n", ""},
      {"start line of 16384 bytes", start_line(16384) + "\r\nHost: a\r\n\r\n", "ERR MessageTooLong"},
      {"head of 65536 bytes", head_of_size(65536, 6), ""},
      {"head of 65537 bytes", head_of_size(65537, 6), "ERR MessageTooLong"},
      {"incomplete line of 16385 bytes", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(16385 - 3, 'v'),
       "ERR MessageTooLong"},
  };
  // Checks the helper itself first: if it were off by one, the two head-size cases would test the
  // wrong side of the limit.
  ASSERT_EQ(head_of_size(65536, 6).size(), 65536u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = parse_all(c.input);
    if (c.expected_tail.empty()) {
      // An accepted head renders to as much as 64 KB, so just its beginning is compared and the
      // failure message is cut to 80 characters.
      EXPECT_EQ(got.rfind("REQ GET", 0), 0u) << got.substr(0, 80);
    } else {
      EXPECT_EQ(got, c.expected_tail);
    }
  }
}

TEST(HeadLimits, AnOversizedHeadFailsBeforeItsEndArrives) {
  Engine eng;
  // Each added line is 1005 bytes, so the loop ends after 66 of them at 66355 bytes. That is 67
  // fields with Host and no long line, which leaves the total size as the only limit exceeded.
  std::string big = "GET / HTTP/1.1\r\nHost: a\r\n";
  while (big.size() <= 65536) big += "X: " + std::string(1000, 'v') + "\r\n";
  // No blank line yet: the limit still stops the head.
  EXPECT_EQ(feed(eng.e, big, {}, false).joined(), "ERR MessageTooLong");
}

// End of input is clean only between messages. After any proper prefix, be it in the start line, a
// chunk, its extension or the trailers, it must give ProtocolError and leave the engine Failed.
TEST(EndOfInput, InsideAMessageAtEveryCutPoint) {
  const std::string message =
      "POST /u HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4;ext=1\r\nwxyz\r\n0\r\nX-Trailer: t\r\n\r\n";
  const std::string with_length = "POST /u HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nwxyz";
  for (const std::string& m : {message, with_length}) {
    // Starts at 1 because end of input with nothing received is a normal close, not an error.
    for (size_t cut = 1; cut < m.size(); ++cut) {
      SCOPED_TRACE(cut);
      Engine eng;
      test::Run run = feed(eng.e, m.substr(0, cut), {}, true);
      EXPECT_EQ(run.error, EngineError::ProtocolError);
      EXPECT_EQ(eng.e.state, H1ReceiveState::Failed);
    }
    Engine eng;
    test::Run run = feed(eng.e, m, {}, true);
    EXPECT_EQ(run.error, EngineError::Ok);
    // With the whole message received, feed has already reset the cycle when the end of input
    // comes, so the engine stands between messages and reports a close.
    EXPECT_EQ(run.events.back(), "CLOSED");
  }
}

TEST(EndOfInput, ConnectionClosedBetweenMessagesIsSticky) {
  Engine eng;
  // An empty slice is the signal for end of input, so a caller must not pass one to mean "nothing
  // yet".
  ASSERT_EQ(buffer_h1_input(eng.e, ByteSlice()), EngineError::Ok);
  for (int i = 0; i < 3; ++i) {
    EngineEvent ev;
    ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
    EXPECT_EQ(ev.kind, h1_kind::ConnectionClosed);
  }
  // Nothing more may arrive after end of input.
  EXPECT_EQ(buffer_h1_input(eng.e, ByteSlice("x")), EngineError::ProtocolError);
}

TEST(FailedState, EveryLaterCallReturnsTheStoredError) {
  Engine eng;
  // The missing Host is not noticed here: buffering just stores the bytes and returns Ok, and the
  // error appears when the first event is pulled.
  ASSERT_EQ(buffer_h1_input(eng.e, ByteSlice("GET / HTTP/1.1\r\n\r\n")), EngineError::Ok);
  EngineEvent ev;
  EXPECT_EQ(next_h1_event(eng.e, &ev), EngineError::InvalidHeader);
  EXPECT_EQ(next_h1_event(eng.e, &ev), EngineError::InvalidHeader);
  // End of input would be a ProtocolError inside a message, but the first error is kept and
  // returned instead, here and from the limit check.
  EXPECT_EQ(buffer_h1_input(eng.e, ByteSlice()), EngineError::InvalidHeader);
  EXPECT_EQ(buffer_h1_input(eng.e, ByteSlice("more")), EngineError::InvalidHeader);
  EXPECT_EQ(check_h1_input_limit(eng.e, 1), EngineError::InvalidHeader);
}

TEST(KeepAlive, PipelinedRequestsOnePerCycle) {
  Engine eng;
  std::string two = "GET /1 HTTP/1.1\r\nHost: a\r\n\r\nPOST /2 HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nz";
  ASSERT_EQ(buffer_h1_input(eng.e, ByteSlice(two)), EngineError::Ok);
  EngineEvent ev;
  ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
  EXPECT_EQ(test::render(ev), "REQ GET /1 1.1 [Host:a] end");
  // The next request waits until the cycle is reset.
  ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
  // NeedData in state Done does not mean that more bytes are required: the second request is
  // already buffered. A caller must look at the state and reset the cycle, or it would wait for
  // input while a request sits unread.
  EXPECT_EQ(ev.kind, h1_kind::NeedData);
  EXPECT_EQ(test::str(h1_unparsed_input(eng.e)).substr(0, 7), "POST /2");
  reset_h1_cycle(eng.e);
  ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
  // The body byte "z" is buffered as well but is left for a later Data event.
  EXPECT_EQ(test::render(ev), "REQ POST /2 1.1 [Host:a,Content-Length:1]");
}

// Fills the per-message fields first, some through parsing and some by hand, so that each check
// after the reset has something to catch. The input ends with "HTTP/1.1", the start of a next
// response, which the reset must keep.
TEST(KeepAlive, CycleResetClearsPerMessageState) {
  Engine eng(true);
  // Two methods are recorded: the sent one decides how the response is framed and is cleared by
  // the reset, the other belongs to the exchange and survives it.
  record_h1_sent_method(eng.e, ByteSlice("GET"));
  record_h1_method(eng.e, ByteSlice("GET"));
  eng.e.should_close = true;
  eng.e.method_known = true;
  std::string resp = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\nHTTP/1.1";
  // Cycling is off, or feed would reset the engine itself before the test could do so.
  test::Run run = feed(eng.e, resp, {}, false, false);
  ASSERT_EQ(run.joined(), "RESP 200 1.1 'OK' [Transfer-Encoding:chunked] | EOM [X-T:1]");
  reset_h1_cycle(eng.e);
  EXPECT_EQ(eng.e.state, H1ReceiveState::Head);
  EXPECT_EQ(eng.e.trailers.size(), 0u);
  EXPECT_EQ(eng.e.trailer_spans.size(), 0u);
  EXPECT_EQ(eng.e.trailer_bytes.size(), 0u);
  EXPECT_EQ(eng.e.trailer_size, 0u);
  EXPECT_EQ(eng.e.headers.size(), 0u);
  EXPECT_EQ(eng.e.sent_method_len, 0u);
  EXPECT_FALSE(eng.e.should_close);
  EXPECT_FALSE(eng.e.method_known);
  EXPECT_FALSE(eng.e.head_pending);
  EXPECT_EQ(test::str(eng.e.method_slice()), "GET");  // the exchange's method survives
  EXPECT_EQ(test::str(h1_unparsed_input(eng.e)), "HTTP/1.1");
}

// Sixteen bytes fit. A longer method is stored as length 0 rather than cut short, so it cannot be
// taken for another method with the same first 16 bytes, and it also wipes the one recorded
// before.
TEST(MethodRecording, LongMethodsAreNotRecorded) {
  Engine eng;
  record_h1_method(eng.e, ByteSlice("0123456789abcdef"));
  EXPECT_EQ(eng.e.method_len, 16u);
  record_h1_method(eng.e, ByteSlice("0123456789abcdefg"));
  EXPECT_EQ(eng.e.method_len, 0u);
}

struct SplitCase {
  const char* name;
  bool is_client;
  const char* sent_method;
  std::string input;
  bool eof;
};

// The inputs cover each way a body can end: no body, a length, chunks, and close. Chunk sizes are
// hexadecimal, so the "10" chunk holds the 16 bytes "0123456789abcdef". In the last case an X
// stands where the CRLF after a 3-byte chunk belongs, so data must come out before the error
// wherever the cut falls.
std::vector<SplitCase> split_cases() {
  return {
      {"pipelined requests", false, "",
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
       "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nab\r\n10\r\n0123456789abcdef\r\n"
       "0\r\nT: v\r\n\r\n",
       true},
      {"chunked response with trailers", true, "GET",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n1\r\n \r\n0\r\nA: 1\r\nB: 2\r\n\r\n",
       true},
      {"close-delimited response", true, "GET", "HTTP/1.0 200 OK\r\n\r\nall the rest", true},
      {"error late in the input", false, "", "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX",
       false},
  };
}

// Builds a new engine for each run, so nothing carries over between two ways of cutting. An empty
// sent_method stands for a server-side case.
test::Run run_split(const SplitCase& c, const std::vector<size_t>& cuts) {
  test::Engine eng(c.is_client);
  record_h1_sent_method(eng.e, ByteSlice(std::string_view(c.sent_method)));
  return feed(eng.e, c.input, cuts, c.eof);
}

// The uncut run is the reference, not a written expectation. The comparison works because the
// harness merges neighbouring DATA pieces; otherwise a cut inside a body would change the number
// of events.
TEST(SplitInvariance, SameEventsWhereverTheInputIsCut) {
  // The fixed seed makes the random cuts the same in each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (const SplitCase& c : split_cases()) {
    SCOPED_TRACE(c.name);
    // reset_h1_cycle clears sent_method; a single exchange per client case
    // keeps that from mattering.
    std::string whole = run_split(c, {}).joined();
    // An empty reference would let two runs that both produce nothing pass as equal.
    ASSERT_FALSE(whole.empty());
    for (size_t cut = 1; cut < c.input.size(); ++cut) ASSERT_EQ(run_split(c, {cut}).joined(), whole) << "cut " << cut;
    std::vector<size_t> every;
    for (size_t i = 1; i < c.input.size(); ++i) every.push_back(i);
    ASSERT_EQ(run_split(c, every).joined(), whole) << "byte by byte";
    for (int round = 0; round < 50; ++round) {
      // Each offset is cut with a chance of one in seven, which gives pieces of mixed lengths that
      // neither the single cut nor the byte-by-byte run produces.
      std::vector<size_t> cuts;
      for (size_t i = 1; i < c.input.size(); ++i)
        if (rng() % 7 == 0) cuts.push_back(i);
      ASSERT_EQ(run_split(c, cuts).joined(), whole) << "round " << round;
    }
  }
}

// A head that arrives whole is parsed in one pass (well-formed field lines
// through a shortcut), a head in pieces again from its start once complete:
// each field line, good or bad, must come out of both the same.
TEST(SplitInvariance, FieldLinesParseAlikeWholeOrInPieces) {
  // The last three lines are 16383, 16384 and 16385 bytes with their "X: ", which puts them at the
  // line limit and just past it. No expected result is listed, as the test asks just that both
  // ways of parsing agree.
  const std::string lines[] = {
      "X: v",
      "X:v",
      "X:   spaced   ",
      "X: \tv\t",
      "X:",
      "X: ",
      "X: a:b:c",
      "X: caf\xc3\xa9 \xff",
      "X-Long: " + std::string(40, 'v'),
      "X: v\x7f",
      "X: v\x00w",
      "X: v\rw",
      "X: v\x1f" + std::string(20, 'w'),
      std::string(30, 'w') + "\x01: v",
      "X : v",
      " X: v",
      "X\x80: v",
      ": v",
      "no colon",
      "Content-Length: 3",
      "Content-Length: x",
      "Transfer-Encoding: chunked",
      "X: " + std::string(16380, 'v'),
      "X: " + std::string(16381, 'v'),
      "X: " + std::string(16382, 'v'),
  };
  for (const std::string& line : lines) {
    for (const char* ending : {"\r\n", "\n"}) {
      // The "A: b" line keeps the tested line from being the last field. The trailing "abc" serves
      // as the body for Content-Length: 3, and otherwise is what follows the head.
      std::string input = "POST / HTTP/1.1\r\nHost: h\r\n" + line + ending + "A: b\r\n\r\nabc";
      SCOPED_TRACE(input.substr(0, 60));
      SplitCase c{"field line", false, "", input, true};
      std::string whole = run_split(c, {}).joined();
      // Cutting after the first byte makes the head arrive in pieces, with nearly all of it in the
      // second.
      ASSERT_EQ(run_split(c, {1}).joined(), whole);
      // The last four bytes are LF and "abc", so this cut falls between the CR and LF of the blank
      // line: the head lacks a single byte when it is first looked at.
      ASSERT_EQ(run_split(c, {input.size() - 4}).joined(), whole);
    }
  }
}

}  // namespace
}  // namespace vask
