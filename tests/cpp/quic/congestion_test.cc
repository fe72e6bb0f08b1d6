/*
 * Drives the congestion controller through plain function calls, with send times, current times
 * and sizes passed in as bare numbers and no connection behind them. Each test builds its own
 * CongestionController, feeds it sent, acknowledged, loss or persistent-congestion events, and
 * reads the window, ssthresh, bytes in flight and recovery start straight from its fields. Several
 * expected values derive from the 12000-byte initial window and the 1200-byte datagram, so
 * changing either shifts them.
 */
#include "quic/congestion.h"

#include <gtest/gtest.h>

namespace vask::quic::recovery {
namespace {

TEST(Congestion, InitialState) {
  CongestionController cc;
  EXPECT_EQ(cc.congestion_window, 12000u);
  EXPECT_EQ(cc.ssthresh, UINT64_MAX);
  EXPECT_EQ(cc.bytes_in_flight, 0u);
  EXPECT_FALSE(cc.recovery_start.present);
}

struct GrowthCase {
  const char* name;
  uint64_t window, ssthresh, size;
  uint64_t want;
};

// In slow start the window grows by the acknowledged size; otherwise by size x 1200 / window in
// integer arithmetic: 1200 x 1200 / 25000 = 57.6 gives 57, and 100 x 1200 / 24000 gives 5. The
// mode is chosen from the window before growth, so 23999 still gains the full 1200 and overshoots
// ssthresh.
TEST(Congestion, WindowGrowth) {
  const GrowthCase cases[] = {
      {"slow start adds the acknowledged bytes", 12000, UINT64_MAX, 1200, 13200},
      {"slow start just below ssthresh", 23999, 24000, 1200, 25199},
      {"congestion avoidance at 24000 adds 60", 24000, 24000, 1200, 24060},
      {"congestion avoidance rounds down", 25000, 12000, 1200, 25057},
      {"congestion avoidance with a small packet", 24000, 12000, 100, 24005},
  };
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(c.name);
    CongestionController cc;
    cc.congestion_window = c.window;
    cc.ssthresh = c.ssthresh;
    congestion_on_sent(cc, c.size);
    congestion_on_acked(cc, 0, c.size);
    EXPECT_EQ(cc.congestion_window, c.want);
    EXPECT_EQ(cc.bytes_in_flight, 0u);
  }
}

// The counter is unsigned: without the clamp, 1000 - 1500 would wrap to nearly 2^64 and the window
// would look full.
TEST(Congestion, BytesInFlightSaturateAtZero) {
  CongestionController cc;
  congestion_on_sent(cc, 1000);
  congestion_remove_from_flight(cc, 1500);
  EXPECT_EQ(cc.bytes_in_flight, 0u);
  congestion_on_sent(cc, 1000);
  congestion_on_acked(cc, 3, 1200);
  EXPECT_EQ(cc.bytes_in_flight, 0u);
}

TEST(Congestion, EventHalvesTheWindowAndEntersRecovery) {
  CongestionController cc;
  congestion_on_event(cc, 90, 100);
  EXPECT_EQ(cc.ssthresh, 6000u);
  EXPECT_EQ(cc.congestion_window, 6000u);
  EXPECT_TRUE(cc.recovery_start.present);
  EXPECT_EQ(cc.recovery_start.value, 100u) << "the recovery starts now";

  // Losses of packets sent up to the recovery start belong to the same
  // episode: they change nothing.
  for (uint64_t sent : {0, 99, 100}) {
    congestion_on_event(cc, sent, 150);
    EXPECT_EQ(cc.congestion_window, 6000u) << sent;
    EXPECT_EQ(cc.recovery_start.value, 100u);
  }

  // A loss of a packet sent after it is a new episode.
  congestion_on_event(cc, 101, 200);
  EXPECT_EQ(cc.congestion_window, 3000u);
  EXPECT_EQ(cc.recovery_start.value, 200u);
  // Half of 3000 goes into ssthresh as it is, 1500, while the window stops at 2400, so the window
  // may end above ssthresh.
  congestion_on_event(cc, 201, 300);
  EXPECT_EQ(cc.ssthresh, 1500u);
  EXPECT_EQ(cc.congestion_window, 2400u) << "never below two datagrams";
}

TEST(Congestion, RecoveryEndsWithAPacketSentAfterItsStart) {
  CongestionController cc;
  congestion_on_event(cc, 5, 10);  // window 6000 = ssthresh: congestion avoidance
  for (int i = 0; i < 3; ++i) congestion_on_sent(cc, 1200);

  for (uint64_t sent : {9, 10}) {
    congestion_on_acked(cc, sent, 1200);
    EXPECT_EQ(cc.congestion_window, 6000u) << "packet sent at " << sent << ", not after the recovery began";
    EXPECT_TRUE(cc.recovery_start.present);
  }

  // The acknowledgement that ends the recovery also grows the window, by 1200 x 1200 / 6000 = 240.
  congestion_on_acked(cc, 11, 1200);
  EXPECT_FALSE(cc.recovery_start.present);
  EXPECT_EQ(cc.congestion_window, 6000u + 1200u * 1200u / 6000u);

  congestion_on_acked(cc, 4, 1200);  // no recovery any more: grows
  EXPECT_EQ(cc.congestion_window, 6240u + 1200u * 1200u / 6240u);
  EXPECT_EQ(cc.bytes_in_flight, 0u);
}

TEST(Congestion, PersistentCongestionCollapsesTheWindow) {
  CongestionController cc;
  cc.congestion_window = 50000;
  congestion_on_event(cc, 7, 8);
  // The loss event has already halved 50000 into ssthresh; the collapse keeps that 25000 and
  // clears the recovery. That is why a packet sent at 1, before the recovery start of 8, counts
  // for growth below.
  congestion_on_persistent(cc);
  EXPECT_EQ(cc.congestion_window, 2400u);
  EXPECT_FALSE(cc.recovery_start.present);
  EXPECT_EQ(cc.ssthresh, 25000u);
  // Back in slow start below ssthresh.
  congestion_on_acked(cc, 1, 1200);
  EXPECT_EQ(cc.congestion_window, 3600u);
}

}  // namespace
}  // namespace vask::quic::recovery
