/*
 * Drives a client and a server H3OverQuic against each other through H3QuicPair, which carries
 * their datagrams in memory. A typical test starts the client, runs rounds until both handshakes
 * are confirmed, issues commands, and runs more rounds until a condition holds. Events come back
 * through the pair's on_event hook, which is called from the receive path, so a test's server
 * answers a request from inside that hook. The pair's server pointer is null until a first client
 * datagram opens the connection. Timers fire only where a test calls handle_timeout itself, so an
 * exchange that depends on one stops with its condition unmet.
 */
#include "http3/h3_over_quic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h3_quic_pair.h"
#include "h3_test_util.h"
#include "http3/h3_session.h"
#include "quic/packet_protection.h"

namespace vask::http3::test {
namespace {

// 10 << 20 is 10,485,760 bytes: ten times the 1 MiB connection window and forty times the 256 KiB
// stream window of the credited cases.
constexpr uint64_t kBody = 10 << 20;

// A body far larger than the congestion window and the stream windows
// crosses in either direction with nothing but datagrams carried: every
// receive sends what it unblocked, so neither side waits for a command or a
// timer.
TEST(H3OverQuic, BulkTransferNeedsNoCommandAfterAReceive) {
  struct Case {
    const char* name;
    bool upload;
    uint64_t max_data, stream_data;  // windows the receiver must credit through
    bool consume;                    // the receiver returns credit as it reads
  };
  // Without consume the receiver returns no credit, so those rows need windows that hold the whole
  // body: 40 MiB for the connection and 20 MiB for the stream. The other rows finish only if
  // credit keeps flowing back.
  const Case cases[] = {
      {"upload, windows above the body", true, 4 * kBody, 2 * kBody, false},
      {"download, windows above the body", false, 4 * kBody, 2 * kBody, false},
      {"upload, 1 MiB windows credited as read", true, 1 << 20, 1 << 18, true},
      {"download, 1 MiB windows credited as read", false, 1 << 20, 1 << 18, true},
  };
  const std::vector<uint8_t> body(kBody, 0x5a);
  const Pairs head = {{"host", "example"}};
  const std::vector<Field> head_fields = fields_of(head);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    H3QuicPair p(tc.max_data, tc.stream_data);
    uint64_t received = 0;
    bool ended = false;
    // Both sides report here, so the handler tells them apart by address. p.server is still null
    // at this point and is read again on each call, after the first datagram has set it.
    p.on_event = [&](H3OverQuic& side, const EngineEvent& ev) {
      const bool server = &side == p.server;
      if (ev.kind == h3_kind::Request && server) {
        // The last argument ends the response with its head. An upload is therefore answered in
        // full while its body is still arriving; a download keeps the stream open for the body
        // below.
        EXPECT_EQ(ok(side.send_response(ev.request.stream_id, 200, FieldList{}, tc.upload).refused), true);
        if (!tc.upload) {
          EXPECT_TRUE(ok(side.send_data(ev.request.stream_id, slice(body)).refused));
          EXPECT_TRUE(ok(side.end_message(ev.request.stream_id, FieldList{}).refused));
        }
      }
      // True on the side the body flows to: the server in an upload (true == true), the client in
      // a download (false == false).
      const bool receiver = server == tc.upload;
      if (ev.kind == h3_kind::Data && receiver) {
        received += ev.data.bytes.len;
        if (tc.consume) {
          EXPECT_TRUE(ok(side.consume_data(ev.data.stream_id, ev.data.bytes.len).refused));
        }
      }
      if (ev.kind == h3_kind::EndOfMessage && receiver) ended = true;
    };
    p.start();
    ASSERT_TRUE(p.run_without_timers([&] { return p.handshake_done(); }));
    uint64_t id = 0;
    ASSERT_TRUE(ok(p.client->send_request(ByteSlice(tc.upload ? "POST" : "GET"), ByteSlice("/"),
                                          list_of(head_fields), &id)
                       .refused));
    if (tc.upload) {
      ASSERT_TRUE(ok(p.client->send_data(id, slice(body)).refused));
      ASSERT_TRUE(ok(p.client->end_message(id, FieldList{}).refused));
    } else {
      ASSERT_TRUE(ok(p.client->end_message(id, FieldList{}).refused));
    }
    // The run returns false once a round carries no datagram, so a stall shows up as a failure
    // with the byte count reached, not as a hang.
    EXPECT_TRUE(p.run_without_timers([&] { return ended; })) << "stalled at " << received << " bytes";
    EXPECT_EQ(received, kBody);
  }
}

// Finished exchanges leave no stream records behind on either side.
TEST(H3OverQuic, FinishedExchangesFreeTheirRecords) {
  constexpr int kExchanges = 2000;
  H3QuicPair p;
  int responses = 0;
  p.on_event = [&](H3OverQuic& side, const EngineEvent& ev) {
    if (&side == p.server && ev.kind == h3_kind::Request) {
      EXPECT_TRUE(ok(side.send_response(ev.request.stream_id, 200, FieldList{}, false).refused));
      EXPECT_TRUE(ok(side.send_data(ev.request.stream_id, ByteSlice("ok")).refused));
      EXPECT_TRUE(ok(side.end_message(ev.request.stream_id, FieldList{}).refused));
    }
    if (&side == p.client && ev.kind == h3_kind::Data) {
      EXPECT_TRUE(ok(side.consume_data(ev.data.stream_id, ev.data.bytes.len).refused));
    }
    if (&side == p.client && ev.kind == h3_kind::EndOfMessage) ++responses;
  };
  p.start();
  ASSERT_TRUE(p.run_without_timers([&] { return p.handshake_done(); }));
  const Pairs head = {{"host", "example"}};
  const std::vector<Field> head_fields = fields_of(head);
  // Exchanges run one after another, each waiting for its own response to end. Records that were
  // kept by mistake would pile up to 2000 by the final check.
  for (int i = 0; i < kExchanges; ++i) {
    uint64_t id = 0;
    ASSERT_TRUE(ok(p.client->send_request(ByteSlice("GET"), ByteSlice("/"), list_of(head_fields), &id).refused));
    ASSERT_TRUE(ok(p.client->end_message(id, FieldList{}).refused));
    ASSERT_TRUE(p.run_without_timers([&] { return responses == i + 1; })) << "exchange " << i;
  }
  // Send state and receive state are held in separate maps, so each side is checked for leftovers
  // in both.
  for (H3OverQuic* side : {p.client, p.server}) {
    EXPECT_EQ(side->session().sends.size(), 0u);
    EXPECT_EQ(side->session().streams.size(), 0u);
  }
}

// A reset without a code reaches the peer as H3_REQUEST_CANCELLED; one with
// a code carries that code.
TEST(H3OverQuic, CancelIsAResetWithRequestCancelled) {
  struct Case {
    const char* name;
    bool with_code;
    uint64_t code;
    uint64_t want;
  } cases[] = {
      {"cancel", false, 0, h3_error::kRequestCancelled},
      {"reset with a code", true, 0x42, 0x42},
  };
  const Pairs head = {{"host", "example"}};
  const std::vector<Field> head_fields = fields_of(head);
  for (const Case& c : cases) {
    H3QuicPair p;
    std::vector<uint64_t> codes;
    p.on_event = [&](H3OverQuic& side, const EngineEvent& ev) {
      if (&side == p.server && ev.kind == h3_kind::RstStream) codes.push_back(ev.rst_stream.error_code);
    };
    p.start();
    ASSERT_TRUE(p.run_without_timers([&] { return p.handshake_done(); })) << c.name;
    uint64_t id = 0;
    ASSERT_TRUE(ok(p.client->send_request(ByteSlice("POST"), ByteSlice("/"), list_of(head_fields), &id).refused));
    // The code column is ignored for the cancel row, because cancel_stream takes only the stream
    // ID.
    H3CommandResult r = c.with_code ? p.client->reset_stream(id, c.code) : p.client->cancel_stream(id);
    ASSERT_TRUE(ok(r.refused)) << c.name;
    // The result is not checked here: if no reset arrives, codes stays empty and the comparison
    // below fails with the case's name. Comparing the whole vector also rules out a second event.
    p.run_without_timers([&] { return !codes.empty(); });
    EXPECT_EQ(codes, std::vector<uint64_t>{c.want}) << c.name;
  }
}

// What the connection reports as the exchange goes on: nothing from the peer
// before the handshake, then its SETTINGS, its GOAWAY id and its close.
TEST(H3OverQuic, QueriesFollowThePeer) {
  H3QuicPair p;
  p.start();
  // 7 is a marker: a goaway_received that returns false must leave it alone, which is checked
  // before the handshake runs.
  uint64_t id = 7;
  H3PeerSettings settings;
  EXPECT_EQ(p.client->request_key_update(), EngineError::LocalProtocol);
  EXPECT_STREQ(p.client->key_update_refusal(), quic::kKeyUpdateNotReadyText);
  EXPECT_FALSE(p.client->goaway_received(&id));
  EXPECT_FALSE(p.client->peer_settings(&settings));
  EXPECT_EQ(p.client->peer_close(), nullptr);
  EXPECT_FALSE(p.client->closed());
  EXPECT_EQ(id, 7u);

  ASSERT_TRUE(p.run_without_timers([&] { return p.handshake_done(); }));
  ASSERT_TRUE(ok(p.server->initiate().refused));
  // A server's GOAWAY names a client-initiated bidirectional stream, so the ID has to be a
  // multiple of 4.
  ASSERT_TRUE(ok(p.server->shutdown(4).refused));
  // SETTINGS comes first on the control stream, so once the GOAWAY is known peer_settings must
  // succeed as well.
  p.run_without_timers([&] { return p.client->goaway_received(&id); });
  EXPECT_TRUE(p.client->goaway_received(&id));
  EXPECT_EQ(id, 4u);
  EXPECT_TRUE(p.client->peer_settings(&settings));
  EXPECT_TRUE(p.server->endpoint_ready());

  ASSERT_EQ(p.server->close(true, 0x100, ByteSlice("bye")), EngineError::Ok);
  // One round is enough: it carries the client's batch first and then the server's, which holds
  // the close.
  p.exchange();
  const quic::CloseInfo* info = p.client->peer_close();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->error_code, 0x100u);
  EXPECT_TRUE(info->is_application);
  EXPECT_TRUE(info->reason.slice().equals(ByteSlice("bye")));
  EXPECT_FALSE(p.client->idle_timed_out());
}

