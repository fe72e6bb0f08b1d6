// The end of a message over real QUIC connections: a FIN that comes in a
// STREAM frame of its own, in a later datagram or ahead of the bytes it
// ends, and a RESET_STREAM after the head. The sender's bytes are written
// straight onto its QUIC stream, one datagram per piece, so the test decides
// where the packets cut the message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h3_quic_pair.h"
#include "h3_test_util.h"
#include "http3/h3_session.h"
#include "quic/connection_operations.h"
#include "quic/send_flush.h"

namespace vask::http3::test {
namespace {

using quic::testing::Bytes;

// HEADERS: :method GET, :scheme https, :path /, :authority a.
const char* const kRequestHead = "01 08 00 00 d1 d7 c1 50 01 61";
// HEADERS: :status 200.
const char* const kResponseHead = "01 03 00 00 d9";
const char* const kData = "00 02 6f 6b";  // DATA "ok"
// HEADERS as trailers: age 0.
const char* const kTrailers = "01 03 00 00 c2";

std::string describe(const EngineEvent& ev) {
  switch (ev.kind) {
    case h3_kind::Request:
      return ev.request.end_stream ? "Request end_stream" : "Request";
    case h3_kind::Response:
      return "Response " + std::to_string(ev.response.status);
    case h3_kind::Data:
      return "Data " + std::string(ev.data.bytes.view());
    case h3_kind::EndOfMessage:
      return "EndOfMessage trailers=" + std::to_string(ev.end_of_message.trailers.count);
    case h3_kind::RstStream:
      return "RstStream " + std::to_string(ev.rst_stream.error_code);
    default:
      return "";
  }
}

// One piece of a message: bytes (hex) and whether the FIN rides with them;
// an empty piece with fin is a STREAM frame that carries only the FIN.
struct Piece {
  const char* bytes;
  bool fin;
};

// A pair past its handshake with both control streams (and so both
// SETTINGS) across, recording the message events of each side.
struct EndPair {
  H3QuicPair p;
  std::vector<std::string> server_events, client_events;

  EndPair() {
    p.on_event = [this](H3OverQuic& side, const EngineEvent& ev) {
      std::string d = describe(ev);
      if (!d.empty()) (&side == p.server ? server_events : client_events).push_back(d);
    };
    p.start();
    EXPECT_TRUE(p.run_without_timers([&] { return p.handshake_done(); }));
    EXPECT_TRUE(ok(p.client->initiate().refused));
    EXPECT_TRUE(ok(p.server->initiate().refused));
    EXPECT_TRUE(p.run_without_timers([&] {
      return p.client->session().peer_settings_received && p.server->session().peer_settings_received;
    }));
  }

  // Queues every piece on `side`'s stream `id`, each flushed into datagrams
  // of its own; returns the datagrams of each piece.
  std::vector<std::vector<Bytes>> cut(H3OverQuic* side, uint64_t id, const std::vector<Piece>& pieces) {
    std::vector<std::vector<Bytes>> out;
    for (const Piece& piece : pieces) {
      const std::vector<uint8_t> b = hex(piece.bytes);
      EXPECT_EQ(quic::quic_stream_write(side->quic(), id, slice(b), piece.fin), EngineError::Ok);
      EXPECT_EQ(quic::send_pending_frames(side->quic()), EngineError::Ok);
      out.push_back(H3QuicPair::take(side));
      EXPECT_FALSE(out.back().empty()) << "piece " << out.size() - 1 << " sent nothing";
    }
    return out;
  }

