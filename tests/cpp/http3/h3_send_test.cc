// The send operations: what they queue, and every refusal leaving nothing
// queued and the connection usable.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "h3_fake_transport.h"
#include "http3/h3_send.h"
#include "http3/h3_session.h"
#include "http3/h3_stream_processor.h"

namespace vask::http3::test {
namespace {

// A client session on a fake transport. The session is destroyed in the destructor body, before
// the transport member it was created on.
struct Client {
  FakeTransport t{true};
  H3Session* s = nullptr;
  Client() { EXPECT_EQ(create_h3_session(&t, &s), EngineError::Ok); }
  ~Client() { destroy_h3_session(s); }
  // Stream 3 is the first unidirectional stream a server opens, used here as its control stream.
  // Successive calls continue the same stream, so the first one has to begin with the stream type
  // and SETTINGS.
  EngineError control(const std::string& h) {
    t.receive_hex(3, h);
    return h3_receive_pass(*s);
  }
  // The field vector lives until the call returns, because list_of is built over it.
  EngineError request(const char* method, const char* target, const Pairs& headers, uint64_t* id) {
    std::vector<Field> f = fields_of(headers);
    return send_request_h3(*s, ByteSlice(method), ByteSlice(target), list_of(f), id);
  }
};

// A server session whose peer has already opened its control stream, client stream 2, with an
// empty SETTINGS. Tests can therefore send requests at once, with the peer's limits at their
// defaults.
struct Server {
  FakeTransport t{false};
  H3Session* s = nullptr;
  Server() {
    EXPECT_EQ(create_h3_session(&t, &s), EngineError::Ok);
    t.receive_hex(2, "00 0400");
    EXPECT_EQ(h3_receive_pass(*s), EngineError::Ok);
  }
  ~Server() { destroy_h3_session(s); }
  // A GET (or HEAD) request arrives on `id`.
  void get(uint64_t id, bool head = false) {
    // static :method GET / HEAD, :scheme https, :path /, :authority a
    t.receive_hex(id, head ? "0108 0000 d2d7c1500161" : "0108 0000 d1d7c1500161", true);
    // The request came with FIN, so this pass reads it to its end and only the response direction
    // stays open. Draining then removes the SETTINGS and request events, so a later drain shows
    // only what the test caused.
    EXPECT_EQ(h3_receive_pass(*s), EngineError::Ok);
    drain(*s);
  }
  EngineError respond(uint64_t id, uint16_t status, const Pairs& headers, bool end = false) {
    std::vector<Field> f = fields_of(headers);
    return send_response_h3(*s, id, status, list_of(f), end);
  }
};

// Each case gets a fresh client that has sent nothing yet. A refusal must leave not only the
// request stream but also stream 2, the client's own control stream, without a single byte.
TEST(H3SendRequest, Refusals) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    Pairs headers;
    EngineError error;
  };
  // Only a host that contradicts :authority is reported as LocalProtocol; the other rows give
  // H3Error. For CONNECT the target serves as the authority, so b:443 against a host of a:443 is
  // refused, and an empty target with no host leaves nothing to use.
  const Case cases[] = {
      {"no host or :authority", "GET", "/", {}, EngineError::H3Error},
      {"host and :authority differ", "GET", "/", {{"host", "a"}, {":authority", "b"}}, EngineError::LocalProtocol},
      {"empty method", "", "/", {{"host", "a"}}, EngineError::H3Error},
      {"method with a space", "G T", "/", {{"host", "a"}}, EngineError::H3Error},
      {"empty target", "GET", "", {{"host", "a"}}, EngineError::H3Error},
      {"target with a control byte", "GET", "/\x01", {{"host", "a"}}, EngineError::H3Error},
      {"authority with a space", "GET", "/", {{"host", "a b"}}, EngineError::H3Error},
      {"upper-case field name", "GET", "/", {{"host", "a"}, {"X-A", "1"}}, EngineError::H3Error},
      {"connection field", "GET", "/", {{"host", "a"}, {"connection", "close"}}, EngineError::H3Error},
      {"te other than trailers", "GET", "/", {{"host", "a"}, {"te", "gzip"}}, EngineError::H3Error},
      {"value with HTAB", "GET", "/", {{"host", "a"}, {"x-a", "1\t2"}}, EngineError::H3Error},
      {"value ending in a space", "GET", "/", {{"host", "a"}, {"x-a", "1 "}}, EngineError::H3Error},
      {"content-length not digits", "POST", "/", {{"host", "a"}, {"content-length", "1x"}}, EngineError::H3Error},
      {"content-lengths disagree", "POST", "/", {{"host", "a"}, {"content-length", "1"}, {"content-length", "2"}},
       EngineError::H3Error},
      {"CONNECT target differs from host", "CONNECT", "b:443", {{"host", "a:443"}}, EngineError::H3Error},
      {"CONNECT without any authority", "CONNECT", "", {}, EngineError::H3Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl;
    // A marker value: a refused request must not write the ID, and the session's next ID must stay
    // at 0 for the next attempt.
    uint64_t id = 99;
    EXPECT_EQ(cl.request(c.method, c.target, c.headers, &id), c.error);
    EXPECT_EQ(id, 99u);
    EXPECT_EQ(cl.s->next_request_id, 0u);
    EXPECT_TRUE(cl.t.stream(0).sent.empty());
    EXPECT_TRUE(cl.t.stream(2).sent.empty()) << "refusal must queue nothing";
  }
}

TEST(H3SendRequest, AcceptedShapes) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    Pairs headers;
  };
  // Near misses of the refusals above. Repeating a value is allowed as long as the copies agree,
  // and CONNECT needs no host because its target supplies the authority.
  const Case cases[] = {
      {"CONNECT uses the target as authority", "CONNECT", "a:443", {}},
      {"CONNECT with matching host", "CONNECT", "a:443", {{"host", "a:443"}}},
      {"host and :authority agree", "GET", "/", {{"host", "a"}, {":authority", "a"}}},
      {"te: trailers", "GET", "/", {{"host", "a"}, {"te", "trailers"}}},
      {"equal content-lengths", "POST", "/", {{"host", "a"}, {"content-length", "2"}, {"content-length", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl;
    uint64_t id = 99;
    EXPECT_EQ(cl.request(c.method, c.target, c.headers, &id), EngineError::Ok);
    EXPECT_EQ(id, 0u);
  }
}

TEST(H3SendRequest, StreamIdsAdvanceByFourAndGoawayStopsThem) {
  struct Case {
    uint64_t goaway;
    bool third_accepted;
  };
  // The third request would use stream 8. A GOAWAY refuses its own ID and those above it, so 4 and
  // 8 both stop the request, while 12 lets it through.
  for (const Case c : {Case{4, false}, Case{8, false}, Case{12, true}}) {
    SCOPED_TRACE(c.goaway);
    Client cl;
    uint64_t id;
    ASSERT_EQ(cl.request("GET", "/", {{"host", "a"}}, &id), EngineError::Ok);
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(cl.request("GET", "/", {{"host", "a"}}, &id), EngineError::Ok);
    EXPECT_EQ(id, 4u);
    // The ID is the last byte: each of the three values is below 64 and so fits a one-byte
    // variable-length integer.
    const std::string go = c.goaway == 4 ? "0701 04" : c.goaway == 8 ? "0701 08" : "0701 0c";
    ASSERT_EQ(cl.control("00 0400 " + go), EngineError::Ok);
    EXPECT_EQ(cl.request("GET", "/", {{"host", "a"}}, &id) == EngineError::Ok, c.third_accepted);
  }
}

TEST(H3SendRequest, PeerFieldSectionLimitAtAndAboveIt) {
  // :method GET 42 + :scheme https 44 + :authority a 43 + :path / 38 = 167.
  for (const uint64_t limit : {uint64_t(167), uint64_t(166)}) {
    SCOPED_TRACE(limit);
    Client cl;
    // 167 is above 63, the most a one-byte variable-length integer holds, so it takes two bytes
    // whose leading bits 01 give the length: 0x4000 + 0xa7.
    const std::string v = limit == 167 ? "40a7" : "40a6";
    ASSERT_EQ(cl.control("00 0403 06" + v), EngineError::Ok);
    ASSERT_EQ(cl.s->peer_max_field_section_size, limit);
    uint64_t id;
    EXPECT_EQ(cl.request("GET", "/", {{"host", "a"}}, &id), limit == 167 ? EngineError::Ok : EngineError::H3Error);
  }
}

TEST(H3SendRequest, FailedWriteLeavesTheIdUnused) {
  Client cl;
  // Opens the connection while writes still work, so the failure below comes from the request and
  // not from the connection's own streams.
  ASSERT_EQ(initiate_connection_h3(*cl.s), EngineError::Ok);
  cl.t.set_fail_writes(true);
  uint64_t id;
  // HEAD is used so that a leftover record would show: the GET that reuses stream 0 below must not
  // be taken for a HEAD request.
  EXPECT_EQ(cl.request("HEAD", "/", {{"host", "a"}}, &id), EngineError::H3Error);
  EXPECT_EQ(cl.s->next_request_id, 0u);
  EXPECT_EQ(cl.s->streams.find(0), nullptr);
  cl.t.set_fail_writes(false);
  ASSERT_EQ(cl.request("GET", "/", {{"host", "a"}}, &id), EngineError::Ok);
  EXPECT_EQ(id, 0u);
  EXPECT_FALSE(cl.s->streams.find(0)->request_was_head);
}

TEST(H3SendRequest, FailedSendLeavesNoOutstandingSection) {
  Client cl;
  // The server allows a 4096-byte dynamic table and 100 blocked streams.
  ASSERT_EQ(cl.control("00 04 06 01 5000 07 4064"), EngineError::Ok);
  // Only stream 0 fails, so the QPACK encoder's own stream can still be written while the
  // request's field section cannot.
  cl.t.set_fail_writes_on(0);
  uint64_t id;
  EXPECT_EQ(cl.request("GET", "/", {{"host", "a"}, {"x-a", "1"}}, &id), EngineError::H3Error);
  EXPECT_EQ(cl.s->encoder.outstanding.size(), 0u) << "the peer never sees the section, so never acknowledges it";
  cl.t.set_fail_writes_on(std::nullopt);
  ASSERT_EQ(cl.request("GET", "/", {{"host", "a"}, {"x-a", "1"}}, &id), EngineError::Ok);
  // The retry must count once: one outstanding section, for stream 0, with nothing added by the
  // failed attempt.
  ASSERT_EQ(cl.s->encoder.outstanding.size(), 1u);
  EXPECT_EQ(cl.s->encoder.outstanding[0].stream_id, 0u);
}

// A server sends only on request streams the client opened, itself or by
// opening a later one; anything else is refused with nothing queued.
TEST(H3SendResponse, StreamsThePeerNeverOpenedAreRefused) {
  struct Case {
    const char* name;
    uint64_t id;
    EngineError error;
  };
  // Opening a QUIC stream also opens the lower-numbered ones of its type. A request on stream 8
  // therefore makes 4 usable though nothing arrived on it, while 12 is still unopened.
  const Case cases[] = {
      {"stream 12, beyond the client's streams", 12, EngineError::H3Error},
      {"stream 4, opened by the client's stream 8", 4, EngineError::Ok},
  };
  using Action = std::function<EngineError(Server&, uint64_t)>;
  // Three different ways to touch a stream, which must all apply the same rule about which streams
  // exist.
  const std::pair<const char*, Action> actions[] = {
      {"send_response", [](Server& srv, uint64_t id) { return srv.respond(id, 200, {}); }},
      {"send_informational",
       [](Server& srv, uint64_t id) { return send_informational_h3(*srv.s, id, 103, FieldList{}); }},
      {"reset", [](Server& srv, uint64_t id) { return reset_stream_h3(*srv.s, id, 0x10c); }},
  };
  for (const Case& c : cases) {
    for (const auto& [name, act] : actions) {
      SCOPED_TRACE(std::string(c.name) + ", " + name);
      Server srv;
      srv.get(8);
      EXPECT_EQ(act(srv, c.id), c.error);
      const FakeStream& st = srv.t.stream(c.id);
      // Heads show up as sent bytes and a reset as RESET_STREAM or STOP_SENDING, so all three are
      // looked at to prove that a refusal left no trace.
      const bool queued = !st.sent.empty() || st.sent_reset || st.stop_sending;
      EXPECT_EQ(queued, ok(c.error));
    }
  }
}

// A reset after our side ended stops the other direction: STOP_SENDING, no
// RESET_STREAM for a stream already finished with FIN, nothing more
// delivered.
TEST(H3Reset, AfterEndMessageStopsWhatIsStillArriving) {
  Client cl;
  uint64_t id;
  ASSERT_EQ(cl.request("GET", "/", {{"host", "a"}}, &id), EngineError::Ok);
  ASSERT_EQ(end_message_h3(*cl.s, id, FieldList{}), EngineError::Ok);
  ASSERT_EQ(cl.control("00 0400"), EngineError::Ok);
  // Sent without FIN, so the response is still arriving when the reset is issued.
  cl.t.receive_hex(id, "01030000d9 00026869");  // :status 200, DATA "hi"
  ASSERT_EQ(h3_receive_pass(*cl.s), EngineError::Ok);
  ASSERT_EQ(drain(*cl.s).size(), 3u);  // Settings, Response, Data
  // The data event was drained but never consumed, so its credit is still owed and the reset has
  // to return it. All 9 bytes received count: 5 for the head and 4 for the data frame.
  ASSERT_EQ(reset_stream_h3(*cl.s, id, 0x10c), EngineError::Ok);
  const FakeStream& st = cl.t.stream(id);
  EXPECT_TRUE(st.stop_sending);
  EXPECT_EQ(st.stop_code, 0x10cu);
  EXPECT_FALSE(st.sent_reset);
  EXPECT_EQ(st.credited, st.recv.size()) << "what arrived is credited back";
  // Late data is dropped without an event, but its FIN still matters: it ends the receiving
  // direction, after which both records can go.
  cl.t.receive_hex(id, "00026869", true);
  ASSERT_EQ(h3_receive_pass(*cl.s), EngineError::Ok);
  EXPECT_TRUE(drain(*cl.s).empty());
  EXPECT_EQ(cl.s->streams.find(id), nullptr);
  EXPECT_EQ(cl.s->sends.size(), 0u) << "both directions are over";
}

// Once both directions are over the stream's records are freed, and the
// stream still refuses new heads and ignores a reset.
TEST(H3SendResponse, AFinishedStreamKeepsNoRecordsAndStaysFinished) {
  Server srv;
  srv.get(0);
  // The receive record goes as soon as the request has been read, before any answer. The send
  // record goes once the response has ended.
  EXPECT_EQ(srv.s->streams.find(0), nullptr) << "the request was read to its end";
  ASSERT_EQ(srv.respond(0, 200, {}, true), EngineError::Ok);
  EXPECT_EQ(srv.s->sends.size(), 0u);
  // The refusals below must hold with no record left to consult, so the byte count is kept to show
  // that none of them wrote to the stream.
  const size_t sent = srv.t.stream(0).sent.size();
  EXPECT_EQ(srv.respond(0, 200, {}), EngineError::H3Error);
  EXPECT_EQ(send_informational_h3(*srv.s, 0, 103, FieldList{}), EngineError::H3Error);
  EXPECT_EQ(send_data_h3(*srv.s, 0, ByteSlice("x")), EngineError::H3Error);
  EXPECT_EQ(end_message_h3(*srv.s, 0, FieldList{}), EngineError::H3Error);
  // Resetting a finished stream succeeds without doing anything, whereas the sends above are
  // errors.
  EXPECT_EQ(reset_stream_h3(*srv.s, 0, 0x10c), EngineError::Ok);
  EXPECT_EQ(srv.t.stream(0).sent.size(), sent);
  EXPECT_FALSE(srv.t.stream(0).sent_reset);
  // Looking up the finished stream must not create a new record for it.
  EXPECT_EQ(srv.s->sends.size(), 0u);
}

TEST(H3SendResponse, ContentLengthIsEnforced) {
  struct Case {
    const char* name;
    std::vector<std::string> data;
    EngineError last_data, end;
  };
  // The declared length is 3. "ab" leaves it one short, so only the end is refused; "ab" and "c"
  // meet it; "ab" and "cd" would make 4, so the second send is refused and the end after it as
  // well.
  const Case cases[] = {
      {"short body", {"ab"}, EngineError::Ok, EngineError::H3Error},
      {"exact body", {"ab", "c"}, EngineError::Ok, EngineError::Ok},
      {"long body", {"ab", "cd"}, EngineError::H3Error, EngineError::H3Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv;
    srv.get(0);
    ASSERT_EQ(srv.respond(0, 200, {{"content-length", "3"}}), EngineError::Ok);
    EngineError e = EngineError::Ok;
    // Keeps only the last result, which is the one the table describes.
    for (const std::string& d : c.data) e = send_data_h3(*srv.s, 0, ByteSlice(d));
    EXPECT_EQ(e, c.last_data);
    EXPECT_EQ(end_message_h3(*srv.s, 0, FieldList{}), c.end);
    // A refused end must not send FIN, or the peer would take a body of the wrong length as
    // complete.
    EXPECT_EQ(srv.t.stream(0).sent_fin, ok(c.end));
  }
}

TEST(H3SendResponse, Refusals) {
  struct Case {
    const char* name;
    uint64_t stream;
    uint16_t status;
    Pairs headers;
  };
  const Case cases[] = {
      {"status below 200", 0, 199, {}},
      {"status above 599", 0, 600, {}},
      {"204 with content-length", 0, 204, {{"content-length", "0"}}},
      {"server-initiated stream", 1, 200, {}},
      {"upper-case name", 0, 200, {{"Content-Type", "x"}}},
      {"trailing space", 0, 200, {{"content-type", "x "}}},
      {"te list", 0, 200, {{"te", "trailers, deflate"}}},
      {"disagreeing content-lengths", 0, 200, {{"content-length", "10"}, {"content-length", "11"}}},
      {"transfer-encoding", 0, 200, {{"transfer-encoding", "chunked"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv;
    srv.get(0);
    // Stream 3 is the server's control stream. Its size is compared afterwards, because a refusal
    // may not write there either.
    const size_t control_before = srv.t.stream(3).sent.size();
    EXPECT_EQ(srv.respond(c.stream, c.status, c.headers), EngineError::H3Error);
    EXPECT_TRUE(srv.t.stream(c.stream).sent.empty());
    EXPECT_EQ(srv.t.stream(3).sent.size(), control_before);
    // A bad argument is the caller's error and must not close the connection for other streams.
    EXPECT_FALSE(srv.t.closed());
    // The stream can still be answered.
    EXPECT_EQ(srv.respond(0, 200, {{"content-length", "10"}, {"content-length", "10"}}), EngineError::Ok);
  }
}

TEST(H3SendResponse, StateRules) {
  Server srv;
  srv.get(0);
  EXPECT_EQ(send_data_h3(*srv.s, 0, ByteSlice("x")), EngineError::H3Error);  // no head yet
  EXPECT_EQ(end_message_h3(*srv.s, 0, FieldList{}), EngineError::H3Error);
  std::vector<Field> none;
  // HTTP/3 has no protocol switch, so 101 is refused although it is in the 1xx range.
  EXPECT_EQ(send_informational_h3(*srv.s, 0, 101, list_of(none)), EngineError::H3Error);
  Pairs cl{{"content-length", "1"}};
  std::vector<Field> clf = fields_of(cl);
  // An informational response never has a body, so it may not declare a length.
  EXPECT_EQ(send_informational_h3(*srv.s, 0, 100, list_of(clf)), EngineError::H3Error);
  // An informational head goes out before the final one and leaves the stream waiting for it.
  // After the final head both kinds are refused.
  ASSERT_EQ(send_informational_h3(*srv.s, 0, 103, list_of(none)), EngineError::Ok);
  ASSERT_EQ(srv.respond(0, 200, {}), EngineError::Ok);
  EXPECT_EQ(srv.respond(0, 200, {}), EngineError::H3Error);
  EXPECT_EQ(send_informational_h3(*srv.s, 0, 103, list_of(none)), EngineError::H3Error);
  ASSERT_EQ(end_message_h3(*srv.s, 0, FieldList{}), EngineError::Ok);
  EXPECT_EQ(end_message_h3(*srv.s, 0, FieldList{}), EngineError::H3Error);
  // Even an empty send is refused once the message has ended.
  EXPECT_EQ(send_data_h3(*srv.s, 0, ByteSlice("")), EngineError::H3Error);
  // The client role cannot respond.
  Client c;
  EXPECT_EQ(send_response_h3(*c.s, 0, 200, list_of(none), false), EngineError::H3Error);
}

TEST(H3SendResponse, EndStreamSendsTheFinInASecondFlush) {
  Server srv;
  srv.get(0);
  const int flushes = srv.t.flushes();
  ASSERT_EQ(srv.respond(0, 200, {}, true), EngineError::Ok);
  // The head is flushed first and the FIN second, so a problem in ending the message is found only
  // after the head has gone.
  EXPECT_EQ(srv.t.flushes(), flushes + 2);
  EXPECT_TRUE(srv.t.stream(0).sent_fin);
  // A declared length that was not met refuses the FIN after the head left.
  Server srv2;
  srv2.get(0);
  // The error here does not mean that nothing was sent: the head is out and only the FIN is
  // missing, because 0 bytes were sent against a declared 1.
  EXPECT_EQ(srv2.respond(0, 200, {{"content-length", "1"}}, true), EngineError::H3Error);
  EXPECT_FALSE(srv2.t.stream(0).sent.empty());
  EXPECT_FALSE(srv2.t.stream(0).sent_fin);
}

TEST(H3SendResponse, BodylessResponses) {
  struct Case {
    const char* name;
    bool head_request;
    uint16_t status;
    Pairs headers;
  };
  // For HEAD and 304 the content-length describes the body a GET would have had, so ending with 0
  // bytes is accepted even though 100 or 5 was declared.
  const Case cases[] = {
      {"HEAD with content-length", true, 200, {{"content-length", "100"}}},
      {"204", false, 204, {}},
      {"304 with content-length", false, 304, {{"content-length", "5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv;
    // Status 200 would normally allow a body, so the HEAD row passes only if the session remembers
    // the request's method until the response is sent.
    srv.get(0, c.head_request);
    ASSERT_EQ(srv.respond(0, c.status, c.headers), EngineError::Ok);
    EXPECT_EQ(send_data_h3(*srv.s, 0, ByteSlice("x")), EngineError::H3Error);
    // An empty send adds no body, so it is allowed where a single byte is not.
    EXPECT_EQ(send_data_h3(*srv.s, 0, ByteSlice("")), EngineError::Ok);
    Pairs tr{{"x-t", "1"}};
    std::vector<Field> trf = fields_of(tr);
    // Trailers are refused along with the body. The refusal leaves the message open, so the plain
    // end below still succeeds.
    EXPECT_EQ(end_message_h3(*srv.s, 0, list_of(trf)), EngineError::H3Error);
    EXPECT_EQ(end_message_h3(*srv.s, 0, FieldList{}), EngineError::Ok);
  }
}

TEST(H3SendTrailers, Refusals) {
  struct Case {
    const char* name;
    Pairs trailers;
    bool accepted;
  };
  // content-type is fine in a response head but not in trailers, so passing the checks for a head
  // is not enough here.
  const Case cases[] = {
      {"ordinary trailer", {{"x-checksum", "1"}}, true},
      {"pseudo-header", {{":status", "200"}}, false},
      {"upper case", {{"X-Checksum", "1"}}, false},
      {"content-type", {{"content-type", "x"}}, false},
      {"connection-specific", {{"keep-alive", "1"}}, false},
      {"control byte", {{"x-a", "\x7f"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv;
    srv.get(0);
    ASSERT_EQ(srv.respond(0, 200, {}), EngineError::Ok);
    std::vector<Field> f = fields_of(c.trailers);
    EXPECT_EQ(end_message_h3(*srv.s, 0, list_of(f)) == EngineError::Ok, c.accepted);
    // Refused trailers must hold back the FIN too, or the message would end without them.
    EXPECT_EQ(srv.t.stream(0).sent_fin, c.accepted);
  }
}

TEST(H3SendReset, ResetsBothWays) {
  struct Case {
    const char* name;
    uint64_t stream;
    uint64_t code;
    bool end_first;
    EngineError result;
    bool reset_sent;
    bool stop_sent;
    // Decides whether the request arrives with FIN. It defaults to false, so in the rows that
    // leave it out the client could still be sending.
    bool request_ended = false;
  };
  // QUIC variable-length integers hold 62 bits, so 2^62 is the first code that cannot be written
  // and 2^62 - 1 the largest that can.
  const uint64_t max = uint64_t(1) << 62;
  // Each direction is stopped only if it is still open: RESET_STREAM while the response is
  // unfinished, STOP_SENDING while the request is still arriving. With both over, the reset
  // returns Ok and sends neither.
  const Case cases[] = {
      {"request cancelled", 0, 0x10c, false, EngineError::Ok, true, true},
      {"largest code", 0, max - 1, false, EngineError::Ok, true, true},
      {"code beyond 62 bits", 0, max, false, EngineError::H3Error, false, false},
      {"not a request stream", 1, 0x10c, false, EngineError::H3Error, false, false},
      {"ended response stops the request still arriving", 0, 0x10c, true, EngineError::Ok, false, true},
      {"stream over both ways is left alone", 0, 0x10c, true, EngineError::Ok, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv;
    // Fed by hand because get() always finishes the request, and most rows need it unfinished.
    srv.t.receive_hex(0, "0108 0000 d1d7c1500161", c.request_ended);
    ASSERT_EQ(h3_receive_pass(*srv.s), EngineError::Ok);
    if (c.end_first) {
      ASSERT_EQ(srv.respond(0, 200, {}, true), EngineError::Ok);
    }
    EXPECT_EQ(reset_stream_h3(*srv.s, c.stream, c.code), c.result);
    FakeStream& st = srv.t.stream(c.stream);
    EXPECT_EQ(st.sent_reset, c.reset_sent);
    EXPECT_EQ(st.stop_sending, c.stop_sent);
    if (c.stop_sent) {
      EXPECT_EQ(st.stop_code, c.code);
      if (c.reset_sent) {
        EXPECT_EQ(st.sent_reset_code, c.code);
      }
      // Holds for both kinds of stopped row: the sending side was either reset just now or had
      // already ended.
      EXPECT_EQ(send_data_h3(*srv.s, 0, ByteSlice("x")), EngineError::H3Error);
      // Later request bytes are dropped without events.
      srv.t.receive_hex(0, "000161");
      ASSERT_EQ(h3_receive_pass(*srv.s), EngineError::Ok);
      // The SETTINGS and request events were never drained, so the list is not empty; only data
      // events must be missing.
      std::vector<Ev> evs = drain(*srv.s);
      for (const Ev& e : evs) EXPECT_NE(e.kind, h3_kind::Data);
    }
  }
}

TEST(H3Shutdown, GoawayIdsOnlyGoDown) {
  Server srv;
  EXPECT_EQ(shutdown_h3(*srv.s, 8), EngineError::Ok);
  EXPECT_EQ(shutdown_h3(*srv.s, 4), EngineError::Ok);
  // Repeating the same ID is allowed and sends another GOAWAY, so the expected bytes below hold
  // two for stream 4.
  EXPECT_EQ(shutdown_h3(*srv.s, 4), EngineError::Ok);
  EXPECT_EQ(shutdown_h3(*srv.s, 8), EngineError::H3Error);
  // 5 is above the last ID sent and is also not a multiple of 4, so it cannot name a client's
  // request stream.
  EXPECT_EQ(shutdown_h3(*srv.s, 5), EngineError::H3Error);
  EXPECT_EQ(srv.s->goaway_sent_id, 4u);
  // The stream's opening bytes appear once, ahead of the first GOAWAY, and the two refused calls
  // add nothing after the third.
  EXPECT_EQ(srv.t.sent_hex(3), "00040a01500007100680010000" "070108" "070104" "070104");
  // A client's GOAWAY carries a push ID: any value below 2^62.
  Client c;
  // The value refused for the server above is accepted here, since a push ID need not be a
  // multiple of 4.
  EXPECT_EQ(shutdown_h3(*c.s, 5), EngineError::Ok);
  EXPECT_EQ(shutdown_h3(*c.s, uint64_t(1) << 62), EngineError::H3Error);
}

}  // namespace
}  // namespace vask::http3::test
