// The client and server pair under loss that hits what only a repair can
// bring back: flow-control credit and HANDSHAKE_DONE.
#include <gtest/gtest.h>

#include <string>

#include "connection_pair.h"

namespace vask::quic {
namespace {

using testing::Bytes;
using testing::ConnectionPair;
using testing::pattern;

TEST(LossyPair, TransferThroughSmallWindowsFinishes) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ConnectionPair p;
    // Windows of a few packets: every credit update matters.
    p.server_tp = testing::transport_params(30000, 16384, 8192);
    p.client_tp = testing::transport_params(30000, 16384, 8192);
    // The configs take slices of the parameter bytes, so they are set again after those bytes are
    // replaced, and before start().
    p.server_config.local_transport_params = testing::slice(p.server_tp);
    p.client_config.tls.local_transport_params = testing::slice(p.client_tp);
    p.impairment.drop = testing::random_loss(seed, 20);
    p.start();
    ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
    uint64_t id;
    ASSERT_EQ(quic_open_stream(*p.client, true, &id), EngineError::Ok);
    const Bytes up = pattern(120000, 3, 13), down = pattern(120000, 7, 13);
    ASSERT_EQ(quic_stream_write(*p.client, id, testing::slice(up), true), EngineError::Ok);
    Bytes at_server, at_client;
    bool server_fin = false, client_fin = false, answered = false;
    // The predicate also plays both applications. Its reads consume the data that holds up flow
    // control, so the 120000-byte transfers depend on it being run again and again.
    const bool finished = p.run_until([&] {
      Bytes b = ConnectionPair::read_all(p.server, id, &server_fin);
      at_server.insert(at_server.end(), b.begin(), b.end());
      // The server answers once, as soon as it has read some bytes and nothing more is waiting.
      // This can be before the client's FIN, so both directions may compete for credit at the same
      // time.
      if (!answered && quic_stream_readable(*p.server, id).bytes.len == 0 && !at_server.empty()) {
        answered = true;
        EXPECT_EQ(quic_stream_write(*p.server, id, testing::slice(down), true), EngineError::Ok);
      }
      b = ConnectionPair::read_all(p.client, id, &client_fin);
      at_client.insert(at_client.end(), b.begin(), b.end());
      return server_fin && client_fin;
    });
    EXPECT_TRUE(finished) << at_server.size() << " of " << up.size() << " bytes up, " << at_client.size() << " of "
                          << down.size() << " down";
    EXPECT_EQ(at_server, up);
    EXPECT_EQ(at_client, down);
  }
}

TEST(LossyPair, LostHandshakeDoneIsSentAgain) {
  for (int lost : {1, 3}) {
    SCOPED_TRACE(std::to_string(lost) + " server 1-RTT datagrams lost");
    ConnectionPair p;
    int dropped = 0;
    p.impairment.drop_datagram = [&](bool to_server, const Bytes& d) {
      const bool short_header = d[0] < 0x80;
      // Drops the server's first short-header datagrams until the quota is used up. With a quota
      // of 3, the fourth one gets through, so the handshake completes only if HANDSHAKE_DONE is
      // sent again.
      if (to_server || !short_header || dropped == lost) return false;
      ++dropped;
      return true;
    };
    p.start();
    ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }, 10000000));
    // Proves that the planned losses took place and the handshake did not finish without them.
    EXPECT_EQ(dropped, lost);
  }
}

TEST(LossyPair, ClientProbesForAServerHeldByItsAmplificationLimit) {
  // The server's Handshake datagrams are lost until its limit is spent; the
  // client, its ClientHello acknowledged, has nothing in flight.
  for (int lost : {5, 12}) {
    SCOPED_TRACE(std::to_string(lost) + " server Handshake datagrams lost");
    ConnectionPair p;
    // Makes the server's flight too large for the credit that the client's first datagram gives
    // it.
    p.use_large_certificate(9000);
    int dropped = 0;
    size_t client_handshake_datagrams = 0;
    p.impairment.drop_datagram = [&](bool to_server, const Bytes& d) {
      // Type 2 is a Handshake packet, as in 0xE0. Just the first packet is examined, so a
      // Handshake packet coalesced behind an Initial is not dropped.
      const bool handshake = d[0] >= 0x80 && ((d[0] >> 4) & 3) == 2;
      if (to_server) {
        client_handshake_datagrams += handshake;
        return false;
      }
      if (!handshake || dropped == lost) return false;
      ++dropped;
      return true;
    };
    p.start();
    ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
    EXPECT_EQ(dropped, lost);
    // A Handshake packet from the client validates its address, which lifts the server's
    // amplification limit.
    EXPECT_GT(client_handshake_datagrams, 0u);
  }
}

}  // namespace
}  // namespace vask::quic
