// One loss episode, however many of its packets are found lost and in
// however many ACKs, reduces the congestion window once; the recovery ends
// only with the acknowledgement of a packet sent after it began (RFC 9002
// 7.3.2).
#include <gtest/gtest.h>

#include "quic/ack_processing.h"
#include "quic/recovery_test_util.h"

namespace vask::quic::recovery {
namespace {

using testing::ack_of;
using testing::AckFrameBytes;
using testing::encode_ack;
using testing::send;

struct Episode {
  RecoverySpace space;
  CongestionController cc;
  RttEstimator rtt;
  PeerAckParameters peer;
  AckOutcome out;
  uint64_t next_pn = 0;

  void send_at(uint64_t time) { send(space, cc, next_pn++, time); }
  void ack(const std::vector<AckRange>& ranges, uint64_t now) {
    AckFrameBytes b;
    encode_ack(ack_of(ranges), &b);
    ASSERT_EQ(process_ack(b.frame, kRecoveryApplicationSpace, next_pn, peer, space, rtt, cc, now, &out),
              EngineError::Ok);
  }
};

TEST(RecoveryEpisode, LossesOfOneFlightReduceTheWindowOnce) {
  Episode e;
  for (uint64_t i = 0; i < 20; ++i) e.send_at(1000 * i);  // one flight, packets 0..19
  e.ack({{6, 9}}, 100000);                                 // 0..5 lost: the episode begins
  ASSERT_EQ(e.out.lost.size(), 6u);
  // Packets 6..9 grew the window in slow start to 16800 first, then it halved.
  const uint64_t halved = e.cc.congestion_window;
  ASSERT_EQ(halved, 8400u);
  // Packets of the same flight acknowledged: sent before the recovery
  // began, they neither end it nor grow the window.
  e.ack({{6, 14}}, 101000);
  EXPECT_TRUE(e.cc.recovery_start.present);
  EXPECT_EQ(e.cc.congestion_window, halved);
  // Packet 15 of that flight is found lost later: the same episode.
  e.ack({{16, 19}, {6, 14}}, 102000);
  ASSERT_EQ(e.out.lost.size(), 1u);
  EXPECT_EQ(e.cc.congestion_window, halved) << "halved once for the whole flight";
  // A packet sent after the recovery began ends it once acknowledged.
  e.send_at(150000);
  e.ack({{16, 20}, {6, 14}}, 200000);
  EXPECT_FALSE(e.cc.recovery_start.present);
  const uint64_t grown = e.cc.congestion_window;
  EXPECT_GT(grown, halved);
  // A loss after that is a new episode.
  e.send_at(210000);
  for (int i = 0; i < 3; ++i) e.send_at(211000);
  e.ack({{22, 24}, {16, 20}, {6, 14}}, 300000);
  ASSERT_EQ(e.out.lost.size(), 1u);
  EXPECT_LT(e.cc.congestion_window, grown);
}

}  // namespace
}  // namespace vask::quic::recovery
