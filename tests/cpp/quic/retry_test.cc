// A client's Retry handling: what was sent before the Retry is forgotten
// and sent again under the new connection ID, and Retries the client must
// not accept change nothing.
#include <gtest/gtest.h>

#include "connection_pair.h"
#include "quic/send_stream.h"

namespace vask::quic {
namespace {

using testing::Bytes;
using testing::ConnectionPair;

const Bytes kRetryScid = testing::hex("7272727272727272");

Bytes retry_for(const ConnectionPair& p, const Bytes& scid) {
  ByteBuffer retry;
  EXPECT_EQ(write_retry(retry, testing::slice(p.client_cid), testing::slice(scid), ByteSlice("tok"),
                        testing::slice(p.client_cid)),
            EngineError::Ok);
  return testing::bytes(retry.slice());
}

TEST(ClientRetry, ClientHelloLostAfterARetryIsProbedAgain) {
  ConnectionPair p;
  p.start();
  ASSERT_EQ(ConnectionPair::take(p.client).size(), 1u);  // lost
  ASSERT_EQ(quic_handle_timeout(*p.client, p.now), EngineError::Ok);
  p.now += 300000;
  ASSERT_EQ(p.deliver_to_client(retry_for(p, kRetryScid)), EngineError::Ok);
  ASSERT_TRUE(p.client->retry_received);
  std::vector<Bytes> again = ConnectionPair::take(p.client);
  ASSERT_EQ(again.size(), 1u);
  // Only the new Initial is outstanding, and only its bytes are in flight.
  EXPECT_EQ(p.client->spaces[kInitialSpace].recovery.sent.size(), 1u);
  EXPECT_EQ(p.client->cc.bytes_in_flight, again[0].size());
  // The new Initial is lost too: the probe carries the ClientHello, not a
  // PING for a packet the server never kept.
  Timeout t = quic_next_timeout(*p.client);
  ASSERT_TRUE(t.present);
  EXPECT_EQ(t.time, p.now + 999000) << "timed from the Retry's new Initial";
  p.now = t.time;
  ASSERT_EQ(quic_handle_timeout(*p.client, p.now), EngineError::Ok);
  std::vector<Bytes> probe = ConnectionPair::take(p.client);
  ASSERT_EQ(probe.size(), 1u);
  ASSERT_EQ(create_server_connection_after_retry(testing::slice(p.client_cid), testing::slice(kRetryScid),
                                                 p.server_config, &p.server),
            EngineError::Ok);
  ASSERT_EQ(p.deliver_to_server(probe[0]), EngineError::Ok);
  EXPECT_TRUE(p.server->spaces[kHandshakeSpace].write_keys.ready) << "the server got the ClientHello";
  ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
}

TEST(ClientRetry, EarlyDataSentBeforeARetryIsSentAgain) {
  ConnectionPair p;
  p.start();
  QuicConnection& c = *p.client;
  // As a resuming client would: 0-RTT keys and remembered limits.
  testing::install_app_keys(c.spaces[kApplicationSpace].zero_rtt_write_keys, 5);
  c.peer_stream_limit_bidi.limit = 4;
  c.peer_params.initial_max_stream_data_bidi_remote = 1000;
  c.send_limit = 1000;
  uint64_t id;
  ASSERT_EQ(quic_open_stream(c, true, &id), EngineError::Ok);
  ASSERT_EQ(quic_stream_write(c, id, ByteSlice("early"), true), EngineError::Ok);
  ASSERT_EQ(send_pending_frames(c), EngineError::Ok);
  ASSERT_EQ(ConnectionPair::take(p.client).size(), 2u) << "the Initial and a 0-RTT packet";
  ASSERT_EQ(p.deliver_to_client(retry_for(p, kRetryScid)), EngineError::Ok);
  ASSERT_TRUE(c.retry_received);
  EXPECT_TRUE(c.spaces[kApplicationSpace].recovery.sent.empty());
  ASSERT_EQ(send_pending_frames(c), EngineError::Ok);
  std::vector<Bytes> out = ConnectionPair::take(p.client);
  ASSERT_EQ(out.size(), 2u) << "the ClientHello and the early data again";
  EXPECT_EQ(out[1][0] & 0xf0, 0xd0);
  DatagramHeaderInfo h;
  ASSERT_EQ(parse_datagram_header(testing::slice(out[1]), &h), EngineError::Ok);
  EXPECT_EQ(testing::bytes(h.dcid), kRetryScid);
}

TEST(ClientRetry, RetryNamingTheClientsOwnConnectionIdIsIgnored) {
  ConnectionPair p;
  p.start();
  ConnectionPair::take(p.client);
  ASSERT_EQ(p.deliver_to_client(retry_for(p, p.client_cid)), EngineError::Ok);
  EXPECT_FALSE(p.client->retry_received);
  EXPECT_TRUE(ConnectionPair::take(p.client).empty());
  EXPECT_TRUE(p.client->destination_cid.slice().equals(testing::slice(p.client_cid)));
}

}  // namespace
}  // namespace vask::quic
