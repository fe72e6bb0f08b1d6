// Raw bytes on the peer's streams into one session: every connection error
// with its code and reason, stream errors as resets without events, blocked
// sections and their limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h3_fake_transport.h"
#include "http3/h3_frame.h"
#include "http3/h3_send.h"
#include "http3/h3_session.h"
#include "http3/h3_stream_processor.h"
#include "http3/qpack_encoder.h"

namespace vask::http3::test {
namespace {

using K = std::vector<uint8_t>;

// The peer's control stream carrying an empty SETTINGS frame.
constexpr const char* kPeerSettings = "00 0400";

// A HEADERS frame with a static-table section of `pairs`, as hex.
std::string headers_frame(const Pairs& pairs) {
  // Encodes against the static table alone, so the frame can be decoded without any encoder stream
  // and never parks. The result is hex, so tests can join it to literal bytes and to other frames
  // in one chunk.
  std::vector<Field> f = fields_of(pairs);
  ByteBuffer section, frame;
  EXPECT_EQ(qpack_encode_static_section(section, list_of(f)), EngineError::Ok);
  EXPECT_EQ(append_h3_frame(frame, h3_frame::kHeaders, section.slice()), EngineError::Ok);
  return to_hex(frame.slice());
}

std::string data_frame(const std::string& payload) {
  ByteBuffer frame;
  EXPECT_EQ(append_h3_frame(frame, h3_frame::kData, ByteSlice(payload)), EngineError::Ok);
  return to_hex(frame.slice());
}

const Pairs kGet{{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};
// Extra fields go behind the pseudo-headers, since HTTP/3 treats a pseudo-header that follows a
// regular field as malformed and the tests would then fail for the wrong reason.
Pairs get_with(const Pairs& extra) {
  Pairs p = kGet;
  p.insert(p.end(), extra.begin(), extra.end());
  return p;
}

// Bytes to arrive on one stream, written as hex in which spaces may stand. Empty bytes with fin
// set are a bare FIN.
struct Chunk {
  uint64_t stream_id;
  std::string bytes;
  bool fin;
};

// One session of `client` role fed `chunks`, each followed by a pass.
struct Fed {
  FakeTransport t;
  H3Session* s = nullptr;
  // Result of the latest pass. Feeding stops at the first failure, so after an error this holds
  // that error and the remaining chunks were never delivered.
  EngineError last = EngineError::Ok;
  std::vector<Ev> events;

  Fed(bool client, const std::vector<Chunk>& chunks) : t(client) {
    EXPECT_EQ(create_h3_session(&t, &s), EngineError::Ok);
    for (const Chunk& c : chunks) {
      t.receive_hex(c.stream_id, c.bytes, c.fin);
      last = h3_receive_pass(*s);
      // Draining comes before the result is checked, so events queued by a pass that then failed
      // are kept. Because it happens after every chunk, a DATA payload spread over several chunks
      // gives one event per piece instead of a joined one.
      std::vector<Ev> evs = drain(*s);
      events.insert(events.end(), evs.begin(), evs.end());
      if (!ok(last)) break;
    }
  }
  // The destructor body runs before the members are destroyed, so the transport the session points
  // to is still alive while the session is torn down.
  ~Fed() { destroy_h3_session(s); }
};

struct ConnectionErrorCase {
  const char* name;
  bool client;
  std::vector<Chunk> chunks;
  uint64_t code;
  const char* reason;
};

// Request and response streams that overtake the peer's SETTINGS wait for
// them and are then handled in the order they arrived.
TEST(H3StreamsBeforeSettings, WaitAndThenGoInOrder) {
  const std::string get = headers_frame(kGet);
  struct Case {
    const char* name;
    bool client;
    std::vector<Chunk> chunks;
    std::vector<std::pair<uint8_t, uint64_t>> events;  // kind, stream
    // The default matches no stream id, so cases that leave it out require that no request stream
    // was reset.
    uint64_t stopped_stream = UINT64_MAX;               // a stream error reset this one
  };
  // In the first case stream 4 arrives before stream 0, and its Request must come first as well:
  // the waiting streams are replayed by arrival, not by id.
  const Case cases[] = {
      {"two requests, then SETTINGS",
       false,
       {{4, get, true}, {0, get, true}, {2, kPeerSettings, false}},
       {{h3_kind::Settings, 0}, {h3_kind::Request, 4}, {h3_kind::Request, 0}}},
      {"request split around SETTINGS",
       false,
       {{0, get, false}, {2, kPeerSettings, false}, {0, data_frame("hi"), true}},
       {{h3_kind::Settings, 0}, {h3_kind::Request, 0}, {h3_kind::Data, 0}, {h3_kind::EndOfMessage, 0}}},
      {"bare FIN, then SETTINGS", false, {{0, "", true}, {2, kPeerSettings, false}}, {{h3_kind::Settings, 0}}, 0},
      {"response, then SETTINGS",
       true,
       {{0, "0103 0000d9", true}, {3, kPeerSettings, false}},
       {{h3_kind::Settings, 0}, {h3_kind::Response, 0}, {h3_kind::EndOfMessage, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fed f(c.client, c.chunks);
    EXPECT_EQ(f.last, EngineError::Ok);
    EXPECT_FALSE(f.t.closed());
    std::vector<std::pair<uint8_t, uint64_t>> got;
    // The stream id of a Settings event is replaced by 0, so the tables need not say which control
    // stream it came from.
    for (const Ev& e : f.events) got.emplace_back(e.kind, e.kind == h3_kind::Settings ? 0 : e.stream_id);
    EXPECT_EQ(got, c.events);
    for (const auto& [id, st] : f.t.streams()) {
      // The low two bits of a QUIC stream id give its initiator and direction, and 00 is a
      // client-initiated bidirectional stream. Ids 0 and 4 pass; control streams 2 and 3 are left
      // out.
      if ((id & 3) == 0) {
        EXPECT_EQ(st.sent_reset, id == c.stopped_stream) << id;
      }
    }
  }
}

TEST(H3ConnectionErrors, EachViolationClosesOnceWithItsCodeAndReason) {
  const std::string get = headers_frame(kGet);
  // A false flag puts a server under test, whose peer opens streams 2, 6 and 10; true puts a
  // client, whose peer opens 3 and 7. Some cases sit right at a limit: the encoder capacity 3fe21f
  // reads as 31 + 98 + 31 * 128 = 4097, one above the 4096 we announce. GOAWAY may go from 8 down
  // to 4, and it is the step back up to 8 that closes the connection.
  const ConnectionErrorCase cases[] = {
      // Unidirectional stream creation.
      {"second control stream", false, {{2, kPeerSettings, false}, {6, "00", false}}, 0x103, "a second control stream"},
      {"push stream from a client", false, {{2, kPeerSettings, false}, {6, "01", false}}, 0x103,
       "client opened a push stream"},
      {"second encoder stream", false, {{6, "02", false}, {10, "02", false}}, 0x103, "a second QPACK encoder stream"},
      {"second decoder stream", false, {{6, "03", false}, {10, "03", false}}, 0x103, "a second QPACK decoder stream"},
      // Control stream.
      {"control stream begins with GOAWAY", false, {{2, "00 070100", false}}, 0x10a,
       "control stream did not begin with SETTINGS"},
      {"control stream begins with an HTTP/2 frame", false, {{2, "00 0600", false}}, 0x105, "HTTP/2-only frame type"},
      {"HTTP/2 frame after SETTINGS", false, {{2, "00 0400 0800", false}}, 0x105, "HTTP/2-only frame type"},
      {"second SETTINGS", false, {{2, "00 0400 0400", false}}, 0x105, "second SETTINGS"},
      {"DATA on the control stream", false, {{2, "00 0400 0000", false}}, 0x105,
       "frame not allowed on the control stream"},
      {"HEADERS on the control stream", false, {{2, "00 0400 0100", false}}, 0x105,
       "frame not allowed on the control stream"},
      {"SETTINGS with an HTTP/2 identifier", false, {{2, "00 0402 0400", false}}, 0x109, "malformed SETTINGS"},
      {"SETTINGS identifier without value", false, {{2, "00 0401 21", false}}, 0x109, "malformed SETTINGS"},
      {"SETTINGS identifier repeated", false, {{2, "00 0404 2100 2101", false}}, 0x109, "malformed SETTINGS"},
      {"CANCEL_PUSH empty", false, {{2, "00 0400 0300", false}}, 0x106, "malformed CANCEL_PUSH"},
      {"CANCEL_PUSH of a push never promised", false, {{2, "00 0400 030105", false}}, 0x108,
       "CANCEL_PUSH for an unpromised push"},
      {"CANCEL_PUSH with trailing bytes", false, {{2, "00 0400 03020500", false}}, 0x106,
       "CANCEL_PUSH has trailing bytes"},
      {"GOAWAY empty", false, {{2, "00 0400 0700", false}}, 0x106, "malformed GOAWAY"},
      {"GOAWAY with trailing bytes", false, {{2, "00 0400 07020400", false}}, 0x106, "GOAWAY has trailing bytes"},
      {"server GOAWAY not a request stream", true, {{3, "00 0400 070101", false}}, 0x108,
       "server GOAWAY id is not a client request stream"},
      {"GOAWAY id increased", true, {{3, "00 0400 070108 070104 070108", false}}, 0x108, "GOAWAY id increased"},
      {"MAX_PUSH_ID empty", false, {{2, "00 0400 0d00", false}}, 0x106, "malformed MAX_PUSH_ID"},
      {"MAX_PUSH_ID with trailing bytes", false, {{2, "00 0400 0d020500", false}}, 0x106,
       "MAX_PUSH_ID has trailing bytes"},
      {"MAX_PUSH_ID decreased", false, {{2, "00 0400 0d0105 0d0103", false}}, 0x108, "MAX_PUSH_ID decreased"},
      {"MAX_PUSH_ID at a client", true, {{3, "00 0400 0d0100", false}}, 0x105, "server sent MAX_PUSH_ID"},
      {"control stream finished", false, {{2, kPeerSettings, true}}, 0x104, "critical unidirectional stream was closed"},
      {"control stream reset", false, {{2, kPeerSettings, false}}, 0x104, "critical unidirectional stream was closed"},
      {"control stream ends inside a frame", false, {{2, "00 0400 0702", true}}, 0x106,
       "control stream ended with a truncated HTTP/3 frame"},
      // QPACK streams.
      {"encoder capacity above our maximum", false, {{2, kPeerSettings, false}, {6, "02 3fe21f", false}}, 0x201,
       "bad QPACK encoder stream"},
      {"encoder stream ends inside an instruction", false, {{2, kPeerSettings, false}, {6, "02 3f", true}}, 0x201,
       "QPACK encoder stream ended with a truncated instruction"},
      {"encoder stream finished", false, {{2, kPeerSettings, false}, {6, "02", true}}, 0x104,
       "critical unidirectional stream was closed"},
      {"decoder stream zero increment", false, {{2, kPeerSettings, false}, {10, "03 00", false}}, 0x202,
       "bad QPACK decoder stream"},
      {"decoder stream ends inside an instruction", false, {{2, kPeerSettings, false}, {10, "03 3f", true}}, 0x202,
       "QPACK decoder stream ended with a truncated instruction"},
      // Push streams at a client.
      {"push stream with a push ID", true, {{3, kPeerSettings, false}, {7, "01 00", false}}, 0x108,
       "server push is not enabled"},
      {"push stream ends after its type", true, {{3, kPeerSettings, false}, {7, "01", true}}, 0x106,
       "truncated push stream header"},
      // Request streams.
      {"DATA before HEADERS", false, {{2, kPeerSettings, false}, {0, "000161", false}}, 0x105, "DATA before HEADERS"},
      {"SETTINGS on a request stream", false, {{2, kPeerSettings, false}, {0, "0400", false}}, 0x105,
       "control frame on a request stream"},
      {"GOAWAY on a request stream", false, {{2, kPeerSettings, false}, {0, "070100", false}}, 0x105,
       "control frame on a request stream"},
      {"HTTP/2 frame on a request stream", false, {{2, kPeerSettings, false}, {0, "0900", false}}, 0x105,
       "HTTP/2-only frame type"},
      {"request ends inside a frame", false, {{2, kPeerSettings, false}, {0, get + "0005", true}}, 0x106,
       "stream ended with a truncated HTTP/3 frame"},
      {"undecodable section", false, {{2, kPeerSettings, false}, {0, "0104 0000ff30", false}}, 0x200,
       "bad QPACK field section"},
      // Response streams.
      {"DATA before the response head", true, {{3, kPeerSettings, false}, {0, "000161", false}}, 0x105,
       "DATA before response HEADERS"},
      {"DATA after an interim response", true, {{3, kPeerSettings, false}, {0, "0104 0000ff00 000161", false}}, 0x105,
       "DATA before response HEADERS"},
      {"PUSH_PROMISE at a client", true, {{3, kPeerSettings, false}, {0, "050100", false}}, 0x108,
       "PUSH_PROMISE for disabled push"},
      {"PUSH_PROMISE empty", true, {{3, kPeerSettings, false}, {0, "0500", false}}, 0x106, "malformed PUSH_PROMISE"},
      {"PUSH_PROMISE with a cut push ID", true, {{3, kPeerSettings, false}, {0, "050140", false}}, 0x106,
       "malformed PUSH_PROMISE"},
      {"control frame on a response stream", true, {{3, kPeerSettings, false}, {0, "070100", false}}, 0x105,
       "control frame on a response stream"},
  };
  for (const ConnectionErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport t(c.client);
    H3Session* s;
    ASSERT_EQ(create_h3_session(&t, &s), EngineError::Ok);
    EngineError last = EngineError::Ok;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      t.receive_hex(c.chunks[i].stream_id, c.chunks[i].bytes, c.chunks[i].fin);
      // A Chunk cannot express a reset, so this case is picked out by its name, and renaming it in
      // the table would drop the reset. The reset lands before the pass, so SETTINGS and the reset
      // are met together.
      if (std::string(c.name) == "control stream reset") t.receive_reset(c.chunks[i].stream_id, 0x100);
      last = h3_receive_pass(*s);
      // Stopping at the first error keeps it in last; a further pass could overwrite the result
      // under test.
      if (!ok(last)) break;
    }
    EXPECT_EQ(last, EngineError::H3Error);
    // One violation must close the transport exactly once, even if the error passes through
    // several layers on its way out of the receive pass.
    EXPECT_EQ(t.closes(), 1);
    EXPECT_EQ(t.close_code(), c.code);
    EXPECT_EQ(t.close_reason(), c.reason);
    destroy_h3_session(s);
  }
}

TEST(H3ConnectionErrors, GoawayDownwardsYieldsAnEventEach) {
  // Both GOAWAY frames come in one chunk after SETTINGS. The ids are multiples of 4 because a
  // server's GOAWAY has to name a client request stream.
  Fed f(true, {{3, "00 0400 070108 070104", false}});
  ASSERT_EQ(f.last, EngineError::Ok);
  ASSERT_EQ(kinds_of(f.events), (K{h3_kind::Settings, h3_kind::GoAway, h3_kind::GoAway}));
  // For a GoAway event, code carries the announced stream id rather than an error code. Each frame
  // gives its own event, while the session keeps just the latest id, 4.
  EXPECT_EQ(f.events[1].code, 8u);
  EXPECT_EQ(f.events[2].code, 4u);
  EXPECT_TRUE(f.s->goaway_received);
  EXPECT_EQ(f.s->goaway_received_id, 4u);
}

TEST(H3RequestStream, ExampleBytesGiveOneRequest) {
  Fed f(false, {{2, kPeerSettings, false}, {0, "01 08 00 00 d1 d7 c1 50 01 61", true}});
  ASSERT_EQ(f.last, EngineError::Ok);
  ASSERT_EQ(kinds_of(f.events), (K{h3_kind::Settings, h3_kind::Request}));
  const Ev& r = f.events[1];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/");
  EXPECT_EQ(r.path, "/");
  EXPECT_EQ(r.query, "");
  // The authority pseudo-header reaches the application as a host field, while method and path are
  // reported in members of their own and do not appear among the fields.
  EXPECT_EQ(r.fields, (Pairs{{"host", "a"}}));
  EXPECT_TRUE(r.end_stream);
  EXPECT_EQ(r.stream_id, 0u);
  // The ended request needs no consume: its stream is retired at once.
  EXPECT_EQ(f.s->streams.find(0), nullptr);
}

TEST(H3RequestStream, FramesSplitAcrossPassesWaitOrFlowAsTheyArrive) {
  // One byte per pass: the head waits until whole, the DATA payload is
  // handed out byte by byte, so a frame larger than any window still flows.
  const std::string bytes = headers_frame(kGet) + data_frame("hello");
  std::vector<Chunk> chunks{{2, kPeerSettings, false}};
  // Two hex digits are one byte, so each chunk carries a single byte. This relies on to_hex
  // writing no spaces, as a space would shift the pairs.
  for (size_t i = 0; i < bytes.size(); i += 2) chunks.push_back({0, bytes.substr(i, 2), false});
  chunks.push_back({0, "", true});
  Fed f(false, chunks);
  ASSERT_EQ(f.last, EngineError::Ok);
  std::vector<uint8_t> kinds = kinds_of(f.events);
  // Settings, Request, five Data events and EndOfMessage make 8. The payload bytes stay separate
  // because Fed drains after each pass, and an event that has been read is not extended.
  ASSERT_EQ(kinds.size(), 8u);
  EXPECT_EQ(kinds[1], h3_kind::Request);
  std::string body;
  for (size_t i = 2; i < 7; ++i) {
    EXPECT_EQ(kinds[i], h3_kind::Data);
    body += f.events[i].data;
  }
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(kinds[7], h3_kind::EndOfMessage);
  // Only the frame headers were credited; the payload waits for consume.
  EXPECT_EQ(f.t.stream(0).credited, f.t.stream(0).recv.size() - 5);
  EXPECT_FALSE(f.t.closed());
}

TEST(H3RequestStream, PartialDataFrameIsCheckedAtItsHeader) {
  // The declared length is compared with the length in the DATA frame's header, before the payload
  // is complete. A header of 3 with 2 bytes present fits and flows on; a header of 4 exceeds 3 and
  // resets the stream, and the one byte that came with it is not handed out.
  const std::string cl3 = headers_frame(get_with({{"content-length", "3"}}));
  struct Case {
    const char* name;
    std::string bytes;
    bool fin;
    // Zero stands for no reset, the value the fake stream reports when none was sent.
    uint64_t reset_code;
    std::vector<uint8_t> kinds;
    bool closed;
  };
  const Case cases[] = {
      {"piece within the declared length", cl3 + "0003 6162", false, 0, {h3_kind::Request, h3_kind::Data}, false},
      {"frame longer than the declared length", cl3 + "0004 61", false, 0x10e, {h3_kind::Request}, false},
      {"stream ends inside the payload", cl3 + "0003 61", true, 0, {h3_kind::Request, h3_kind::Data}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fed f(false, {{2, kPeerSettings, false}, {0, c.bytes, c.fin}});
    std::vector<uint8_t> kinds = kinds_of(f.events);
    // Drops the Settings event from the peer's control stream, so the table lists message events
    // alone.
    kinds.erase(kinds.begin());
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(f.t.closed(), c.closed);
    if (c.closed) { EXPECT_EQ(f.t.close_reason(), "stream ended with a truncated HTTP/3 frame"); }
    EXPECT_EQ(f.t.stream(0).sent_reset_code, c.reset_code);
  }
}

TEST(H3RequestStream, UnknownFrameTypesAreSkipped) {
  // One unknown frame stands before the head and one after it. The first must not count as a frame
  // out of place, and the second keeps the head from being the last thing on the stream, so the
  // end is reported as EndOfMessage and not as end_stream.
  Fed f(false, {{2, kPeerSettings, false}, {0, "21 02 abcd" + headers_frame(kGet) + "21 00", true}});
  ASSERT_EQ(f.last, EngineError::Ok);
  EXPECT_EQ(kinds_of(f.events), (K{h3_kind::Settings, h3_kind::Request, h3_kind::EndOfMessage}));
}

// A violation confined to one message. The chunks are fed after the peer's SETTINGS, and code is
// expected both in the reset and in the request to stop sending.
struct StreamErrorCase {
  const char* name;
  bool client;
  std::vector<Chunk> chunks;
  uint64_t code;
  std::vector<uint8_t> kinds;  // events after Settings
};

TEST(H3StreamErrors, ResetBothWaysWithoutEventsAndConnectionStaysUp) {
  const std::string cl5 = headers_frame(get_with({{"content-length", "5"}}));
  const std::string ok_head = headers_frame({{":status", "200"}});
  const std::string no_content = headers_frame({{":status", "204"}});
  // Where the error is found decides which events come first. With a content-length of 5, a single
  // frame of 6 bytes is refused before any Data; frames of 3 and 3 deliver "abc" and fail on the
  // second, since 3 + 3 = 6. A body of 4 bytes is delivered in full and fails at the FIN. Trailers
  // give no event until the message ends, so a second trailer section leaves the Request alone.
  const StreamErrorCase cases[] = {
      {"content-length with a head that ends the stream", false, {{0, cl5, true}}, 0x10e, {}},
      {"body shorter than content-length", false, {{0, cl5 + data_frame("abcd"), false}, {0, "", true}}, 0x10e,
       {h3_kind::Request, h3_kind::Data}},
      {"DATA beyond content-length", false, {{0, cl5 + data_frame("abcdef"), false}}, 0x10e, {h3_kind::Request}},
      {"DATA beyond content-length in two frames", false, {{0, cl5 + data_frame("abc") + data_frame("def"), false}},
       0x10e, {h3_kind::Request, h3_kind::Data}},
      {"stream finished without a head", false, {{0, "", true}}, 0x10d, {}},
      {"malformed request head", false, {{0, headers_frame({{":method", "GET"}}), false}}, 0x10e, {}},
      {"second trailer section", false,
       {{0, headers_frame(kGet) + headers_frame({{"x-t", "1"}}) + headers_frame({{"x-t", "2"}}), false}}, 0x10e,
       {h3_kind::Request}},
      {"disallowed trailer", false, {{0, headers_frame(kGet) + headers_frame({{"content-length", "0"}}), false}},
       0x10e, {h3_kind::Request}},
      {"204 with a body", true, {{0, no_content + data_frame("x"), false}}, 0x10e, {h3_kind::Response}},
      {"response finished without a head", true, {{0, "", true}}, 0x10e, {}},
      {"response shorter than content-length", true,
       {{0, headers_frame({{":status", "200"}, {"content-length", "3"}}) + data_frame("ab"), true}}, 0x10e,
       {h3_kind::Response, h3_kind::Data}},
      {"trailers on a bodyless response", true, {{0, no_content + headers_frame({{"x-t", "1"}}), false}}, 0x10e,
       {h3_kind::Response}},
      {"interim head with content-length", true, {{0, headers_frame({{":status", "103"}, {"content-length", "1"}}), false}},
       0x10e, {}},
      {"third head after trailers", true,
       {{0, ok_head + headers_frame({{"x-t", "1"}}) + ok_head, false}}, 0x10e, {h3_kind::Response}},
  };
  for (const StreamErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer's control stream is 3 when the session is a client and 2 when it is a server. It
    // goes first so that the request stream is handled as soon as its bytes arrive.
    std::vector<Chunk> chunks{{c.client ? 3u : 2u, kPeerSettings, false}};
    chunks.insert(chunks.end(), c.chunks.begin(), c.chunks.end());
    Fed f(c.client, chunks);
    ASSERT_EQ(f.last, EngineError::Ok);
    EXPECT_FALSE(f.t.closed());
    std::vector<uint8_t> kinds = kinds_of(f.events);
    // Checked before the erase below, because erasing the first element of an empty vector is
    // undefined.
    ASSERT_FALSE(kinds.empty());
    kinds.erase(kinds.begin());
    EXPECT_EQ(kinds, c.kinds);
    FakeStream& st = f.t.stream(0);
    // The abort covers both directions: the reset ends what this side sends, and the stop asks the
    // peer to end what it sends. Both carry the same code.
    EXPECT_TRUE(st.sent_reset);
    EXPECT_EQ(st.sent_reset_code, c.code);
    EXPECT_TRUE(st.stop_sending);
    EXPECT_EQ(st.stop_code, c.code);
    // Refused bytes are credited too. The application never sees them and so cannot consume them,
    // and without this each failed stream would use up flow-control window for good.
    EXPECT_EQ(st.credited, st.recv.size());

    // A finished stream is retired with the abort; an open one stays aborted
    // and its later bytes are discarded and credited.
    EXPECT_EQ(f.t.stream(0).recv_retired, f.s->streams.find(0) == nullptr);
    if (f.t.stream(0).recv_retired) continue;
    // The peer may have sent more before it learned of the abort. These bytes must raise neither
    // an event nor a second error, and their credit has to go back at once.
    f.t.receive_hex(0, data_frame("late"), false);
    ASSERT_EQ(h3_receive_pass(*f.s), EngineError::Ok);
    EXPECT_TRUE(drain(*f.s).empty());
    EXPECT_EQ(f.t.stream(0).credited, f.t.stream(0).recv.size());
  }
}

TEST(H3StreamErrors, RequestsAtOrAboveGoawayAreRejected) {
  FakeTransport t(false);
  H3Session* s;
  ASSERT_EQ(create_h3_session(&t, &s), EngineError::Ok);
  t.receive_hex(2, kPeerSettings);
  ASSERT_EQ(h3_receive_pass(*s), EngineError::Ok);
  // Announces 4 as the first request that will not be served. Stream 0 lies below it and is
  // answered as usual, while stream 4 is at the limit and is reset with 0x10b without reaching the
  // application.
  ASSERT_EQ(shutdown_h3(*s, 4), EngineError::Ok);
  t.receive_hex(0, headers_frame(kGet), true);
  t.receive_hex(4, headers_frame(kGet), true);
  ASSERT_EQ(h3_receive_pass(*s), EngineError::Ok);
  std::vector<Ev> evs = drain(*s);
  ASSERT_EQ(kinds_of(evs), (K{h3_kind::Settings, h3_kind::Request}));
  EXPECT_EQ(evs[1].stream_id, 0u);
  EXPECT_FALSE(t.stream(0).sent_reset);
  EXPECT_TRUE(t.stream(4).sent_reset);
  EXPECT_EQ(t.stream(4).sent_reset_code, 0x10bu);
  EXPECT_FALSE(t.closed());
  destroy_h3_session(s);
}

// A HEADERS frame whose section needs one dynamic-table insert.
constexpr const char* kBlockedHeaders = "0103 020080";

TEST(H3BlockedStreams, SixteenMayWaitTheSeventeenthClosesTheConnection) {
  for (const size_t blocked : {size_t(16), size_t(17)}) {
    SCOPED_TRACE(blocked);
    FakeTransport t(false);
    H3Session* s;
    ASSERT_EQ(create_h3_session(&t, &s), EngineError::Ok);
    t.receive_hex(2, kPeerSettings);
    // Multiplying by 4 gives valid request stream ids, 0 to 60 for sixteen streams and 64 for the
    // seventeenth. All are waiting before the single pass, and no encoder stream is delivered, so
    // none of them can be released.
    for (size_t i = 0; i < blocked; ++i) t.receive_hex(4 * i, kBlockedHeaders);
    const EngineError e = h3_receive_pass(*s);
    if (blocked == 16) {
      EXPECT_EQ(e, EngineError::Ok);
      // Sixteen is the number of blocked streams our SETTINGS allow, so the full number must be
      // accepted; the limit is broken by the stream after it.
      EXPECT_EQ(s->parked_count, 16u);
      EXPECT_FALSE(t.closed());
    } else {
      EXPECT_EQ(e, EngineError::H3Error);
      EXPECT_EQ(t.close_code(), 0x200u);
      EXPECT_EQ(t.close_reason(), "too many blocked QPACK streams");
    }
    destroy_h3_session(s);
  }
}

TEST(H3BlockedStreams, ParkedSectionIsRetriedAndFramesBehindItFollow) {
  // Section: RIC 1, base 1, the static pseudo-headers of a GET, then the
  // dynamic entry at relative index 0, (x-a, b).
  const std::string section = "0200 d1 d7 c1 50 01 61 80";
  ByteBuffer frame;
  std::vector<uint8_t> sec = hex(section);
  ASSERT_EQ(append_h3_frame(frame, h3_frame::kHeaders, slice(sec)), EngineError::Ok);
  // The request, its DATA frame and the FIN are all in before the table entry they wait for. The
  // last chunk is the encoder stream: 3f45 sets the capacity to 31 + 69 = 100, then a 3-byte name
  // (x-a) and a 1-byte value (b) are inserted. The entry counts as 3 + 1 + 32 = 36 bytes, so it
  // fits.
  Fed f(false, {{2, kPeerSettings, false},
                {0, to_hex(frame.slice()) + data_frame("xyz"), true},
                {6, "02 3f45 43782d61 0162", false}});
  ASSERT_EQ(f.last, EngineError::Ok);
  // The body arrived a pass earlier but must not overtake its head. Frames behind a parked section
  // stay put until it decodes, and then all come out in stream order in one pass.
  ASSERT_EQ(kinds_of(f.events), (K{h3_kind::Settings, h3_kind::Request, h3_kind::Data, h3_kind::EndOfMessage}));
  EXPECT_EQ(f.events[1].fields, (Pairs{{"host", "a"}, {"x-a", "b"}}));
  EXPECT_FALSE(f.events[1].end_stream);
  EXPECT_EQ(f.events[2].data, "xyz");
  // Decoder stream: type, Insert Count Increment 1, Section Ack for stream 0.
  EXPECT_EQ(f.t.sent_hex(7), "030180");
}

TEST(H3BlockedStreams, RetriedRequestAtOrAboveGoawayIsRejected) {
  FakeTransport t(false);
  H3Session* s;
  ASSERT_EQ(create_h3_session(&t, &s), EngineError::Ok);
  t.receive_hex(2, kPeerSettings);
  // The same section as in the test above, with a payload of 9 bytes: 2 of prefix, 6 for the
  // static part and 1 for the dynamic reference.
  const std::string blocked_get = "0109 0200 d1d7c1500161 80";
  t.receive_hex(0, blocked_get, true);
  t.receive_hex(4, blocked_get, true);
  ASSERT_EQ(h3_receive_pass(*s), EngineError::Ok);
  ASSERT_EQ(s->parked_count, 2u);
  // Both requests arrived before the shutdown and are already parked, so a check made on arrival
  // alone would let stream 4 through. The limit has to be applied again when the section is
  // retried.
  ASSERT_EQ(shutdown_h3(*s, 4), EngineError::Ok);
  // A single insert satisfies both parked sections, so both streams are retried in the next pass.
  t.receive_hex(6, "02 3f45 43782d61 0162");
  ASSERT_EQ(h3_receive_pass(*s), EngineError::Ok);
  std::vector<Ev> evs = drain(*s);
  ASSERT_EQ(kinds_of(evs), (K{h3_kind::Settings, h3_kind::Request}));
  EXPECT_EQ(evs[1].stream_id, 0u);
  EXPECT_TRUE(evs[1].end_stream);
  EXPECT_FALSE(t.stream(0).sent_reset);
  EXPECT_EQ(t.stream(4).sent_reset_code, 0x10bu);
  // The rejected stream has to leave the parked count as well; otherwise it would go on using one
  // of the sixteen places.
  EXPECT_EQ(s->parked_count, 0u);
  EXPECT_FALSE(t.closed());
  destroy_h3_session(s);
}

TEST(H3BlockedStreams, AbortedParkedStreamIsCancelledOnTheDecoderStream) {
  FakeTransport t(false);
  H3Session* s;
  ASSERT_EQ(create_h3_session(&t, &s), EngineError::Ok);
  t.receive_hex(2, kPeerSettings);
  t.receive_hex(0, kBlockedHeaders);
  ASSERT_EQ(h3_receive_pass(*s), EngineError::Ok);
  ASSERT_EQ(s->parked_count, 1u);
  // The insert this section needs never arrives, so the reset is the only thing that can release
  // the stream.
  t.receive_reset(0, 0x10c);
  ASSERT_EQ(h3_receive_pass(*s), EngineError::Ok);
  // Reset with a parked section: reported, cancelled, and no longer parked.
  std::vector<Ev> evs = drain(*s);
  ASSERT_EQ(kinds_of(evs), (K{h3_kind::Settings, h3_kind::RstStream}));
  // After the stream type 03 comes 40, a QPACK Stream Cancellation for stream 0: the top bits 01
  // mark the instruction and the low six hold the id. It tells the peer's encoder that this
  // section will not be acknowledged, so it can let go of the references it holds.
  EXPECT_EQ(t.sent_hex(7), "0340");
  EXPECT_EQ(s->parked_count, 0u);
  destroy_h3_session(s);
}

}  // namespace
}  // namespace vask::http3::test
