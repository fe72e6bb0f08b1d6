// A client whose 0-RTT data the server declined sends it again in 1-RTT as
// soon as it learns of the refusal (RFC 9001 4.6.2), not when a timer or
// later traffic happens to declare the 0-RTT packets lost.
#include <string>

#include "connection_pair.h"

namespace vask::quic {
namespace {

using testing::ConnectionPair;

TEST(DeclinedEarlyData, IsSentAgainWithoutWaitingForATimer) {
  // The server never issued the ticket: it makes a full handshake and drops
  // the 0-RTT packets unread.
  ConnectionPair p;
  p.offer_early_data_with_unknown_ticket();
  p.start();
  uint64_t id;
  const std::string request(3000, 'q');  // several 0-RTT packets
  ASSERT_EQ(quic_open_stream(*p.client, true, &id), EngineError::Ok);
  ASSERT_EQ(quic_stream_write(*p.client, id, ByteSlice(request), true), EngineError::Ok);
  ASSERT_EQ(send_pending_frames(*p.client), EngineError::Ok);
  ASSERT_GT(p.client->spaces[kApplicationSpace].recovery.sent.size(), 2u);

  // Datagrams and flushes only: no timer fires.
  bool fin = false;
  for (int round = 0; round < 6 && !fin; ++round) {
    p.flush_both();
    p.exchange();
    fin = p.server && quic_stream_readable(*p.server, id).fin;
  }
  ASSERT_TRUE(fin);
  EXPECT_EQ(std::string(quic_stream_readable(*p.server, id).bytes.view()), request);
  EXPECT_TRUE(p.handshake_done());
}

}  // namespace
}  // namespace vask::quic
