/*
 * Checks the HTTP/1 writer by comparing the exact bytes in its output buffer, its send state and
 * its count of body bytes still owed. A head call validates everything first, then writes and
 * picks the state from the framing fields; body calls follow that state, and write_end_of_message
 * brings the writer back to Idle for the next message. A refused call has to leave output, state
 * and count as they were, which the tests check for bad input, wrong order and lack of memory.
 * Further tests read the output back with the receiving engine.
 */
#include "http1/serializer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "h1_harness.h"
#include "http1/reason_phrase.h"

namespace vask {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Owns the bytes a FieldList borrows.
struct Fields {
  // The strings must be in place before fields is filled, because each Field points into them.
  // Changing pairs afterwards could leave those pointers dangling.
  Pairs pairs;
  std::vector<Field> fields;

  // Runs over the member and not over the parameter, which is moved from and dies with the
  // constructor. The loop binds by reference for the same reason: a copy of a pair would be gone
  // after its round.
  Fields(Pairs p = {}) : pairs(std::move(p)) {
    for (const auto& [n, v] : pairs) fields.push_back(Field::of(ByteSlice(n), ByteSlice(v)));
  }
  // A copied object would have Field entries that point into the strings of the original.
  // Declaring this also keeps the compiler from supplying a move.
  Fields(const Fields&) = delete;
  // The list is valid as long as this object lives. A temporary such as Fields(c.fields).list() is
  // therefore fine as a call argument, but the list must not be stored for a later statement.
  FieldList list() const { return FieldList{fields.data(), fields.size()}; }
};

ByteSlice bs(const std::string& s) { return ByteSlice(s); }

// A writer freed with the test.
struct Writer {
  H1Writer* w = create_h1_writer();
  ~Writer() { free_h1_writer(w); }
  H1Writer& operator*() { return *w; }
  H1Writer* operator->() { return w; }
  // Returns a copy, so the result can be kept for comparison while the writer goes on appending.
  std::string out() const { return std::string(w->out.slice().view()); }
  std::string take() {
    std::string s = out();
    w->out.clear();
    return s;
  }
};

// A response head answering an HTTP/1.1 request (or, with `http10`, an
// HTTP/1.0 one) whose method was `method`.
EngineError respond(H1Writer& w, long status, ByteSlice method, FieldList fields, bool append_close,
                    bool http10 = false) {
  // append_close asks for a Connection: close line of the writer's own. The request's method and
  // age are needed as well, because they decide whether a body may follow and how its end is
  // marked.
  ResponseContext ctx;
  ctx.request_method = method;
  ctx.request_http10 = http10;
  ctx.append_close = append_close;
  return write_response_head(w, status, fields, ctx);
}

TEST(Writer, StartsIdleAndEmpty) {
  Writer w;
  ASSERT_NE(w.w, nullptr);
  EXPECT_EQ(w->state, H1SendState::Idle);
  EXPECT_EQ(w->body_remaining, 0u);
  EXPECT_EQ(w->out.size(), 0u);
  // Freeing a null writer has to be accepted; the check is simply that the call returns.
  free_h1_writer(nullptr);
}

// An expected row consists of the bytes on the wire together with the state the head leaves
// behind, since later body calls depend on that state.
struct RequestHeadCase {
  const char* name;
  std::string method, target, version;
  Pairs fields;
  std::string wire;
  H1SendState state;
  uint64_t remaining;
};

TEST(RequestHead, WritesGoldenBytesAndEntersTheDeclaredFraming) {
  // Fields go out unchanged, in the caller's order and case, while framing is read from the
  // trimmed value. So " 12 " appears with its spaces on the wire and still sets 12 bytes to send.
  // The version may be given as 1.1 or HTTP/1.1 with the same result. A request without framing
  // fields, or with a length of zero, takes no body.
  const RequestHeadCase cases[] = {
      {"bare get", "GET", "/", "1.1", {}, "GET / HTTP/1.1\r\n\r\n", H1SendState::NoBody, 0},
      {"prefixed version", "GET", "/x?y=1", "HTTP/1.1", {{"Host", "a"}},
       "GET /x?y=1 HTTP/1.1\r\nHost: a\r\n\r\n", H1SendState::NoBody, 0},
      {"http 1.0", "GET", "*", "1.0", {}, "GET * HTTP/1.0\r\n\r\n", H1SendState::NoBody, 0},
      {"names keep their case and order", "POST", "/u", "1.1",
       {{"X-B", "2"}, {"content-LENGTH", " 12 "}, {"x-a", "1"}},
       "POST /u HTTP/1.1\r\nX-B: 2\r\ncontent-LENGTH:  12 \r\nx-a: 1\r\n\r\n", H1SendState::ContentLength, 12},
      {"content-length zero", "POST", "/", "1.1", {{"Content-Length", "0"}},
       "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", H1SendState::NoBody, 0},
      {"chunked any case", "PUT", "/", "1.1", {{"Transfer-Encoding", "\tChunKed "}},
       "PUT / HTTP/1.1\r\nTransfer-Encoding: \tChunKed \r\n\r\n", H1SendState::Chunked, 0},
      {"largest content-length", "PUT", "/", "1.1", {{"Content-Length", "18446744073709551615"}},
       "PUT / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", H1SendState::ContentLength,
       18446744073709551615ull},
      {"empty value and high bytes", "GET", "/\xc3\xa9", "1.1", {{"X-E", ""}, {"X-U", "\xc3\xa9\t!"}},
       "GET /\xc3\xa9 HTTP/1.1\r\nX-E: \r\nX-U: \xc3\xa9\t!\r\n\r\n", H1SendState::NoBody, 0},
  };
  for (const RequestHeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    Fields f(c.fields);
    // With ASSERT_EQ a refused head ends the test here, since the state checks below would mean
    // nothing after it.
    ASSERT_EQ(write_request_head(*w, bs(c.method), bs(c.target), bs(c.version), f.list()), EngineError::Ok);
    EXPECT_EQ(w.out(), c.wire);
    EXPECT_EQ(w->state, c.state);
    EXPECT_EQ(w->body_remaining, c.remaining);
  }
}

struct RefusedRequestCase {
  const char* name;
  std::string method, target, version;
  Pairs fields;
};

// Everything here would let a caller's bytes change the meaning of the head
// (injected lines, smuggled framing) or produce a head peers must reject.
TEST(RequestHead, RefusesMalformedPartsAndInjectionWithoutWriting) {
  // The bad part may come late, for example a value that follows a good method, target and name,
  // and the output must still be empty. Rows with a NUL pass an explicit length; otherwise the
  // string would end there and the row would hold harmless text. Unlike a field value, the target
  // admits neither tab nor space.
  const RefusedRequestCase cases[] = {
      {"empty method", "", "/", "1.1", {}},
      {"space in method", "GE T", "/", "1.1", {}},
      {"CRLF in method", "GET\r\nX: y", "/", "1.1", {}},
      {"NUL in method", std::string("GE\0T", 4), "/", "1.1", {}},
      {"separator in method", "GE/T", "/", "1.1", {}},
      {"empty target", "GET", "", "1.1", {}},
      {"space in target", "GET", "/a b", "1.1", {}},
      {"CR in target", "GET", "/a\r", "1.1", {}},
      {"LF in target", "GET", "/a\nHost: evil", "1.1", {}},
      {"NUL in target", "GET", std::string("/\0", 2), "1.1", {}},
      {"quote in target", "GET", "/\"", "1.1", {}},
      {"DEL in target", "GET", "/\x7f", "1.1", {}},
      {"tab in target", "GET", "/\t", "1.1", {}},
      {"version 2.0", "GET", "/", "2.0", {}},
      {"prefixed version 2.0", "GET", "/", "HTTP/2.0", {}},
      {"lower-case prefix", "GET", "/", "http/1.1", {}},
      {"prefix alone", "GET", "/", "HTTP/", {}},
      {"two-digit minor", "GET", "/", "1.10", {}},
      {"short version", "GET", "/", "1.", {}},
      {"empty version", "GET", "/", "", {}},
      {"CRLF in version", "GET", "/", "HTTP/1.1\r\nX: y", {}},
      {"version without dot", "GET", "/", "1x1", {}},
      // HTTP/1.0 has no chunked coding: receivers treat such framing as faulty.
      {"chunked HTTP/1.0 request", "POST", "/", "1.0", {{"Transfer-Encoding", "chunked"}}},
      {"chunked prefixed HTTP/1.0 request", "POST", "/", "HTTP/1.0", {{"Transfer-Encoding", "chunked"}}},
      {"empty name", "GET", "/", "1.1", {{"", "v"}}},
      {"space in name", "GET", "/", "1.1", {{"X Y", "v"}}},
      {"colon in name", "GET", "/", "1.1", {{"X:", "v"}}},
      {"CRLF in name", "GET", "/", "1.1", {{"X\r\nEvil", "v"}}},
      {"NUL in name", "GET", "/", "1.1", {{std::string("X\0", 2), "v"}}},
      {"CR in value", "GET", "/", "1.1", {{"X", "a\rb"}}},
      {"LF in value", "GET", "/", "1.1", {{"X", "a\nEvil: 1"}}},
      {"CRLF in value", "GET", "/", "1.1", {{"X", "a\r\n\r\nGET /smuggled HTTP/1.1"}}},
      {"NUL in value", "GET", "/", "1.1", {{"X", std::string("a\0b", 3)}}},
      {"bell in value", "GET", "/", "1.1", {{"X", "a\x07"}}},
      {"DEL in value", "GET", "/", "1.1", {{"X", "a\x7f"}}},
      {"escape in value", "GET", "/", "1.1", {{"X", "\x1b[0m"}}},
  };
  for (const RefusedRequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    Fields f(c.fields);
    EXPECT_EQ(write_request_head(*w, bs(c.method), bs(c.target), bs(c.version), f.list()),
              EngineError::InvalidField);
    EXPECT_EQ(w.out(), "");
    EXPECT_EQ(w->state, H1SendState::Idle);
  }
}

struct FieldsCase {
  const char* name;
  Pairs fields;
  EngineError error;
};

TEST(OutgoingFields, ChecksFramingFieldsAndBytes) {
  // Sending is stricter than receiving. Two equal Content-Length fields are accepted by
  // interpret_field but refused here, and so is "gzip, chunked", since chunked has to be the whole
  // value. Content-Length and Transfer-Encoding exclude each other in either order, even when the
  // length is 0. Spaces and tabs around a framing value are tolerated.
  const FieldsCase cases[] = {
      {"none", {}, EngineError::Ok},
      {"token punctuation in name", {{"!#$%&'*+-.^_`|~09azAZ", "v"}}, EngineError::Ok},
      {"obs-text and tab in value", {{"X", "\t\x80\xff ~"}}, EngineError::Ok},
      {"chunked trimmed", {{"transfer-encoding", " \tCHUNKED\t "}}, EngineError::Ok},
      {"content-length trimmed", {{"CONTENT-LENGTH", "\t42 "}}, EngineError::Ok},
      {"two content-length equal", {{"Content-Length", "5"}, {"Content-Length", "5"}}, EngineError::InvalidField},
      {"two content-length differ", {{"Content-Length", "5"}, {"content-length", "6"}},
       EngineError::InvalidField},
      {"content-length list", {{"Content-Length", "5, 5"}}, EngineError::InvalidField},
      {"content-length empty", {{"Content-Length", " "}}, EngineError::InvalidField},
      {"content-length signed", {{"Content-Length", "+5"}}, EngineError::InvalidField},
      {"content-length hex", {{"Content-Length", "0x10"}}, EngineError::InvalidField},
      {"content-length over 64 bits", {{"Content-Length", "18446744073709551616"}}, EngineError::InvalidField},
      {"gzip", {{"Transfer-Encoding", "gzip"}}, EngineError::InvalidField},
      {"gzip then chunked", {{"Transfer-Encoding", "gzip, chunked"}}, EngineError::InvalidField},
      {"two transfer-encoding", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       EngineError::InvalidField},
      {"both framing fields", {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
       EngineError::InvalidField},
      {"both framing fields reversed", {{"transfer-encoding", "chunked"}, {"content-length", "0"}},
       EngineError::InvalidField},
      {"space in name", {{"Content Length", "1"}}, EngineError::InvalidField},
      {"trailing space in name", {{"Host ", "a"}}, EngineError::InvalidField},
      {"non-ascii name", {{"X-\xc3\xa9", "a"}}, EngineError::InvalidField},
      {"unit separator in value", {{"X", "\x1f"}}, EngineError::InvalidField},
  };
  for (const FieldsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fields f(c.fields);
    // Calls the validation on its own, with no writer involved; the head tests show its refusals
    // through InvalidField.
    EXPECT_EQ(validate_outgoing_fields(f.list()), c.error);
  }
}

struct ReasonCase {
  long status;
  const char* phrase;
};

TEST(ReasonPhrase, KnownCodesAndClassFallbacks) {
  // A code without its own phrase falls back to the name of its hundred: 104 gives Informational
  // and 306 gives Redirection. Outside 100 to 599 the answer is Unknown, also for zero and
  // negative numbers, so a caller gets some text for any status.
  const ReasonCase cases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {103, "Early Hints"},
      {104, "Informational"},
      {199, "Informational"},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {226, "IM Used"},
      {299, "Success"},
      {300, "Multiple Choices"},
      {306, "Redirection"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {413, "Content Too Large"},
      {418, "I'm a Teapot"},
      {419, "Client Error"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {509, "Server Error"},
      {511, "Network Authentication Required"},
      {599, "Server Error"},
      {600, "Unknown"},
      {99, "Unknown"},
      {0, "Unknown"},
      {-200, "Unknown"},
  };
  for (const ReasonCase& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(std::string(reason_phrase(c.status).view()), c.phrase);
  }
}

struct StatusHeadCase {
  const char* name;
  long status;
  std::string reason;
  Pairs fields;
  EngineError error;
  std::string wire;
};

TEST(StatusHead, WritesThreeDigitsAndRefusesControlBytesInTheReason) {
  // The reason is supplied by the caller here and not looked up. An empty one still leaves the
  // space after the code, as in "HTTP/1.1 204 " before the line end. Tabs and high bytes pass,
  // while CR, LF, NUL and other control bytes would break up the line and are refused.
  const StatusHeadCase cases[] = {
      {"plain", 200, "OK", {{"Server", "v"}}, EngineError::Ok, "HTTP/1.1 200 OK\r\nServer: v\r\n\r\n"},
      {"lowest status", 100, "Continue", {}, EngineError::Ok, "HTTP/1.1 100 Continue\r\n\r\n"},
      {"highest status", 599, "x", {}, EngineError::Ok, "HTTP/1.1 599 x\r\n\r\n"},
      {"empty reason", 204, "", {}, EngineError::Ok, "HTTP/1.1 204 \r\n\r\n"},
      {"tab and high bytes in reason", 200, "o\tk \xc3\xa9", {}, EngineError::Ok,
       "HTTP/1.1 200 o\tk \xc3\xa9\r\n\r\n"},
      {"status 99", 99, "x", {}, EngineError::InvalidField, ""},
      {"status 600", 600, "x", {}, EngineError::InvalidField, ""},
      {"negative status", -1, "x", {}, EngineError::InvalidField, ""},
      {"CR in reason", 200, "O\rK", {}, EngineError::InvalidField, ""},
      {"LF in reason", 200, "OK\nSet-Cookie: a=b", {}, EngineError::InvalidField, ""},
      {"NUL in reason", 200, std::string("O\0K", 3), {}, EngineError::InvalidField, ""},
      {"DEL in reason", 200, "OK\x7f", {}, EngineError::InvalidField, ""},
      {"vertical tab in reason", 200, "OK\x0b", {}, EngineError::InvalidField, ""},
      {"bad field", 200, "OK", {{"X", "a\r\nb"}}, EngineError::InvalidField, ""},
  };
  for (const StatusHeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    EXPECT_EQ(write_status_head(*w, ByteSlice("1.1"), c.status, bs(c.reason), Fields(c.fields).list()), c.error);
    EXPECT_EQ(w.out(), c.wire);
    // The state stays Idle after a successful call too: this function writes a head without
    // starting a message, so no end call is owed.
    EXPECT_EQ(w->state, H1SendState::Idle);
  }
  Writer w;
  EXPECT_EQ(write_status_head(*w, ByteSlice("1.0"), 200, ByteSlice("OK"), FieldList{}), EngineError::Ok);
  EXPECT_EQ(w.out(), "HTTP/1.0 200 OK\r\n\r\n");
  // The version must be the bare three characters. HTTP/1.1 is refused here although
  // write_request_head accepts it.
  for (const char* v : {"2.0", "1.", "HTTP/1.1", "1.1\r\n"}) {
    SCOPED_TRACE(v);
    Writer bad;
    EXPECT_EQ(write_status_head(*bad, ByteSlice(v), 200, ByteSlice("OK"), FieldList{}), EngineError::InvalidField);
    EXPECT_EQ(bad.out(), "");
  }
}

// An empty method stands for a request whose method is not known. A refused row expects empty wire
// bytes, Idle and 0.
struct ResponseHeadCase {
  const char* name;
  long status;
  std::string method;
  Pairs fields;
  bool append_close;
  EngineError error;
  std::string wire;
  H1SendState state;
  uint64_t remaining;
};

TEST(ResponseHead, DerivesBodylessFramingAndNeverLeavesABodyCloseDelimited) {
  // The order on the wire is the caller's fields, then Connection: close, then Content-Length: 0.
  // That last line is added when a body would be possible but no framing was given. Answers to
  // HEAD, 1xx, 204, 304 and a successful CONNECT take no body, so nothing is added for them. A
  // length of 10 on a 304 or HEAD answer is still sent, as information, yet leaves 0 bytes to
  // write. The method is compared without regard to case.
  const ResponseHeadCase cases[] = {
      {"no framing gets an explicit empty body", 200, "GET", {}, false, EngineError::Ok,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", H1SendState::NoBody, 0},
      {"unknown method, no framing", 404, "", {{"X", "1"}}, false, EngineError::Ok,
       "HTTP/1.1 404 Not Found\r\nX: 1\r\nContent-Length: 0\r\n\r\n", H1SendState::NoBody, 0},
      {"content-length", 200, "GET", {{"Content-Length", "5"}}, false, EngineError::Ok,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", H1SendState::ContentLength, 5},
      {"content-length zero", 500, "POST", {{"content-length", "0"}}, false, EngineError::Ok,
       "HTTP/1.1 500 Internal Server Error\r\ncontent-length: 0\r\n\r\n", H1SendState::NoBody, 0},
      {"chunked", 299, "GET", {{"Transfer-Encoding", "chunked"}}, false, EngineError::Ok,
       "HTTP/1.1 299 Success\r\nTransfer-Encoding: chunked\r\n\r\n", H1SendState::Chunked, 0},
      {"close appended after the caller's fields", 200, "GET", {{"Content-Length", "2"}}, true, EngineError::Ok,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n", H1SendState::ContentLength, 2},
      {"close and empty body", 200, "GET", {{"Connection", "keep-alive"}}, true, EngineError::Ok,
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       H1SendState::NoBody, 0},
      {"204 takes no body", 204, "GET", {}, false, EngineError::Ok, "HTTP/1.1 204 No Content\r\n\r\n",
       H1SendState::NoBody, 0},
      {"304 keeps its content-length but takes no body", 304, "GET", {{"Content-Length", "10"}}, false,
       EngineError::Ok, "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", H1SendState::NoBody, 0},
      {"HEAD keeps its content-length but takes no body", 200, "HEAD", {{"Content-Length", "10"}}, false,
       EngineError::Ok, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", H1SendState::NoBody, 0},
      {"head in lower case", 200, "head", {}, false, EngineError::Ok, "HTTP/1.1 200 OK\r\n\r\n",
       H1SendState::NoBody, 0},
      {"HEAD with chunked", 200, "HEAD", {{"Transfer-Encoding", "chunked"}}, false, EngineError::Ok,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", H1SendState::NoBody, 0},
      {"CONNECT 2xx is a tunnel", 200, "connect", {}, false, EngineError::Ok, "HTTP/1.1 200 OK\r\n\r\n",
       H1SendState::NoBody, 0},
      {"CONNECT refused carries a body", 407, "CONNECT", {}, false, EngineError::Ok,
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", H1SendState::NoBody, 0},
      {"CONNECT refused with chunked", 502, "CONNECT", {{"Transfer-Encoding", "chunked"}}, false,
       EngineError::Ok, "HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n", H1SendState::Chunked, 0},
      {"101 switching", 101, "GET", {{"Upgrade", "h2c"}, {"Connection", "Upgrade"}}, false, EngineError::Ok,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n", H1SendState::NoBody, 0},
      {"1xx as a final head", 100, "GET", {}, false, EngineError::Ok, "HTTP/1.1 100 Continue\r\n\r\n",
       H1SendState::NoBody, 0},
      {"transfer-encoding on 204", 204, "GET", {{"Transfer-Encoding", "chunked"}}, false,
       EngineError::InvalidField, "", H1SendState::Idle, 0},
      {"transfer-encoding on 1xx", 102, "GET", {{"Transfer-Encoding", "chunked"}}, false,
       EngineError::InvalidField, "", H1SendState::Idle, 0},
      {"transfer-encoding on 101", 101, "GET", {{"Transfer-Encoding", "chunked"}}, false,
       EngineError::InvalidField, "", H1SendState::Idle, 0},
      {"transfer-encoding on CONNECT 2xx", 200, "CONNECT", {{"Transfer-Encoding", "chunked"}}, false,
       EngineError::InvalidField, "", H1SendState::Idle, 0},
      {"content-length on an interim status", 103, "GET", {{"Content-Length", "0"}}, false,
       EngineError::InvalidField, "", H1SendState::Idle, 0},
      {"status 600", 600, "GET", {}, false, EngineError::InvalidField, "", H1SendState::Idle, 0},
      {"status 99", 99, "GET", {}, false, EngineError::InvalidField, "", H1SendState::Idle, 0},
      {"injected field", 200, "GET", {{"Set-Cookie", "a\r\nContent-Length: 0"}}, true, EngineError::InvalidField,
       "", H1SendState::Idle, 0},
  };
  for (const ResponseHeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    Fields f(c.fields);
    EXPECT_EQ(respond(*w, c.status, bs(c.method), f.list(), c.append_close), c.error);
    EXPECT_EQ(w.out(), c.wire);
    // A head that is accepted but takes no body ends in NoBody and not in Idle, so the message
    // still has to be closed with write_end_of_message.
    EXPECT_EQ(w->state, c.state);
    EXPECT_EQ(w->body_remaining, c.remaining);
  }
}

// Appending the close line must not depend on room in the caller's array.
TEST(ResponseHead, AppendsCloseAfterManyFields) {
  // The counts lie just below, at and just above 16, plus a larger one, so that an added line is
  // tried on both sides of a possible fixed-size array.
  for (size_t n : {15u, 16u, 17u, 33u}) {
    SCOPED_TRACE(n);
    Pairs p;
    std::string expect = "HTTP/1.1 200 OK\r\n";
    for (size_t i = 0; i < n; ++i) {
      p.push_back({"X-" + std::to_string(i), std::to_string(i)});
      // The expected text is built in step with the fields, which also checks that their order is
      // kept.
      expect += "X-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    }
    expect += "Connection: close\r\nContent-Length: 0\r\n\r\n";
    Fields f(p);
    // The copied entries still point to the strings in f, so f has to stay alive. Only the array
    // is new, and it is handed over with exactly its own size.
    std::vector<Field> exact(f.fields);  // exactly sized, no spare slot
    Writer w;
    ASSERT_EQ(respond(*w, 200, ByteSlice("GET"), FieldList{exact.data(), exact.size()}, true),
              EngineError::Ok);
    EXPECT_EQ(w.out(), expect);
  }
}

// An HTTP/1.0 recipient reads chunked framing as body: it never gets any,
// and a body of unknown length is delimited by closing the connection.
TEST(ResponseHead, AnHttp10RequestNeverGetsChunkedFraming) {
  struct Case {
    const char* name;
    long status;
    const char* method;
    Pairs fields;
    bool append_close;
    // The pieces are written one call each. Close-delimited output carries them as they are, with
    // no size lines, and an empty piece adds nothing.
    std::vector<std::string> body;
    Pairs trailers;
    // Trailers given for a body the caller declared as chunked are dropped without an error, since
    // there is no place for them once the chunking is gone. If the caller never declared chunked
    // framing, the same trailers give TrailersNotAllowed.
    EngineError end_error;
    std::string wire;
  } cases[] = {
      {"chunked becomes close-delimited and drops its trailers", 200, "GET",
       {{"Transfer-Encoding", "chunked"}, {"X", "1"}}, false, {"hello ", "", "world"}, {{"X-Sum", "9"}},
       EngineError::Ok, "HTTP/1.1 200 OK\r\nX: 1\r\nConnection: close\r\n\r\nhello world"},
      {"no framing is close-delimited", 200, "GET", {}, true, {"abc"}, {}, EngineError::Ok,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc"},
      {"the caller's close is not doubled", 500, "POST", {{"connection", "Close"}}, true, {}, {},
       EngineError::Ok, "HTTP/1.1 500 Internal Server Error\r\nconnection: Close\r\n\r\n"},
      {"keep-alive asked, but the body ends by closing", 200, "GET", {{"Connection", "keep-alive"}}, false, {"x"},
       {}, EngineError::Ok, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\n\r\nx"},
      {"trailers the caller declared no place for are refused", 200, "GET", {}, true, {}, {{"X-Sum", "9"}},
       EngineError::TrailersNotAllowed, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
      {"content-length keeps the connection", 200, "GET", {{"Content-Length", "2"}}, false, {"ok"}, {},
       EngineError::Ok, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"HEAD loses transfer-encoding and takes no body", 200, "HEAD", {{"Transfer-Encoding", "chunked"}}, false,
       {}, {}, EngineError::Ok, "HTTP/1.1 200 OK\r\n\r\n"},
      {"304 takes no body", 304, "GET", {}, false, {}, {}, EngineError::Ok, "HTTP/1.1 304 Not Modified\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    // The last argument marks the request as HTTP/1.0. A close-delimited body gets Connection:
    // close even if append_close is false, because the closing is what ends the body; a close the
    // caller already gave, in any case, is not repeated. The temporary field list is gone after
    // this statement, so the end call has to rely on what the writer remembers.
    ASSERT_EQ(respond(*w, c.status, ByteSlice(c.method), Fields(c.fields).list(), c.append_close, true),
              EngineError::Ok);
    for (const std::string& piece : c.body) ASSERT_EQ(write_body_data(*w, bs(piece)), EngineError::Ok);
    EXPECT_EQ(write_end_of_message(*w, Fields(c.trailers).list()), c.end_error);
    EXPECT_EQ(w.out(), c.wire);
  }
}

struct InterimCase {
  const char* name;
  long status;
  Pairs fields;
  EngineError error;
  std::string wire;
};

TEST(InterimHead, WritesPhraseAndStaysIdle) {
  // The interim range is 100 to 199 without 101, which is final because the connection changes
  // protocol after it. Both framing fields are refused, even a length of 0, since such a head has
  // no body. Codes without a phrase of their own are written as Informational.
  const InterimCase cases[] = {
      {"continue", 100, {}, EngineError::Ok, "HTTP/1.1 100 Continue\r\n\r\n"},
      {"early hints", 103, {{"Link", "</s.css>; rel=preload"}}, EngineError::Ok,
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"},
      {"unregistered", 104, {}, EngineError::Ok, "HTTP/1.1 104 Informational\r\n\r\n"},
      {"highest", 199, {}, EngineError::Ok, "HTTP/1.1 199 Informational\r\n\r\n"},
      {"101 is not interim", 101, {}, EngineError::InvalidField, ""},
      {"final status", 200, {}, EngineError::InvalidField, ""},
      {"below range", 99, {}, EngineError::InvalidField, ""},
      {"content-length", 100, {{"Content-Length", "0"}}, EngineError::InvalidField, ""},
      {"content-length any case", 103, {{"CONTENT-length", "5"}}, EngineError::InvalidField, ""},
      {"transfer-encoding", 100, {{"Transfer-Encoding", "chunked"}}, EngineError::InvalidField, ""},
      {"injected field", 100, {{"X", "1\r\n\r\nHTTP/1.1 200 OK"}}, EngineError::InvalidField, ""},
  };
  for (const InterimCase& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    EXPECT_EQ(write_informational_head(*w, c.status, Fields(c.fields).list()), c.error);
    EXPECT_EQ(w.out(), c.wire);
    EXPECT_EQ(w->state, H1SendState::Idle);
  }
  // Several interim heads may come before the final one because each leaves the writer Idle. The
  // final head here owes one body byte, so a further interim head is refused with MessageNotEnded
  // and adds nothing to the output.
  Writer w;
  ASSERT_EQ(write_informational_head(*w, 100, FieldList{}), EngineError::Ok);
  ASSERT_EQ(write_informational_head(*w, 103, FieldList{}), EngineError::Ok);
  ASSERT_EQ(respond(*w, 200, ByteSlice("GET"), Fields(Pairs{{"Content-Length", "1"}}).list(), false),
            EngineError::Ok);
  EXPECT_EQ(write_informational_head(*w, 100, FieldList{}), EngineError::MessageNotEnded);
  EXPECT_EQ(w.out(),
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n");
}

// One step of an outgoing exchange.
struct Step {
  // The kind selects the writer call. Fields holds head fields for Request and Response and
  // trailers for End, while data is used by Data steps and status by Response steps.
  enum Kind { Request, Response, Data, End } kind;
  Pairs fields;  // head fields or trailers
  std::string data;
  EngineError error = EngineError::Ok;
  long status = 200;
};

// These small builders let a table row read as a sequence of calls. The last argument is the error
// that step must return, Ok when left out.
Step req(Pairs f, EngineError e = EngineError::Ok) { return Step{Step::Request, std::move(f), "", e}; }
Step resp(long status, Pairs f, EngineError e = EngineError::Ok) {
  return Step{Step::Response, std::move(f), "", e, status};
}
Step data(std::string d, EngineError e = EngineError::Ok) { return Step{Step::Data, {}, std::move(d), e}; }
Step end(Pairs trailers = {}, EngineError e = EngineError::Ok) { return Step{Step::End, std::move(trailers), "", e}; }

// The wire text is what all steps of the row produce together, so a refused step must be invisible
// in it.
struct SendStateCase {
  const char* name;
  std::vector<Step> steps;
  std::string wire;
};

TEST(SendState, FollowsTheDeclaredFramingInBothRoles) {
  const Pairs cl5 = {{"Content-Length", "5"}};
  const Pairs te = {{"Transfer-Encoding", "chunked"}};
  const std::string ok_cl5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const std::string ok_te = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string get_te = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A piece is taken whole or not at all: with 5 bytes owed, abcdef is refused and abcde still
  // fits afterwards. Chunk sizes are lower-case hex, so 255 bytes are announced as ff, 4096 as
  // 1000 and 171 as ab. An empty piece writes nothing in a chunked body, because a chunk of size 0
  // would end it. After a refused end the message stays open, and a correct end can follow.
  const SendStateCase cases[] = {
      {"content-length exact in pieces", {resp(200, cl5), data("ab"), data(""), data("cde"), end()},
       ok_cl5 + "abcde"},
      {"content-length overrun writes nothing",
       {resp(200, cl5), data("abcdef", EngineError::BodyTooLong), data("abcde"), data("x", EngineError::BodyTooLong),
        end()},
       ok_cl5 + "abcde"},
      {"content-length ended short",
       {resp(200, cl5), data("abcd"), end({}, EngineError::BodyTooShort), data("e"), end()},
       ok_cl5 + "abcde"},
      {"trailers on content-length",
       {resp(200, cl5), data("abcde"), end({{"X-Sum", "1"}}, EngineError::TrailersNotAllowed), end()},
       ok_cl5 + "abcde"},
      {"second head before the end",
       {resp(200, cl5), resp(200, cl5, EngineError::MessageNotEnded), req({}, EngineError::MessageNotEnded),
        data("abcde"), end(), resp(204, {}), end()},
       ok_cl5 + "abcde" + "HTTP/1.1 204 No Content\r\n\r\n"},
      {"no body after a bodyless head",
       {resp(204, {}), data("x", EngineError::NoBodyAllowed), data("", EngineError::NoBodyAllowed),
        end({{"X", "1"}}, EngineError::TrailersNotAllowed), end(), end({}, EngineError::NoMessageInProgress)},
       "HTTP/1.1 204 No Content\r\n\r\n"},
      {"nothing before a head", {data("x", EngineError::NoBodyAllowed), end({}, EngineError::NoMessageInProgress)}, ""},
      {"chunked with trailers",
       {resp(200, te), data("hello"), data(""), data(std::string(255, 'z')),
        end({{"X-Checksum", "abc"}, {"Etag", "\"1\""}})},
       ok_te + "5\r\nhello\r\n" + "ff\r\n" + std::string(255, 'z') + "\r\n" +
           "0\r\nX-Checksum: abc\r\nEtag: \"1\"\r\n\r\n"},
      {"chunk sizes in lower-case hex",
       {resp(200, te), data(std::string(4096, 'a')), data(std::string(171, 'b')), end()},
       ok_te + "1000\r\n" + std::string(4096, 'a') + "\r\n" + "ab\r\n" + std::string(171, 'b') + "\r\n0\r\n\r\n"},
      {"refused trailers leave the body open",
       {resp(200, te), data("a"), end({{"Content-Type", "text/plain"}}, EngineError::InvalidField),
        end({{"transfer-ENCODING", "chunked"}}, EngineError::InvalidField),
        end({{"X-A", "1"}, {"X-B", "2\r\n\r\nHTTP/1.1 200 OK"}}, EngineError::InvalidField),
        end({{"Host", "h"}}, EngineError::InvalidField), end({{"X Bad", "1"}}, EngineError::InvalidField), end()},
       ok_te + "1\r\na\r\n0\r\n\r\n"},
      {"client request with body then next request",
       {req({{"Content-Length", "3"}}), data("abc"), end(), req(te), data("x"), end({{"X-T", "1"}}), req({}), end()},
       "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + get_te + "1\r\nx\r\n0\r\nX-T: 1\r\n\r\n" +
           "POST / HTTP/1.1\r\n\r\n"},
      {"client request without framing takes no body",
       {req({}), data("x", EngineError::NoBodyAllowed), end()}, "POST / HTTP/1.1\r\n\r\n"},
      {"refused head keeps the writer idle",
       {req({{"Content-Length", "1"}, {"Content-Length", "1"}}, EngineError::InvalidField),
        data("x", EngineError::NoBodyAllowed), req({}), end()},
       "POST / HTTP/1.1\r\n\r\n"},
  };
  for (const SendStateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // Adds the step's index to the trace, as the same call may occur several times in a row.
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      Fields f(s.fields);
      // Output size, state and owed bytes are noted before the call, so that a refusal can be
      // checked at the step where it happens and not just in the final text.
      size_t before = w->out.size();
      H1SendState state_before = w->state;
      uint64_t remaining_before = w->body_remaining;
      EngineError got = EngineError::Ok;
      switch (s.kind) {
        case Step::Request:
          // Method, target and version are fixed, so the fields alone decide the framing of a
          // request step.
          got = write_request_head(*w, ByteSlice("POST"), ByteSlice("/"), ByteSlice("1.1"), f.list());
          break;
        case Step::Response:
          got = respond(*w, s.status, ByteSlice("GET"), f.list(), false);
          break;
        case Step::Data:
          got = write_body_data(*w, bs(s.data));
          break;
        case Step::End:
          got = write_end_of_message(*w, f.list());
          break;
      }
      ASSERT_EQ(got, s.error) << engine_error_name(got);
      // A refusal must change nothing. If the count had dropped for a piece that was refused, the
      // later correct piece would no longer fit.
      if (!ok(got)) {
        EXPECT_EQ(w->out.size(), before);
        EXPECT_EQ(w->state, state_before);
        EXPECT_EQ(w->body_remaining, remaining_before);
      }
    }
    EXPECT_EQ(w.out(), c.wire);
    // Each row has to finish the messages it starts, or never start one, for this to hold.
    EXPECT_EQ(w->state, H1SendState::Idle);
  }
}

TEST(SendFraming, FirstFramingFieldDecides) {
  struct Case {
    const char* name;
    Pairs fields;
    H1SendState state;
    uint64_t length;
  } cases[] = {
      {"none", {{"X", "1"}}, H1SendState::NoBody, 0},
      {"zero", {{"Content-Length", "000"}}, H1SendState::NoBody, 0},
      {"length", {{"X", "1"}, {"content-length", " 0012\t"}}, H1SendState::ContentLength, 12},
      {"chunked", {{"X", "1"}, {"Transfer-Encoding", "chunked"}}, H1SendState::Chunked, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendFraming f = send_framing_from_fields(Fields(c.fields).list());
    EXPECT_EQ(f.state, c.state);
    EXPECT_EQ(f.length, c.length);
  }
}

// A close token in any Connection field wins, even next to keep-alive. Without one, 1.1 keeps the
// connection and 1.0 closes it unless keep-alive is given. Tokens are compared as whole list
// elements, so closed does not count. The old default applies to the exact text 1.0; HTTP/1.0 with
// the prefix is treated like a newer one.
TEST(RequestForcesClose, ConnectionTokensAndTheExactOldVersion) {
  struct Case {
    const char* name;
    std::string version;
    Pairs fields;
    bool close;
  } cases[] = {
      {"1.1 default", "1.1", {}, false},
      {"1.1 close", "1.1", {{"Connection", "close"}}, true},
      {"close among tokens any case", "HTTP/1.1", {{"connection", "Upgrade , CLOSE"}}, true},
      {"close in a second field", "1.1", {{"Connection", "upgrade"}, {"CONNECTION", "close"}}, true},
      {"close as a substring is no token", "1.1", {{"Connection", "closed, xclose"}}, false},
      {"close in another field", "1.1", {{"X-Connection", "close"}}, false},
      {"1.0 default", "1.0", {}, true},
      {"1.0 keep-alive", "1.0", {{"Connection", "Keep-Alive"}}, false},
      {"1.0 keep-alive and close", "1.0", {{"Connection", "keep-alive, close"}}, true},
      {"prefixed 1.0 is not the old version", "HTTP/1.0", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_forces_close(bs(c.version), Fields(c.fields).list()), c.close);
  }
}

// What the writer sends must read back as the same complete message, without
// the peer having to wait for the connection to close.
TEST(RoundTrip, ReceiversSeeCompleteMessages) {
  struct Case {
    const char* name;
    // True sends a response and lets the peer read as a client; false sends a request, and the
    // status is then unused.
    bool response;
    long status;
    const char* method;
    Pairs fields;
    std::vector<std::string> body;
    Pairs trailers;
    // Null marks the row whose 300-byte body would be awkward as a literal; its expected text is
    // put together after the loop has fed the peer.
    const char* events;
  } cases[] = {
      {"response without framing", true, 200, "GET", {{"Server", "s"}}, {}, {},
       "RESP 200 1.1 'OK' [Server:s,Content-Length:0] | EOM []"},
      {"error response without framing", true, 503, "POST", {}, {}, {},
       "RESP 503 1.1 'Service Unavailable' [Content-Length:0] | EOM []"},
      {"response to HEAD", true, 200, "HEAD", {{"Content-Length", "7"}}, {}, {},
       "RESP 200 1.1 'OK' [Content-Length:7] | EOM []"},
      {"content-length response", true, 201, "PUT", {{"Content-Length", "6"}}, {"abc", "def"}, {},
       "RESP 201 1.1 'Created' [Content-Length:6] | DATA abcdef | EOM []"},
      {"chunked response with trailers", true, 200, "GET", {{"Transfer-Encoding", "chunked"}},
       {"hello ", std::string(300, 'w')}, {{"X-Sum", "9"}},
       nullptr},
      {"request with chunked body", false, 0, "POST", {{"Host", "h"}, {"Transfer-Encoding", "chunked"}},
       {"a", "bc"}, {{"X-T", "1"}}, "REQ POST / 1.1 [Host:h,Transfer-Encoding:chunked] | DATA abc | EOM [X-T:1]"},
      {"request without body", false, 0, "GET", {{"Host", "h"}}, {}, {}, "REQ GET / 1.1 [Host:h] end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    Fields f(c.fields);
    if (c.response) {
      ASSERT_EQ(respond(*w, c.status, ByteSlice(c.method), f.list(), false), EngineError::Ok);
    } else {
      // The method comes from the row, but target and version are fixed, which is why the expected
      // request events begin with the method, / and 1.1.
      ASSERT_EQ(write_request_head(*w, ByteSlice(c.method), ByteSlice("/"), ByteSlice("1.1"), f.list()),
                EngineError::Ok);
    }
    for (const std::string& piece : c.body) ASSERT_EQ(write_body_data(*w, bs(piece)), EngineError::Ok);
    ASSERT_EQ(write_end_of_message(*w, Fields(c.trailers).list()), EngineError::Ok);

    test::Engine peer(c.response);
    // The reading side must know the method that is being answered. For the HEAD row it would
    // otherwise wait for the 7 bytes that Content-Length names and that are never sent.
    if (c.response) record_h1_sent_method(peer.e, ByteSlice(c.method));
    // The pieces of a body appear joined as one DATA entry, so abc and def read back as abcdef and
    // the chunk borders do not show.
    std::string got = test::feed(peer.e, w.out(), {}, false, false).joined();
    if (c.events) {
      EXPECT_EQ(got, c.events);
    } else {
      EXPECT_EQ(got, "RESP 200 1.1 'OK' [Transfer-Encoding:chunked] | DATA hello " + std::string(300, 'w') +
                         " | EOM [X-Sum:9]");
    }
    // Done shows that the peer saw the end of the message from its framing. A body that ran until
    // the connection closes would leave it in another state.
    EXPECT_EQ(peer.e.state, H1ReceiveState::Done);
  }
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer through a macro, Clang through __has_feature. The two tests
// below are nested because a compiler without __has_feature could not parse its use in the same
// condition.
#define VASK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VASK_UNDER_ASAN 1
#endif
#endif

// Caps the address space a little above what the process maps now, so the
// next large allocation fails for real.
bool cap_address_space(size_t headroom) {
  // The first number in this Linux file is the size of the process's address space in pages, which
  // is what RLIMIT_AS limits.
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return false;
  unsigned long pages = 0;
  bool read = std::fscanf(f, "%lu", &pages) == 1;
  std::fclose(f);
  if (!read) return false;
  rlimit lim;
  // The page count is turned into bytes with 4096 bytes a page. The hard limit is lowered along
  // with the soft one, so an ordinary process cannot raise it again; this belongs in a child
  // process that ends soon.
  lim.rlim_cur = lim.rlim_max = pages * 4096ul + headroom;
  return setrlimit(RLIMIT_AS, &lim) == 0;
}

// A write that runs out of memory must leave exactly the bytes that were
// there: a partial head would be sent once now and again after a retry.
// Unused where the sanitizer skips the test.
[[maybe_unused]] void out_of_memory_leaves_output_unchanged() {
  Writer w;
  // The value is 64 MiB, four times the 16 MiB of headroom allowed below, so copying it into the
  // output cannot succeed. It and both field lists are built before the cap, as they need that
  // memory themselves.
  std::string big(64u << 20, 'v');
  Fields huge(Pairs{{"X-Big", big}});
  Fields small(Pairs{{"Transfer-Encoding", "chunked"}});
  // Leaves a chunked message open with one chunk written, so there are earlier bytes and a state
  // that the failing calls could damage.
  bool good = respond(*w, 200, ByteSlice("GET"), small.list(), false) == EngineError::Ok &&
              write_body_data(*w, ByteSlice("abc")) == EngineError::Ok;
  std::string before = w.out();
  // From here on each step runs only if all earlier ones held, so the first miss skips the rest
  // and ends in exit code 1.
  good = good && cap_address_space(16u << 20);
  // A failed chunk must not leave its size line behind, since the peer would then wait for data
  // that never comes.
  good = good && write_body_data(*w, bs(big)) == EngineError::OutOfMemory;
  good = good && write_end_of_message(*w, huge.list()) == EngineError::OutOfMemory;
  good = good && w->state == H1SendState::Chunked && w.out() == before;
  // An end without trailers needs just a few bytes and must still work after the two failures. It
  // also returns the writer to Idle, which the head calls below require.
  good = good && write_end_of_message(*w, FieldList{}) == EngineError::Ok;
  // The reference text is taken again because the end of the message has been added to the output.
  before = w.out();
  // The three kinds of head are each tried with the oversized field. None may leave its start line
  // in the output or move the state away from Idle.
  good = good && respond(*w, 200, ByteSlice("GET"), huge.list(), true) == EngineError::OutOfMemory;
  good = good && write_request_head(*w, ByteSlice("GET"), ByteSlice("/"), ByteSlice("1.1"), huge.list()) ==
                     EngineError::OutOfMemory;
  good = good && write_informational_head(*w, 103, huge.list()) == EngineError::OutOfMemory;
  good = good && w->state == H1SendState::Idle && w.out() == before;
  // Ends the process at once, without destructors or exit handlers, which might need memory under
  // the cap. The exit code is the only result the parent sees.
  std::_Exit(good ? 0 : 1);
}

TEST(WriterDeathTest, OutOfMemoryLeavesOutputUnchanged) {
#ifdef VASK_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer runtime reserves more address space than the cap allows";
#else
  // The function runs in a child process, so the lowered limit ends with it and the other tests
  // keep their full address space.
  EXPECT_EXIT(out_of_memory_leaves_output_unchanged(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace vask
