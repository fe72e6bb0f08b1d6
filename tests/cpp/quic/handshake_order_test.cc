// Keys and the order of the handshake: Initial keys go once Handshake
// packets flow (RFC 9001 4.9.1), and a server counts no 1-RTT packet before
// the client's Finished (RFC 9001 5.7).
#include <gtest/gtest.h>

#include "connection_pair.h"
#include "quic/packet_assembly.h"

namespace vask::quic {
namespace {

using testing::Bytes;
using testing::ConnectionPair;

// Runs the handshake up to the client holding Handshake keys (it has the
// ServerHello, not the rest of the flight).
void to_client_handshake_keys(ConnectionPair& p) {
  p.start();
  for (const Bytes& d : ConnectionPair::take(p.client)) ASSERT_EQ(p.deliver_to_server(d), EngineError::Ok);
  std::vector<Bytes> flight = ConnectionPair::take(p.server);
  ASSERT_GE(flight.size(), 2u);
  ASSERT_EQ(p.deliver_to_client(flight[0]), EngineError::Ok);
  ASSERT_TRUE(p.client->spaces[kHandshakeSpace].write_keys.ready);
  ConnectionPair::take(p.client);
}

// An Initial CONNECTION_CLOSE anyone on the path can build: Initial keys
// come from the client's first Destination Connection ID.
Bytes forged_initial_close(const ConnectionPair& p, bool to_server) {
  InitialKeys keys;
  EXPECT_EQ(derive_initial_keys(testing::slice(p.client_cid), &keys), EngineError::Ok);
  const Bytes& dcid = to_server ? p.server_cid : p.client_cid;
  const Bytes& scid = to_server ? p.client_cid : p.server_cid;
  return testing::seal_long_packet(to_server ? keys.client : keys.server, 0xc0, testing::slice(dcid),
                                   testing::slice(scid), 60, testing::hex("1c0a0000"), 1200);
}

TEST(HandshakeOrder, InitialKeysGoWithTheFirstHandshakePacket) {
  for (bool handshake_packet_sent : {false, true}) {
    SCOPED_TRACE(handshake_packet_sent ? "after the client's first Handshake packet" : "before it");
    for (bool to_server : {true, false}) {
      SCOPED_TRACE(to_server ? "forged close to the server" : "forged close to the client");
      ConnectionPair p;
      to_client_handshake_keys(p);
      if (handshake_packet_sent) {
        uint8_t ping[20] = {0x01};
        ASSERT_EQ(send_packet(*p.client, kHandshakeSpace, ByteSlice(ping, sizeof ping), true, p.now).error,
                  EngineError::Ok);
        EXPECT_FALSE(p.client->spaces[kInitialSpace].write_keys.ready) << "the client discarded on sending";
        EXPECT_FALSE(p.client->spaces[kInitialSpace].read_keys.ready);
        for (const Bytes& d : ConnectionPair::take(p.client)) ASSERT_EQ(p.deliver_to_server(d), EngineError::Ok);
        EXPECT_FALSE(p.server->spaces[kInitialSpace].read_keys.ready) << "the server discarded on processing";
        EXPECT_FALSE(p.server->handshake_confirmed);
      }
      QuicConnection* target = to_server ? p.server : p.client;
      const Bytes forged = forged_initial_close(p, to_server);
      EXPECT_EQ(to_server ? p.deliver_to_server(forged) : p.deliver_to_client(forged), EngineError::Ok);
      EXPECT_EQ(target->closed, !handshake_packet_sent);
      EXPECT_EQ(target->close_info.present, !handshake_packet_sent);
    }
  }
}

TEST(HandshakeOrder, OneRttPacketsWaitForTheClientFinished) {
  // Up to four 1-RTT packets that overtake the Finished are held and
  // processed once it is verified; later ones are dropped and sent again.
  for (size_t streams : {size_t(1), size_t(6)}) {
    SCOPED_TRACE(streams);
    ConnectionPair p;
    p.start();
    for (const Bytes& d : ConnectionPair::take(p.client)) ASSERT_EQ(p.deliver_to_server(d), EngineError::Ok);
    for (const Bytes& d : ConnectionPair::take(p.server)) ASSERT_EQ(p.deliver_to_client(d), EngineError::Ok);
    ASSERT_TRUE(p.client->spaces[kApplicationSpace].write_keys.ready);
    std::vector<uint64_t> ids(streams);
    for (uint64_t& id : ids) {
      ASSERT_EQ(quic_open_stream(*p.client, false, &id), EngineError::Ok);
      ASSERT_EQ(quic_stream_write(*p.client, id, ByteSlice("request"), true), EngineError::Ok);
    }
    ASSERT_EQ(send_pending_frames(*p.client), EngineError::Ok);
    std::vector<Bytes> handshake, one_rtt;
    for (Bytes& d : ConnectionPair::take(p.client)) ((d[0] & 0x80) ? handshake : one_rtt).push_back(d);
    ASSERT_FALSE(handshake.empty());
    ASSERT_GE(one_rtt.size(), streams);
    // The requests overtake the client's Finished.
    for (const Bytes& d : one_rtt) ASSERT_EQ(p.deliver_to_server(d), EngineError::Ok);
    for (uint64_t id : ids) EXPECT_FALSE(quic_stream_readable(*p.server, id).exists) << "no data before the Finished";
    EXPECT_EQ(quic_datagram_count(*p.server), 0u) << "and nothing acknowledged";
    for (const Bytes& d : handshake) ASSERT_EQ(p.deliver_to_server(d), EngineError::Ok);
    EXPECT_TRUE(p.server->handshake_confirmed);
    size_t at_once = 0;
    for (uint64_t id : ids) at_once += quic_stream_readable(*p.server, id).fin;
    EXPECT_EQ(at_once, std::min<size_t>(streams, 4)) << "the held packets count as soon as the Finished does";
    // The client repairs what was dropped.
    ASSERT_TRUE(p.run_until([&] {
      for (uint64_t id : ids)
        if (!quic_stream_readable(*p.server, id).fin) return false;
      return true;
    }));
    for (uint64_t id : ids) EXPECT_EQ(std::string(quic_stream_readable(*p.server, id).bytes.view()), "request");
  }
}

}  // namespace
}  // namespace vask::quic