  // Delivers the pieces' datagrams in `order`, then lets the answers settle.
  void deliver(bool to_server, const std::vector<std::vector<Bytes>>& datagrams, const std::vector<size_t>& order) {
    for (size_t i : order)
      for (const Bytes& d : datagrams[i]) EXPECT_EQ(p.deliver(to_server, d), EngineError::Ok);
    p.run_without_timers([] { return false; });
  }
};

struct EndCase {
  const char* name;
  std::vector<Piece> pieces;
  std::vector<size_t> order;  // the order the pieces' datagrams arrive in
  std::vector<std::string> events;
};

TEST(H3StreamEnd, RequestEndsWithAFinOfItsOwn) {
  const EndCase cases[] = {
      {"HEADERS, then the FIN alone in a later datagram",
       {{kRequestHead, false}, {"", true}},
       {0, 1},
       {"Request", "EndOfMessage trailers=0"}},
      {"the FIN alone overtakes the HEADERS",
       {{kRequestHead, false}, {"", true}},
       {1, 0},
       {"Request end_stream"}},
      {"HEADERS and DATA, then the FIN alone",
       {{kRequestHead, false}, {kData, false}, {"", true}},
       {0, 1, 2},
       {"Request", "Data ok", "EndOfMessage trailers=0"}},
      {"the FIN alone overtakes the DATA",
       {{kRequestHead, false}, {kData, false}, {"", true}},
       {0, 2, 1},
       {"Request", "Data ok", "EndOfMessage trailers=0"}},
      {"trailers, then the FIN alone",
       {{kRequestHead, false}, {kData, false}, {kTrailers, false}, {"", true}},
       {0, 1, 2, 3},
       {"Request", "Data ok", "EndOfMessage trailers=1"}},
      {"the FIN alone overtakes the trailers",
       {{kRequestHead, false}, {kTrailers, false}, {"", true}},
       {0, 2, 1},
       {"Request", "EndOfMessage trailers=1"}},
  };
  for (const EndCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EndPair e;
    uint64_t id = 0;
    ASSERT_EQ(quic::quic_open_stream(e.p.client->quic(), true, &id), EngineError::Ok);
    e.deliver(true, e.cut(e.p.client, id, tc.pieces), tc.order);
    EXPECT_EQ(e.server_events, tc.events);
  }
}

TEST(H3StreamEnd, ResponseEndsWithAFinOfItsOwn) {
  const EndCase cases[] = {
      {"HEADERS, then the FIN alone in a later datagram",
       {{kResponseHead, false}, {"", true}},
       {0, 1},
       {"Response 200", "EndOfMessage trailers=0"}},
      {"the FIN alone overtakes the HEADERS",
       {{kResponseHead, false}, {"", true}},
       {1, 0},
       {"Response 200", "EndOfMessage trailers=0"}},
      {"HEADERS, DATA and trailers, then the FIN alone",
       {{kResponseHead, false}, {kData, false}, {kTrailers, false}, {"", true}},
       {0, 1, 2, 3},
       {"Response 200", "Data ok", "EndOfMessage trailers=1"}},
      {"the FIN alone overtakes the DATA",
       {{kResponseHead, false}, {kData, false}, {"", true}},
       {0, 2, 1},
       {"Response 200", "Data ok", "EndOfMessage trailers=0"}},
  };
  const Pairs head = {{"host", "a"}};
  const std::vector<Field> head_fields = fields_of(head);
  for (const EndCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EndPair e;
    uint64_t id = 0;
    ASSERT_TRUE(ok(e.p.client->send_request(ByteSlice("GET"), ByteSlice("/"), list_of(head_fields), &id).refused));
    ASSERT_TRUE(ok(e.p.client->end_message(id, FieldList{}).refused));
    ASSERT_TRUE(e.p.run_without_timers([&] { return !e.server_events.empty(); }));
    e.deliver(false, e.cut(e.p.server, id, tc.pieces), tc.order);
    EXPECT_EQ(e.client_events, tc.events);
  }
}

// A RESET_STREAM reaches the application once as RstStream with the peer's
// code: after a head, ahead of the head's datagram, or on a stream that
// carried nothing (final size 0, so the stream is complete at once).
TEST(H3StreamEnd, ResetIsReportedOnce) {
  struct Case {
    const char* name;
    bool head;              // the HEADERS datagram goes first in the list
    std::vector<size_t> order;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"HEADERS, then the reset", true, {0, 1}, {"Request", "RstStream 268"}},
      {"the reset overtakes the HEADERS", true, {1, 0}, {"RstStream 268"}},
      {"a reset of a stream that carried nothing", false, {0}, {"RstStream 268"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EndPair e;
    uint64_t id = 0;
    ASSERT_EQ(quic::quic_open_stream(e.p.client->quic(), true, &id), EngineError::Ok);
    std::vector<std::vector<Bytes>> datagrams;
    if (tc.head) datagrams = e.cut(e.p.client, id, {{kRequestHead, false}});
    ASSERT_EQ(quic::quic_stream_reset(e.p.client->quic(), id, 0x10c), EngineError::Ok);
    ASSERT_EQ(quic::send_pending_frames(e.p.client->quic()), EngineError::Ok);
    datagrams.push_back(H3QuicPair::take(e.p.client));
    e.deliver(true, datagrams, tc.order);
    EXPECT_EQ(e.server_events, tc.events);
  }
}

// A datagram that comes while the application has left too many events
// unread is refused before QUIC applies it: once applied it would be
// acknowledged, and the FIN it carried would wait in the QUIC buffers for a
// pass that no later datagram need bring. The peer's retransmission, here
// the same datagrams again, then ends the request.
TEST(H3StreamEnd, FinRefusedWhileEventsBackUpArrivesWhenSentAgain) {
  EndPair e;
  uint64_t id = 0;
  ASSERT_EQ(quic::quic_open_stream(e.p.client->quic(), true, &id), EngineError::Ok);
  std::string body = kRequestHead;
  constexpr size_t kFrames = 1100;  // one Data event each, past the limit of unread events
  for (size_t i = 0; i < kFrames; ++i) body += " 00 01 78";
  const std::vector<std::vector<Bytes>> datagrams = e.cut(e.p.client, id, {{body.c_str(), false}, {"", true}});
  ByteSlice address = slice(e.p.quic.client_address);
  std::vector<Bytes> refused;
  for (const std::vector<Bytes>& piece : datagrams) {
    for (const Bytes& d : piece) {
      EngineError r = e.p.server->receive_datagram(slice(d), e.p.now, &address);
      if (r == EngineError::LocalProtocol)
        refused.push_back(d);
      else
        EXPECT_EQ(r, EngineError::Ok);
    }
  }
  ASSERT_TRUE(e.p.server->backpressured());
  ASSERT_FALSE(refused.empty());
  e.p.drain(*e.p.server);
  for (const Bytes& d : refused) EXPECT_EQ(e.p.deliver(true, d), EngineError::Ok);
  size_t data_events = 0;
  for (const std::string& ev : e.server_events) data_events += ev == "Data x";
  EXPECT_EQ(data_events, kFrames);
  ASSERT_FALSE(e.server_events.empty());
  EXPECT_EQ(e.server_events.back(), "EndOfMessage trailers=0");
}

}  // namespace
}  // namespace vask::http3::test