// A ticket is issued at the time of the latest datagram or timer call the
// connection saw, whichever came last.
TEST(H3OverQuic, TicketsAreIssuedAtTheLatestCallersTime) {
  H3QuicPair p;
  p.start();
  ASSERT_TRUE(p.run_without_timers([&] { return p.handshake_done(); }));
  // Issues a ticket and finds it again in the pair's store by its bytes, so each call needs bytes
  // of its own. A ticket that was not stored fails the test and yields 0.
  auto issue_time = [&](const char* bytes) -> uint64_t {
    quic::SessionTicketFields f;
    f.ticket = ByteSlice(bytes);
    f.lifetime = 3600;
    EXPECT_TRUE(ok(p.server->issue_session_ticket(f).error));
    for (size_t i = 0; i < p.quic.store.count(); ++i)
      if (p.quic.store.entry(i).ticket_bytes().equals(ByteSlice(bytes))) return p.quic.store.entry(i).issue_time_ms;
    ADD_FAILURE() << bytes << " not stored";
    return 0;
  };
  // The clock counts microseconds and tickets record milliseconds: a timer call at 3,500,000 is an
  // issue time of 3500. p.now itself stays behind, so only the timer call can supply the later
  // time.
  const uint64_t timer_at = p.now + 2'500'000;
  ASSERT_EQ(p.server->handle_timeout(timer_at), EngineError::Ok);
  EXPECT_EQ(issue_time("after a timer"), timer_at / 1000);

  p.now = timer_at + 1'700'000;
  // Gives the client something to send, since the test needs a datagram to deliver at the new
  // time.
  ASSERT_TRUE(ok(p.client->initiate().refused));
  std::vector<quic::testing::Bytes> batch = H3QuicPair::take(p.client);
  ASSERT_FALSE(batch.empty());
  // Delivered directly because exchange() moves the clock 5 ms after each direction, and p.now
  // would no longer be the time the server saw.
  EXPECT_EQ(p.deliver(true, batch[0]), EngineError::Ok);
  EXPECT_EQ(issue_time("after a datagram"), p.now / 1000);
}

