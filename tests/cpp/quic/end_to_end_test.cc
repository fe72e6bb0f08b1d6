// A client and a server connection talking to each other through the whole
// stack: handshake, streams, acknowledgements, loss recovery, key update,
// idle timeout, close and resumption with 0-RTT.
#include <gtest/gtest.h>

#include "connection_pair.h"
#include "quic/loss_repair.h"
#include "quic/paths.h"
#include "quic/send_stream.h"
#include "quic/wyhash.h"
#include "tls/psk_selection.h"

namespace vask::quic {
namespace {

using testing::Bytes;
using testing::ConnectionPair;
using testing::pattern;

TEST(EndToEnd, HandshakeThenStreamsBothWays) {
  ConnectionPair p;
  p.start();
  ASSERT_NE(p.client, nullptr);
  ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
  ASSERT_FALSE(p.first_client_datagrams.empty());
  // The 1200 bytes are the least size RFC 9000 allows for a client datagram that carries an
  // Initial packet.
  EXPECT_EQ(p.first_client_datagrams[0].size(), 1200u) << "a client pads its Initial";
  // Both discarded the Initial and Handshake spaces once confirmed.
  for (QuicConnection* c : {p.client, p.server})
    for (size_t s : {kInitialSpace, kHandshakeSpace}) {
      // Each direction has its own keys, so both are checked: discarding only the write keys would
      // still leave the endpoint able to open old packets.
      EXPECT_FALSE(c->spaces[s].write_keys.ready);
      EXPECT_FALSE(c->spaces[s].read_keys.ready);
    }
  // A client addresses its first Initial to a connection ID it made up itself. Equality with
  // server_cid shows that it switched to the ID the server chose.
  EXPECT_EQ(p.client->destination_cid.slice().equals(testing::slice(p.server_cid)), true);

  // The preset 99 differs from the expected result, so the check for 0 passes only if the call
  // wrote the ID. 0 is the first client-initiated bidirectional stream.
  uint64_t id = 99;
  ASSERT_EQ(quic_open_stream(*p.client, true, &id), EngineError::Ok);
  EXPECT_EQ(id, 0u);
  const Bytes request = pattern(700, 1);
  ASSERT_EQ(quic_stream_write(*p.client, id, testing::slice(request), true), EngineError::Ok);
  Bytes got;
  bool fin = false;
  // The predicate does the reading: each poll drains what has arrived and appends it, so the data
  // must live outside the lambda and gather over many polls.
  ASSERT_TRUE(p.run_until([&] {
    Bytes b = ConnectionPair::read_all(p.server, id, &fin);
    got.insert(got.end(), b.begin(), b.end());
    return fin;
  }));
  EXPECT_EQ(got, request);

  // 9000 bytes do not fit one datagram, so the answer also exercises splitting on the server and
  // reassembly on the client.
  const Bytes response = pattern(9000, 3);
  ASSERT_EQ(quic_stream_write(*p.server, id, testing::slice(response), true), EngineError::Ok);
  // The buffer is shared with the first direction; request bytes left in it would spoil the
  // comparison below.
  got.clear();
  fin = false;
  ASSERT_TRUE(p.run_until([&] {
    Bytes b = ConnectionPair::read_all(p.client, id, &fin);
    got.insert(got.end(), b.begin(), b.end());
    return fin;
  }));
  EXPECT_EQ(got, response);
  // Everything acknowledged: nothing left in flight on either side.
  ASSERT_TRUE(p.run_until([&] { return p.client->cc.bytes_in_flight == 0 && p.server->cc.bytes_in_flight == 0; },
                          5000000));
  EXPECT_EQ(p.server->streams->send.find(id), nullptr) << "a finished, acknowledged send half is released";
}

// A sender held by flow control reports each limit once: the report's
// acknowledgement must not draw the same report again, or two endpoints
// that flush after every receive would trade packets forever.
TEST(EndToEnd, BlockedSenderReportsEachLimitOnce) {
  // Each row picks which of the two limits stops the sender, by the number of streams that are
  // filled at once.
  struct Case {
    const char* name;
    size_t streams;  // each written with one stream window (256 KiB) and more
  };
  const Case cases[] = {{"STREAM_DATA_BLOCKED", 1}, {"DATA_BLOCKED", 5}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnectionPair p;
    p.start();
    ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
    // A body is 262144 + 1000 = 263144 bytes, 1000 past one stream window. One stream stops at its
    // own window; five together want 5 * 262144 = 1310720 bytes of connection credit, which brings
    // the connection limit into play.
    const Bytes body = pattern((1 << 18) + 1000, 5);
    for (size_t i = 0; i < tc.streams; ++i) {
      uint64_t id = 0;
      ASSERT_EQ(quic_open_stream(*p.client, true, &id), EngineError::Ok);
      // The streams stay open and the test never reads them at the server, so no reading there
      // frees credit and the client remains blocked.
      ASSERT_EQ(quic_stream_write(*p.client, id, testing::slice(body), false), EngineError::Ok);
    }
    int rounds = 0;
    // A round flushes both ends and then swaps datagrams. An exchange that moves nothing means
    // both sides are quiet. Timers are left out, so traffic that keeps going can only be answers
    // to answers.
    for (; rounds < 100; ++rounds) {
      p.flush_both();
      if (p.exchange() == 0) break;
    }
    // The count reaches 100 only when the break above was never taken; a quiet pair leaves the
    // loop with a smaller value.
    EXPECT_LT(rounds, 100) << "the blocked sender never went quiet";
  }
}

struct ImpairedCase {
  const char* name;
  // The first member decides from a datagram's index, counted from 0, whether it is dropped; the
  // two flags after it turn on reversal and duplication.
  testing::Impairment impairment;
};

TEST(EndToEnd, RecoversFromLossReorderingAndDuplication) {
  // Traced through the drop rules: n % 3 == 2 loses datagrams 2, 5 and 8, n < 5 loses 0 to 4, and
  // n % 4 == 1 loses 1, 5 and 9. Losing 0 to 4 hits the start of the handshake, so its recovery is
  // tested as well as that of stream data.
  const ImpairedCase cases[] = {
      {"every third datagram lost", {[](size_t n) { return n % 3 == 2; }, false, false, nullptr}},
      {"first five datagrams lost", {[](size_t n) { return n < 5; }, false, false, nullptr}},
      {"batches reversed", {nullptr, true, false, nullptr}},
      {"every datagram twice", {nullptr, false, true, nullptr}},
      {"reversed, duplicated and every fourth lost", {[](size_t n) { return n % 4 == 1; }, true, true, nullptr}},
  };
  for (const ImpairedCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnectionPair p;
    // This has to be set before start() so that the handshake is impaired too, not just the
    // streams after it.
    p.impairment = tc.impairment;
    p.start();
    ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
    uint64_t id;
    ASSERT_EQ(quic_open_stream(*p.client, true, &id), EngineError::Ok);
    // Both bodies span many datagrams, so the periodic drop rules strike in the middle of a
    // transfer. The lengths differ, so a mix-up of the two directions cannot pass.
    const Bytes up = pattern(20000, 5), down = pattern(30000, 9);
    ASSERT_EQ(quic_stream_write(*p.client, id, testing::slice(up), true), EngineError::Ok);
    Bytes at_server, at_client;
    bool server_fin = false, client_fin = false, answered = false;
    ASSERT_TRUE(p.run_until([&] {
      Bytes b = ConnectionPair::read_all(p.server, id, &server_fin);
      at_server.insert(at_server.end(), b.begin(), b.end());
      // The predicate runs again and again while the answer is on its way, and server_fin can stay
      // true. The flag makes sure the answer is written once; a second write would come after the
      // FIN.
      if (server_fin && !answered) {
        answered = true;
        // EXPECT is needed here because the ASSERT macros return without a value, which does not
        // compile in a lambda that returns bool.
        EXPECT_EQ(quic_stream_write(*p.server, id, testing::slice(down), true), EngineError::Ok);
      }
      b = ConnectionPair::read_all(p.client, id, &client_fin);
      at_client.insert(at_client.end(), b.begin(), b.end());
      return client_fin;
    }));
    // An exact match rules out gaps, swapped ranges and bytes delivered twice, which the reversed
    // and duplicated cases would otherwise produce.
    EXPECT_EQ(at_server, up);
    EXPECT_EQ(at_client, down);
  }
}

// Sends `text` on a new unidirectional stream of `from` and runs until `to`
// has all of it.
std::string carry(ConnectionPair& p, QuicConnection* from, QuicConnection* to, const char* text) {
  uint64_t id;
  EXPECT_EQ(quic_open_stream(*from, false, &id), EngineError::Ok);
  EXPECT_EQ(quic_stream_write(*from, id, ByteSlice(text), true), EngineError::Ok);
  Bytes got;
  bool fin = false;
  EXPECT_TRUE(p.run_until([&] {
    Bytes b = ConnectionPair::read_all(to, id, &fin);
    got.insert(got.end(), b.begin(), b.end());
    return fin;
  }));
  return std::string(got.begin(), got.end());
}

TEST(EndToEnd, KeyUpdateKeepsTheConnectionGoing) {
  // Either role may start an update, so the whole sequence runs once with each as the updater.
  for (bool client_starts : {true, false}) {
    SCOPED_TRACE(client_starts ? "client updates" : "server updates");
    ConnectionPair p;
    p.start();
    ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
    QuicConnection* updater = client_starts ? p.client : p.server;
    QuicConnection* peer = client_starts ? p.server : p.client;
    ASSERT_EQ(carry(p, updater, peer, "before"), "before");
    // An update is allowed only after a packet of the current phase was acknowledged. Carrying
    // "before" sends such a packet, and an empty flight shows that its acknowledgement came back.
    ASSERT_TRUE(p.run_until([&] { return updater->cc.bytes_in_flight == 0; }));
    ASSERT_EQ(quic_request_key_update(*updater), EngineError::Ok);
    EXPECT_EQ(updater->spaces[kApplicationSpace].send_key_phase, 1);
    EXPECT_EQ(quic_request_key_update(*updater), EngineError::LocalProtocol)
        << "no second update before a packet of the new phase is acknowledged";
    EXPECT_EQ(carry(p, updater, peer, "after update"), "after update");
    // This is a reference into the peer, not a copy, so the checks further down see its state
    // after the second update as well.
    const PacketSpace& ps = peer->spaces[kApplicationSpace];
    EXPECT_EQ(ps.receive_key_phase, 1) << "the peer followed the new phase";
    // The replaced keys are kept for packets that the network delivers late; the next test
    // delivers such a packet.
    EXPECT_TRUE(ps.previous_read_keys_present);
    EXPECT_EQ(ps.send_key_phase, 1) << "and updated its own send keys (RFC 9001 6.2)";
    EXPECT_EQ(carry(p, peer, updater, "reply"), "reply");
    EXPECT_EQ(updater->spaces[kApplicationSpace].receive_key_phase, 1);
    EXPECT_EQ(updater->spaces[kApplicationSpace].send_key_phase, 1) << "the answer does not start another update";
    // Once the new phase was acknowledged, and the peer had three probe
    // periods to make its next keys, a second update may start.
    ASSERT_TRUE(p.run_until([&] { return updater->cc.bytes_in_flight == 0; }));
    EXPECT_EQ(quic_request_key_update(*updater), EngineError::LocalProtocol) << "acknowledged just now";
    // The wait is computed from the updater's own round-trip estimate, so the test does not depend
    // on a fixed delay.
    p.now += 3 * recovery::probe_period(updater->rtt, space_max_ack_delay_us(*updater, kApplicationSpace));
    // quic_request_key_update takes no time argument, and moving p.now changes nothing inside the
    // connection. This call is what hands it the later time; without it the request below would
    // still be judged by the old one.
    ASSERT_EQ(quic_handle_timeout(*updater, p.now), EngineError::Ok);
    ASSERT_EQ(quic_request_key_update(*updater), EngineError::Ok);
    EXPECT_EQ(carry(p, updater, peer, "second"), "second");
    EXPECT_EQ(carry(p, peer, updater, "second reply"), "second reply");
    // The key phase is a single bit, so the second update takes it from 1 back to 0.
    EXPECT_EQ(ps.send_key_phase, 0);
  }
}

TEST(EndToEnd, PacketsOfTheOldKeyPhaseStillOpenAfterAnUpdate) {
  ConnectionPair p;
  p.start();
  ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
  ASSERT_TRUE(p.run_until([&] { return p.client->cc.bytes_in_flight == 0; }));
  // Empties the client's queue so that the batches taken below hold nothing but the one packet
  // each that the test means to reorder.
  ConnectionPair::take(p.client);
  uint64_t early, late;
  ASSERT_EQ(quic_open_stream(*p.client, false, &early), EngineError::Ok);
  ASSERT_EQ(quic_stream_write(*p.client, early, ByteSlice("old phase"), true), EngineError::Ok);
  // The data must be turned into a packet before the key update is requested. A write alone only
  // queues it, and it would then leave under the new keys.
  ASSERT_EQ(send_pending_frames(*p.client), EngineError::Ok);
  std::vector<Bytes> before = ConnectionPair::take(p.client);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(quic_request_key_update(*p.client), EngineError::Ok);
  ASSERT_EQ(quic_open_stream(*p.client, false, &late), EngineError::Ok);
  ASSERT_EQ(quic_stream_write(*p.client, late, ByteSlice("new phase"), true), EngineError::Ok);
  ASSERT_EQ(send_pending_frames(*p.client), EngineError::Ok);
  std::vector<Bytes> after = ConnectionPair::take(p.client);
  ASSERT_EQ(after.size(), 1u);
  // The new phase arrives first and switches the server's keys; the
  // reordered old-phase packet opens with the previous keys.
  ASSERT_EQ(p.deliver_to_server(after[0]), EngineError::Ok);
  EXPECT_EQ(p.server->spaces[kApplicationSpace].receive_key_phase, 1);
  // A success code alone would not prove that the late packet was opened, so the contents of both
  // streams are compared below.
  ASSERT_EQ(p.deliver_to_server(before[0]), EngineError::Ok);
  EXPECT_EQ(std::string(quic_stream_readable(*p.server, late).bytes.view()), "new phase");
  EXPECT_EQ(std::string(quic_stream_readable(*p.server, early).bytes.view()), "old phase");
}

TEST(EndToEnd, RetryRedirectsTheClient) {
  struct Case {
    const char* name;
    bool corrupt_tag;
    bool empty_token;
    bool accepted;
  };
  const Case cases[] = {
      {"valid Retry", false, false, true},
      {"failed integrity tag", true, false, false},
      {"empty token", false, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnectionPair p;
    p.start();
    // Removes the first ClientHello from the queue, so no server sees it and the Retry is the
    // first answer the client gets.
    std::vector<Bytes> first = ConnectionPair::take(p.client);
    ASSERT_EQ(first.size(), 1u);
    const Bytes retry_scid = testing::hex("7272727272727272");
    const Bytes token = tc.empty_token ? Bytes() : Bytes{'t', 'o', 'k'};
    ByteBuffer retry;
    ASSERT_EQ(write_retry(retry, testing::slice(p.client_cid), testing::slice(retry_scid), testing::slice(token),
                          testing::slice(p.client_cid)),
              EngineError::Ok);
    Bytes r = testing::bytes(retry.slice());
    // The integrity tag is the last field of a Retry, so flipping one bit of the last byte damages
    // the tag and leaves the header and token intact.
    if (tc.corrupt_tag) r.back() ^= 1;
    // Delivery reports Ok in all three cases: an unusable Retry is dropped without a connection
    // error, because anyone on the network could have sent it. Whether it was accepted shows only
    // in retry_received and in what the client sends next.
    ASSERT_EQ(p.deliver_to_client(r), EngineError::Ok);
    EXPECT_EQ(p.client->retry_received, tc.accepted);
    std::vector<Bytes> again = ConnectionPair::take(p.client);
    if (!tc.accepted) {
      EXPECT_TRUE(again.empty());
      continue;
    }
    ASSERT_EQ(again.size(), 1u) << "the ClientHello is sent again";
    EXPECT_EQ(again[0].size(), 1200u);
    DatagramHeaderInfo h;
    ASSERT_EQ(parse_datagram_header(testing::slice(again[0]), &h), EngineError::Ok);
    // The repeated Initial must go to the connection ID the Retry named and carry its token
    // unchanged; that is how a server recognises the client again.
    EXPECT_EQ(testing::bytes(h.dcid), retry_scid);
    EXPECT_EQ(testing::bytes(h.token), token);
    // A server built after the Retry completes the handshake with it.
    ASSERT_EQ(create_server_connection_after_retry(testing::slice(p.client_cid), testing::slice(retry_scid),
                                                   p.server_config, &p.server),
              EngineError::Ok);
    // This datagram was already taken out of the client's queue, so run_until would not find it
    // there and the test has to hand it over itself.
    ASSERT_EQ(quic_receive_datagram(*p.server, testing::slice(again[0]), p.now, testing::slice(p.client_address),
                                    true),
              EngineError::Ok);
    ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
  }
}

TEST(EndToEnd, ResetAndStopSendingReachThePeer) {
  ConnectionPair p;
  p.start();
  ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
  uint64_t a, b;
  ASSERT_EQ(quic_open_stream(*p.client, true, &a), EngineError::Ok);
  ASSERT_EQ(quic_open_stream(*p.client, true, &b), EngineError::Ok);
  // Both streams are left without a FIN, so their send halves are still open when the reset and
  // the stop request arrive.
  ASSERT_EQ(quic_stream_write(*p.client, a, ByteSlice("partial"), false), EngineError::Ok);
  ASSERT_EQ(quic_stream_write(*p.client, b, ByteSlice("more"), false), EngineError::Ok);
  // Waits for the four bytes of "more", so the server knows stream b before it asks the client to
  // stop sending on it.
  ASSERT_TRUE(p.run_until([&] { return quic_stream_readable(*p.server, b).bytes.len == 4; }));
  // The client abandons a; the server asks the client to stop sending on b.
  ASSERT_EQ(quic_stream_reset(*p.client, a, 0x10c), EngineError::Ok);
  ASSERT_EQ(quic_stream_stop_sending(*p.server, b, 0x7), EngineError::Ok);
  ASSERT_TRUE(p.run_until([&] {
    return quic_stream_readable(*p.server, a).reset && quic_stream_readable(*p.server, b).reset;
  }));
  StreamReadable ra = quic_stream_readable(*p.server, a), rb = quic_stream_readable(*p.server, b);
  // The two codes travel different ways: 0x10c is chosen by the client, while 0x7 starts at the
  // server and comes back in the client's reset. Different values show that neither stream took
  // the other's code.
  EXPECT_EQ(ra.reset_code, 0x10cu);
  EXPECT_EQ(rb.reset_code, 0x7u) << "STOP_SENDING answered with RESET_STREAM carrying its code";
  // Once the resets are acknowledged the client's send halves are released.
  ASSERT_TRUE(p.run_until([&] { return p.client->streams->send.size() == 0; }, 5000000));
}

TEST(EndToEnd, WritesAfterEverythingWasAcknowledgedContinueTheStream) {
  ConnectionPair p;
  p.start();
  ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
  uint64_t id;
  ASSERT_EQ(quic_open_stream(*p.client, true, &id), EngineError::Ok);
  ASSERT_EQ(quic_stream_write(*p.client, id, ByteSlice("abc"), false), EngineError::Ok);
  // With everything acknowledged the send half holds no outstanding data. The next write must
  // still continue at offset 3; starting again at 0 would not give "abcdef".
  ASSERT_TRUE(p.run_until([&] { return p.client->cc.bytes_in_flight == 0 && p.server->cc.bytes_in_flight == 0; }));
  ASSERT_NE(p.client->streams->send.find(id), nullptr) << "no FIN yet: the send half stays";
  ASSERT_EQ(quic_stream_write(*p.client, id, ByteSlice("def"), true), EngineError::Ok);
  ASSERT_TRUE(p.run_until([&] { return quic_stream_readable(*p.server, id).fin; }));
  EXPECT_EQ(std::string(quic_stream_readable(*p.server, id).bytes.view()), "abcdef");
}

TEST(EndToEnd, IdleTimeoutClosesSilently) {
  ConnectionPair p;
  p.server_tp = testing::transport_params(10000);  // the smaller value wins
  // The config refers to the parameters through a slice, so it has to be renewed after server_tp
  // is assigned and before start() uses it.
  p.server_config.local_transport_params = testing::slice(p.server_tp);
  p.start();
  ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
  // With nothing in flight there is no packet to probe for, which leaves the idle deadline as the
  // next timeout.
  ASSERT_TRUE(p.run_until([&] { return p.client->cc.bytes_in_flight == 0 && p.server->cc.bytes_in_flight == 0; }));
  Timeout t = quic_next_timeout(*p.client);
  ASSERT_TRUE(t.present);
  EXPECT_EQ(t.time, p.client->idle.deadline.value);
  // The parameter is in milliseconds and the clock in microseconds: 10000 ms is 10000000 us. The
  // deadline may be nearer than that, since it counts from earlier activity.
  EXPECT_LE(t.time, p.now + 10000000);
  // Checks both sides of the boundary: one microsecond early changes nothing, and the exact
  // deadline closes.
  EXPECT_EQ(quic_handle_timeout(*p.client, t.time - 1), EngineError::Ok);
  EXPECT_FALSE(p.client->closed);
  EXPECT_EQ(quic_handle_timeout(*p.client, t.time), EngineError::Ok);
  EXPECT_TRUE(p.client->closed);
  EXPECT_TRUE(p.client->idle.timed_out);
  EXPECT_EQ(quic_datagram_count(*p.client), 0u) << "the idle close sends nothing";
  EXPECT_FALSE(quic_next_timeout(*p.client).present);
  EXPECT_EQ(quic_handle_timeout(*p.client, t.time + 1), EngineError::Ok) << "a stale timer does nothing";
  EXPECT_EQ(quic_datagram_count(*p.client), 0u);
}

TEST(EndToEnd, ConnectionCloseReachesThePeer) {
  struct Case {
    const char* name;
    bool after_handshake;
    bool is_application;
    uint64_t expected_code;
    bool expected_application;
    size_t expected_datagrams;  // one per space with keys
    const char* expected_reason;
  };
  // In the last row the client holds Initial and Handshake keys, hence two datagrams. RFC 9000
  // 10.2.3 forbids application details in those packets, so 0x10c and "bye" are replaced by the
  // transport code 0x0c and an empty reason.
  const Case cases[] = {
      {"application close with 1-RTT keys", true, true, 0x10c, true, 1, "bye"},
      {"transport close with 1-RTT keys", true, false, 0x10c, false, 1, "bye"},
      {"application close during the handshake becomes 0x0c without its reason", false, true, 0x0c, false, 2, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnectionPair p;
    p.start();
    if (tc.after_handshake) {
      ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
    } else {
      // The client gets the ServerHello but not the rest of the flight: it
      // has Handshake keys and no 1-RTT keys.
      for (const Bytes& d : ConnectionPair::take(p.client)) ASSERT_EQ(p.deliver_to_server(d), EngineError::Ok);
      std::vector<Bytes> flight = ConnectionPair::take(p.server);
      // At least two datagrams are needed, so that handing over just the first really holds part
      // of the flight back.
      ASSERT_GE(flight.size(), 2u);
      ASSERT_EQ(p.deliver_to_client(flight[0]), EngineError::Ok);
      ASSERT_TRUE(p.client->spaces[kHandshakeSpace].write_keys.ready);
      ASSERT_FALSE(p.client->spaces[kApplicationSpace].write_keys.ready);
    }
    QuicConnection* closer = p.client;
    QuicConnection* peer = p.server;
    ConnectionPair::take(closer);  // whatever was still owed before the close
    ASSERT_EQ(quic_close(*closer, tc.is_application, 0x10c, ByteSlice("bye")), EngineError::Ok);
    EXPECT_TRUE(closer->closed);
    // The second call passes another code, 1. The datagram count and the code checked below show
    // that it neither sent anything nor replaced the first close.
    EXPECT_EQ(quic_close(*closer, tc.is_application, 1, ByteSlice()), EngineError::Ok) << "a second close is a no-op";
    std::vector<Bytes> out = ConnectionPair::take(closer);
    ASSERT_EQ(out.size(), tc.expected_datagrams);
    for (const Bytes& d : out)
      EXPECT_EQ(quic_receive_datagram(*peer, testing::slice(d), p.now, ByteSlice("x"), true), EngineError::Ok);
    ASSERT_TRUE(peer->close_info.present);
    EXPECT_EQ(peer->close_info.error_code, tc.expected_code);
    EXPECT_EQ(peer->close_info.is_application, tc.expected_application);
    EXPECT_TRUE(peer->close_info.reason.slice().equals(ByteSlice(tc.expected_reason)));
    EXPECT_TRUE(peer->closed);
    EXPECT_EQ(peer->close_state, CloseState::Draining);
    // Replays a datagram the peer has already handled, as a late copy would arrive, after it began
    // to drain.
    EXPECT_EQ(quic_receive_datagram(*peer, testing::slice(out[0]), p.now, ByteSlice("x"), true), EngineError::Ok)
        << "a draining connection drops late datagrams";
    EXPECT_EQ(quic_datagram_count(*peer), 0u) << "and sends nothing";
  }
}

TEST(EndToEnd, SessionTicketResumesWithEarlyData) {
  ConnectionPair first;
  first.start();
  ASSERT_TRUE(first.run_until([&] { return first.handshake_done(); }));
  SessionTicketFields f;
  f.ticket = ByteSlice("ticket-1");
  f.lifetime = 600;
  f.age_add = 0x01020304;
  // The explicit length makes the nonce exactly one byte.
  f.nonce = ByteSlice("\x07", 1);
  f.max_early_data_size = 0xffffffff;
  f.max_early_data_size_present = true;
  IssuedTicket issued = issue_session_ticket(*first.server, f);
  ASSERT_EQ(issued.error, EngineError::Ok);
  ASSERT_TRUE(issued.psk_present);
  EXPECT_EQ(issue_session_ticket(*first.client, f).error, EngineError::LocalProtocol) << "clients issue no tickets";
  ASSERT_TRUE(first.run_until([&] { return first.client->received_tickets.count() == 1; }));
  const tls::ReceivedTicket& t = first.client->received_tickets[0];
  // The secret itself is not sent: each end derives it from its own handshake state and the nonce,
  // so equal values show that both agree.
  EXPECT_EQ(Bytes(t.psk, t.psk + 32), Bytes(issued.psk, issued.psk + 32));

  // A second connection of the same client and server resumes 2 s later.
  ConnectionPair second;
  // The new server shares no memory with the first one, so the ticket is entered into its store by
  // hand. The issue time is in milliseconds, hence the division of the microsecond clock by 1000;
  // the secret is copied in afterwards.
  second.store.record(tls::TicketRecord{ByteSlice("ticket-1"), first.now / 1000, 600, 0x01020304, 0xffffffff, true,
                                        {}});
  std::memcpy(second.store.entries()[0].psk, issued.psk, 32);
  tls::ticket_issuer(second.server_config, second.store.entries()[0].issuer);
  second.now = first.now + 2000000;
  tls::ResumptionOptions& r = second.client_config.tls.resumption;
  r.identity = ByteSlice("ticket-1");
  // The age on the wire is the real age in milliseconds plus the ticket's age_add. 2000 matches
  // the 2000000 us by which the clock was moved above; another value would make the ticket look
  // older or newer than it is.
  r.obfuscated_ticket_age = 2000 + 0x01020304;
  std::memcpy(r.psk, issued.psk, 32);
  r.early_data = true;
  r.present = true;
  // Before the server answers, the client has no limits for streams or data. The parameters
  // remembered from the earlier connection supply them and let the stream below open at once.
  second.client_config.remembered_transport_params = testing::slice(second.server_tp);
  second.client_config.remembered_transport_params_present = true;
  second.start();
  ASSERT_NE(second.client, nullptr);
  ASSERT_TRUE(second.client->spaces[kApplicationSpace].zero_rtt_write_keys.ready);
  uint64_t id;
  ASSERT_EQ(quic_open_stream(*second.client, true, &id), EngineError::Ok);
  ASSERT_EQ(quic_stream_write(*second.client, id, ByteSlice("early request"), true), EngineError::Ok);
  ASSERT_EQ(send_pending_frames(*second.client), EngineError::Ok);
  std::vector<Bytes> out = ConnectionPair::take(second.client);
  ASSERT_EQ(out.size(), 2u) << "the Initial and one 0-RTT packet";
  // The low four bits are masked out because header protection covers them. What remains is 1101:
  // long header, fixed bit, then type 01.
  EXPECT_EQ(out[1][0] & 0xf0, 0xd0) << "long header of type 0-RTT";
  for (const Bytes& d : out) ASSERT_EQ(second.deliver_to_server(d), EngineError::Ok);
  EXPECT_FALSE(second.server->handshake_confirmed);
  bool fin = false;
  Bytes got = ConnectionPair::read_all(second.server, id, &fin);
  EXPECT_EQ(std::string(got.begin(), got.end()), "early request") << "0-RTT data read before the handshake ends";
  EXPECT_TRUE(fin);
  ASSERT_TRUE(second.run_until([&] { return second.handshake_done(); }));
}

}  // namespace
}  // namespace vask::quic

namespace vask::quic {
namespace {

TEST(EndToEnd, RejectedEarlyDataIsSentAgainInOneRtt) {
  // The client resumes with a ticket the server never issued: the server
  // declines the PSK, drops the 0-RTT packets, and the data they carried
  // must still arrive.
  ConnectionPair p;
  p.offer_early_data_with_unknown_ticket();
  p.start();
  uint64_t id;
  ASSERT_EQ(quic_open_stream(*p.client, true, &id), EngineError::Ok);
  ASSERT_EQ(quic_stream_write(*p.client, id, ByteSlice("early but refused"), true), EngineError::Ok);
  ASSERT_EQ(send_pending_frames(*p.client), EngineError::Ok);
  // The server does not exist until a first datagram reaches it, so the pointer is tested before
  // the stream is looked at.
  ASSERT_TRUE(p.run_until([&] { return p.server && quic_stream_readable(*p.server, id).fin; }));
  EXPECT_EQ(std::string(quic_stream_readable(*p.server, id).bytes.view()), "early but refused");
  EXPECT_TRUE(p.handshake_done());
}

}  // namespace
}  // namespace vask::quic

namespace vask::quic {
namespace {

TEST(EndToEnd, FlowControlViolationClosesWithItsCode) {
  ConnectionPair p;
  p.server_tp = testing::transport_params(30000, 1 << 20, 10);  // 10 bytes per stream
  p.server_config.local_transport_params = testing::slice(p.server_tp);
  p.start();
  ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
  uint64_t id;
  ASSERT_EQ(quic_open_stream(*p.client, true, &id), EngineError::Ok);
  // Left in the queue, these would add to the batch taken below, which must hold a single
  // datagram.
  ConnectionPair::take(p.client);  // acknowledgements still owed
  // A misbehaving client ignores the server's stream limit.
  ASSERT_EQ(p.client->send_credits.put(id, SendCredit{1 << 20, 0}), EngineError::Ok);
  // 50 bytes pass the stream limit of 10 but stay far below the connection limit of 1048576 and
  // fit one packet, so the stream limit alone is broken.
  ASSERT_EQ(quic_stream_write(*p.client, id, testing::slice(Bytes(50, 'z')), false), EngineError::Ok);
  ASSERT_EQ(send_pending_frames(*p.client), EngineError::Ok);
  std::vector<Bytes> out = ConnectionPair::take(p.client);
  ASSERT_EQ(out.size(), 1u);
  // Called directly because the test needs the error itself. Turning that error into a close is a
  // separate step, taken by the caller just below.
  EngineError e = quic_receive_datagram(*p.server, testing::slice(out[0]), p.now, testing::slice(p.client_address),
                                        true);
  EXPECT_EQ(e, EngineError::FlowControlError);
  ASSERT_EQ(quic_close_after_receive_error(*p.server, e), EngineError::Ok);
  EXPECT_TRUE(p.server->closed);
  for (const Bytes& d : ConnectionPair::take(p.server)) ASSERT_EQ(p.deliver_to_client(d), EngineError::Ok);
  ASSERT_TRUE(p.client->close_info.present);
  // 0x3 is FLOW_CONTROL_ERROR in RFC 9000; the reason carries the name of the engine's error.
  EXPECT_EQ(p.client->close_info.error_code, 0x3u);
  EXPECT_FALSE(p.client->close_info.is_application);
  EXPECT_TRUE(p.client->close_info.reason.slice().equals(ByteSlice("FlowControlError")));
  // Errors outside the transport set close nothing.
  ConnectionPair q;
  q.start();
  EXPECT_EQ(quic_close_after_receive_error(*q.client, EngineError::AmplificationLimited), EngineError::Ok);
  EXPECT_FALSE(q.client->closed);
}

}  // namespace
}  // namespace vask::quic

namespace vask::quic {
namespace {

TEST(EndToEnd, ClientMigrationIsValidatedByAPathChallenge) {
  ConnectionPair p;
  p.start();
  ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
  const uint64_t old_key = path_key(testing::slice(p.client_address));
  EXPECT_EQ(p.server->active_path.value, old_key);
  // From here on the client's datagrams reach the server under another address while the
  // connection IDs and keys stay the same, which is what a migration looks like to the server.
  p.client_address = {'n', 'e', 'w'};
  const uint64_t new_key = path_key(testing::slice(p.client_address));
  uint64_t id;
  ASSERT_EQ(quic_open_stream(*p.client, true, &id), EngineError::Ok);
  ASSERT_EQ(quic_stream_write(*p.client, id, ByteSlice("from a new address"), true), EngineError::Ok);
  // The stream data alone is not enough to wait for: it can arrive before the path challenge has
  // been answered.
  ASSERT_TRUE(p.run_until([&] { return p.server->active_path.present && p.server->active_path.value == new_key; }));
  const PathRecord* path = p.server->paths->find(new_key);
  ASSERT_NE(path, nullptr);
  EXPECT_TRUE(path->validated);
  EXPECT_FALSE(p.server->pending_migration.present);
  EXPECT_TRUE(p.server->pending_path_challenges.empty());
  EXPECT_EQ(std::string(quic_stream_readable(*p.server, id).bytes.view()), "from a new address");
}

}  // namespace
}  // namespace vask::quic

namespace vask::quic {
namespace {

TEST(EndToEnd, LargeServerFlightWaitsForTheAmplificationLimit) {
  ConnectionPair p;
  // A 6000-byte certificate cannot fit the budget of 3 * 1200 = 3600 bytes that one padded
  // ClientHello gives the server.
  p.use_large_certificate(6000);
  p.start();
  std::vector<Bytes> hello = ConnectionPair::take(p.client);
  ASSERT_EQ(hello.size(), 1u);
  ASSERT_EQ(p.deliver_to_server(hello[0]), EngineError::Ok);
  size_t sent = 0;
  std::vector<Bytes> flight = ConnectionPair::take(p.server);
  for (const Bytes& d : flight) sent += d.size();
  EXPECT_LE(sent, 3 * hello[0].size()) << "at most three times what the client sent";
  EXPECT_TRUE(has_data_to_send(p.server->spaces[kHandshakeSpace].crypto_send)) << "the rest waits";
  // The client's replies raise the server's budget and in the end prove its address, so the
  // held-back rest can follow. Without them the handshake would stall here.
  for (const Bytes& d : flight) ASSERT_EQ(p.deliver_to_client(d), EngineError::Ok);
  ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
  EXPECT_TRUE(p.server->address_validated);
}

}  // namespace
}  // namespace vask::quic

namespace vask::quic {
namespace {

TEST(EndToEnd, LongConnectionIdsAndASmallDatagramLimitStillCarryTheFlight) {
  // 20-byte connection IDs on both sides and a client that takes datagrams
  // of 1200 bytes at most: full-budget CRYPTO chunks with their frame
  // headers must still fit the Handshake packets.
  ConnectionPair p;
  // 20 bytes is the longest connection ID QUIC version 1 allows, so the headers take as much room
  // from each packet as they can.
  p.client_cid = Bytes(20, 0xc1);
  p.server_cid = Bytes(20, 0x5e);
  TransportParamsInput in;
  in.max_idle_timeout = {30000, true};
  in.max_udp_payload_size = {1200, true};
  in.initial_max_data = {1 << 20, true};
  in.initial_max_stream_data_bidi_local = {1 << 18, true};
  in.initial_max_stream_data_bidi_remote = {1 << 18, true};
  in.initial_max_streams_bidi = {16, true};
  ByteBuffer tp;
  ASSERT_EQ(write_transport_params(tp, in), EngineError::Ok);
  p.client_tp = testing::bytes(tp.slice());
  // Both slices are renewed because the vectors behind them were just replaced.
  p.client_config.tls.local_transport_params = testing::slice(p.client_tp);
  p.client_config.connection_id = testing::slice(p.client_cid);
  const size_t extra = 3000;
  // The outer length counts what follows its header: 26 fixed bytes and the 65-byte key make 91,
  // then a 4-byte header and the 3000 filler bytes, 3095 in all. Change extra and both length
  // fields follow.
  const size_t inner = 91 + 4 + extra;
  Bytes leaf = {0x30, 0x82, uint8_t(inner >> 8), uint8_t(inner)};
  const Bytes spki = testing::hex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
  leaf.insert(leaf.end(), spki.begin(), spki.end());
  leaf.insert(leaf.end(), p.key.public_key, p.key.public_key + 65);
  leaf.insert(leaf.end(), {0x04, 0x82, uint8_t(extra >> 8), uint8_t(extra)});
  leaf.insert(leaf.end(), extra, 0x5a);
  p.leaf = leaf;
  // The chain, the server's leaf and the certificate the client expects must all refer to p.leaf
  // after the assignment. One left on the earlier bytes would make the two ends disagree about the
  // certificate.
  p.chain[0] = testing::slice(p.leaf);
  p.server_config.leaf_certificate = p.chain[0];
  p.client_config.tls.server_certificate = {testing::slice(p.leaf), true};
  p.start();
  ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
  // The maximum over all recorded datagrams is compared, so a single one above 1200 bytes fails
  // the test.
  size_t largest = 0;
  for (const Bytes& d : p.first_client_datagrams) largest = std::max(largest, d.size());
  EXPECT_EQ(largest, 1200u);
}

}  // namespace
}  // namespace vask::quic