// A server's configuration built from the pair's credentials, as a server
// H3Connection keeps it until its first datagram.
struct PairServerConfig {
  tls::ServerConfig* config = nullptr;
  // ASSERT macros cannot be used in a constructor, so a failed creation is only recorded here and
  // the caller must check config for null.
  explicit PairServerConfig(const quic::testing::ConnectionPair& q) {
    ByteSlice leaf = quic::testing::slice(q.leaf);
    tls::ResumptionOptions none;
    tls::ServerConfigInput in;
    in.signing_key = &q.key;
    in.certificates = &leaf;
    in.certificate_count = 1;
    in.transport_params = quic::testing::slice(q.server_tp);
    in.alpn = ByteSlice("h3");
    in.resumption = &none;
    in.random = q.server_config.random;
    in.ephemeral_seed = q.server_config.ephemeral_seed;
    EXPECT_EQ(tls::create_server_config(in, &config), tls::ServerConfigError::Ok);
  }
  ~PairServerConfig() { tls::destroy_server_config(config); }
};

// Only a long-header Initial opens a server connection; the connection it
// opens takes the endpoint's connection ID and address validation, and then
// answers that same datagram.
TEST(H3OverQuic, FirstDatagramOpensTheServerConnection) {
  H3QuicPair p;
  p.start();
  std::vector<quic::testing::Bytes> flight = H3QuicPair::take(p.client);
  ASSERT_FALSE(flight.empty());
  const quic::testing::Bytes& initial = flight[0];
  // Three bytes keep the long-header first byte but end inside the four-byte version field that
  // follows it.
  const quic::testing::Bytes truncated(initial.begin(), initial.begin() + 3);
  quic::testing::Bytes short_header = initial;
  // Clears the top bit, which marks a long header, and leaves the next bit set as a short header
  // has it.
  short_header[0] = 0x40;
  PairServerConfig config(p.quic);
  ASSERT_NE(config.config, nullptr);

  struct Case {
    const char* name;
    quic::testing::Bytes datagram;
    FirstDatagram want;
  } cases[] = {
      {"empty", {}, FirstDatagram::NotInitial},
      {"short header", short_header, FirstDatagram::NotInitial},
      {"long header cut short", truncated, FirstDatagram::Malformed},
  };
  H3ServerStart start;
  start.server_cid = quic::testing::slice(p.quic.server_cid);
  start.address_validated = true;
  for (const Case& c : cases) {
    H3OverQuic* server = nullptr;
    H3Accept r = H3OverQuic::accept_first_datagram(quic::testing::slice(c.datagram), *config.config, start, p.now,
                                                   &server);
    EXPECT_EQ(r.kind, c.want) << c.name;
    EXPECT_EQ(server, nullptr) << c.name;
  }

  // Writing into p.server hands the connection to the pair, which destroys it and whose deliver()
  // will not open a second one.
  H3Accept r = H3OverQuic::accept_first_datagram(quic::testing::slice(initial), *config.config, start, p.now,
                                                 &p.server);
  ASSERT_EQ(r.kind, FirstDatagram::Initial);
  ASSERT_EQ(r.error, EngineError::Ok);
  ASSERT_NE(p.server, nullptr);
  LocalCidCursor cursor;
  // Starts at 1 so that reading 0 afterwards proves the call wrote it.
  uint64_t sequence = 1;
  ByteSlice cid;
  ASSERT_TRUE(p.server->next_local_connection_id(cursor, &sequence, &cid));
  EXPECT_EQ(sequence, 0u);
  EXPECT_TRUE(cid.equals(quic::testing::slice(p.quic.server_cid)));
  EXPECT_TRUE(p.server->quic().address_validated);
  ByteSlice address = quic::testing::slice(p.quic.client_address);
  // Accepting only opened the connection; the same datagram still has to be received for its
  // contents to be processed.
  EXPECT_EQ(p.server->receive_datagram(quic::testing::slice(initial), p.now, &address), EngineError::Ok);
  quic::DatagramCursor answers;
  H3OutboundDatagram answer;
  // The queue is read but not cleared, so the answer is still there for the run below to carry to
  // the client.
  EXPECT_TRUE(p.server->next_datagram(answers, &answer)) << "the Initial is answered";
  // take() already removed these from the client's queue. They must be delivered by hand, as no
  // timer will fire to have them sent again.
  for (size_t i = 1; i < flight.size(); ++i)
    EXPECT_EQ(p.server->receive_datagram(quic::testing::slice(flight[i]), p.now, &address), EngineError::Ok);
  EXPECT_TRUE(p.run_without_timers([&] { return p.handshake_done(); }));
}

}  // namespace
}  // namespace vask::http3::test
