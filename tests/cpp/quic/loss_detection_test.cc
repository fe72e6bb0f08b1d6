/*
 * Drives loss detection, persistent congestion and probe timeouts directly, with times in
 * microseconds passed as arguments, so no real clock or network is needed. The tests fill a
 * RecoverySpace and a CongestionController through send(), which records a packet in the first and
 * its bytes in flight in the second. Loss tests then set the largest acknowledged number by hand,
 * in place of processing an ACK, and run a detection pass. Probe tests ask for the deadline first
 * and then fire the timer around it. Results are read back from the same space and controller, so
 * later passes build on what earlier ones left.
 */
#include "quic/loss_detection.h"

#include <vector>

#include <gtest/gtest.h>

#include "quic/recovery_test_util.h"

namespace vask::quic::recovery {
namespace {

using testing::send;
using testing::sent_numbers;
using testing::sorted;

TEST(LossDelay, NineEighthsOfTheLargerRtt) {
  RttEstimator rtt;
  // The estimator starts at 333000, and 333000 x 9 / 8 = 374625.
  EXPECT_EQ(loss_delay(rtt), 374625u) << "before any sample";
  rtt.smoothed_rtt = 80000;
  rtt.latest_rtt = 100000;
  EXPECT_EQ(loss_delay(rtt), 112500u);
  // The latest sample is now the larger one: 8 x 9 / 8 = 9.
  rtt.latest_rtt = 8;
  rtt.smoothed_rtt = 7;
  EXPECT_EQ(loss_delay(rtt), 9u) << "no 1 ms floor";
}

// Starts from a settled RTT, which fixes the loss delay at 100000 x 9 / 8 = 112500 for the tests
// that keep these values.
struct Fixture {
  RecoverySpace space;
  CongestionController cc;
  RttEstimator rtt;
  Vec<uint64_t> lost;

  Fixture() {
    rtt.smoothed_rtt = 100000;
    rtt.latest_rtt = 100000;
    rtt.rttvar = 10000;
    rtt.has_sample = true;
  }
  EngineError detect(uint64_t now, uint64_t max_ack_delay_us = 0) {
    // A test may run several passes, and clearing first makes each result hold the losses of that
    // pass alone.
    lost.clear();
    return detect_lost_packets(space, rtt, cc, max_ack_delay_us, now, &lost);
  }
};

TEST(LossDetection, NothingAcknowledgedMeansNothingLost) {
  Fixture f;
  for (uint64_t pn = 0; pn < 5; ++pn) send(f.space, f.cc, pn, 0);
  // At this time the packets are far older than the loss delay, yet without an acknowledgment
  // neither threshold has a reference point. All 5 x 1200 bytes stay in flight.
  ASSERT_EQ(f.detect(10000000), EngineError::Ok);
  EXPECT_TRUE(f.lost.empty());
  EXPECT_FALSE(f.space.loss_time.present);
  EXPECT_EQ(f.cc.bytes_in_flight, 6000u);
}

TEST(LossDetection, PacketAndTimeThresholds) {
  // Largest acknowledged 10; packets 5..9 and 11 outstanding, each sent at
  // 1000 x pn; loss delay 112500.
  Fixture f;
  for (uint64_t pn : {5, 6, 7, 8, 9, 11}) send(f.space, f.cc, pn, 1000 * pn);
  f.space.largest_acknowledged = {10, true};
  const uint64_t delay = 112500;

  // Too early for the time threshold, as packet 5 is just 15000 old. Packet 7 is lost because 10 -
  // 7 = 3, while packet 8 is 2 below and has to wait for its timer.
  ASSERT_EQ(f.detect(20000), EngineError::Ok);
  EXPECT_EQ(sorted(f.lost), (std::vector<uint64_t>{5, 6, 7})) << "3 or more below the largest acknowledged";
  EXPECT_EQ(sent_numbers(f.space), (std::vector<uint64_t>{8, 9, 11}));
  ASSERT_TRUE(f.space.loss_time.present);
  EXPECT_EQ(f.space.loss_time.value, 8000 + delay) << "armed by the oldest survivor; 11 is above the largest";

  ASSERT_EQ(f.detect(8000 + delay - 1), EngineError::Ok);
  EXPECT_TRUE(f.lost.empty());

  // The deadline is inclusive: packet 8 survives one microsecond earlier and is lost exactly here,
  // after which packet 9 arms the timer.
  ASSERT_EQ(f.detect(8000 + delay), EngineError::Ok);
  EXPECT_EQ(sorted(f.lost), (std::vector<uint64_t>{8}));
  EXPECT_EQ(f.space.loss_time.value, 9000 + delay);

  // Even the largest clock value does not make packet 11 lost, because it was sent after the
  // largest acknowledged packet.
  ASSERT_EQ(f.detect(UINT64_MAX), EngineError::Ok);
  EXPECT_EQ(sorted(f.lost), (std::vector<uint64_t>{9}));
  EXPECT_FALSE(f.space.loss_time.present) << "only packets above the largest acknowledged remain";
  EXPECT_EQ(sent_numbers(f.space), (std::vector<uint64_t>{11}));
  EXPECT_EQ(f.cc.bytes_in_flight, 1200u);
}

TEST(LossDetection, LostBytesLeaveFlightAndTheLargestStartsRecovery) {
  Fixture f;
  send(f.space, f.cc, 0, 0, 1000);
  send(f.space, f.cc, 1, 0, 50, false);  // an ACK-only packet: not in flight
  send(f.space, f.cc, 2, 0, 700);
  send(f.space, f.cc, 6, 0, 1200);
  f.space.largest_acknowledged = {6, true};
  ASSERT_EQ(f.detect(1), EngineError::Ok);
  EXPECT_EQ(sorted(f.lost), (std::vector<uint64_t>{0, 1, 2}));
  // In flight were 1000 + 700 + 1200 bytes. Losing packets 0 and 2 removes 1700, and packet 1
  // removes nothing because it was never counted. Packet 6 remains since no ACK was processed.
  EXPECT_EQ(f.cc.bytes_in_flight, 1200u);
  EXPECT_EQ(f.cc.recovery_start.value, 1u) << "recovery starts at the detection";
  // Three losses in one pass halve the initial window of 12000 just once.
  EXPECT_EQ(f.cc.congestion_window, 6000u);
}

TEST(LossDetection, OnlyNonElicitingLossesLeaveTheWindowAlone) {
  Fixture f;
  send(f.space, f.cc, 0, 0, 50, false);
  f.space.largest_acknowledged = {5, true};
  ASSERT_EQ(f.detect(1), EngineError::Ok);
  // The packet is still reported as lost, but it was never in flight, so its loss is no sign of
  // congestion.
  EXPECT_EQ(sorted(f.lost), (std::vector<uint64_t>{0}));
  EXPECT_EQ(f.cc.congestion_window, 12000u);
  EXPECT_FALSE(f.cc.recovery_start.present);
}

TEST(LossDetection, TwoPassesHalveTwiceOnlyForPacketsSentAfterTheRecoveryBegan) {
  // First pass at 1000001, largest acknowledged 10: packet 9 (sent long
  // ago) is lost by time and starts the recovery at 1000001; packet 8, sent
  // at 1000000 and within the packet threshold, survives until the second
  // pass.
  struct Case {
    const char* name;
    // Packets sent between the two passes. Their send time relative to 1000001, not their number,
    // decides whether the window is halved again.
    std::vector<std::pair<uint64_t, uint64_t>> sent_between;  // {packet number, time sent}
    std::vector<uint64_t> second_pass_lost;
    uint64_t window;
  };
  const Case cases[] = {
      {"a packet sent after the recovery began halves again", {{12, 1000002}}, {8, 12}, 3000},
      {"a larger packet number sent before it belongs to the same episode", {{12, 1000000}}, {8, 12}, 6000},
      {"an older loss leaves the window", {}, {8}, 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    send(f.space, f.cc, 8, 1000000);
    send(f.space, f.cc, 9, 0);
    f.space.largest_acknowledged = {10, true};
    ASSERT_EQ(f.detect(1000001), EngineError::Ok);
    ASSERT_EQ(f.lost.size(), 1u);
    ASSERT_EQ(f.cc.congestion_window, 6000u);
    ASSERT_EQ(f.cc.recovery_start.value, 1000001u);
    for (auto [pn, at] : c.sent_between) send(f.space, f.cc, pn, at);
    // Moves both 8 and 12 past the packet threshold, so the second pass loses them whatever their
    // age. Packet 12 sent at 1000002 is newer than the recovery start and takes the window from
    // 6000 to 3000; sent at 1000000, it changes nothing.
    f.space.largest_acknowledged = {20, true};
    ASSERT_EQ(f.detect(1000003), EngineError::Ok);
    EXPECT_EQ(sorted(f.lost), c.second_pass_lost);
    EXPECT_EQ(f.cc.congestion_window, c.window);
  }
}

// The span between the send times of the lost packets is compared with the duration. A survivor
// stays outstanding and prevents persistent congestion if it was sent inside that span.
struct PersistentCase {
  const char* name;
  std::vector<std::pair<uint64_t, uint64_t>> lost;      // (pn, time sent), ack-eliciting
  std::vector<std::pair<uint64_t, uint64_t>> survivors;  // above the largest acknowledged
  uint64_t max_ack_delay_us;
  bool persistent;
};

TEST(LossDetection, PersistentCongestion) {
  // smoothed 100000, rttvar 10000: duration 3 x (100000 + 40000 + mad).
  const PersistentCase cases[] = {
      {"span equal to the duration", {{1, 0}, {2, 420000}}, {}, 0, true},
      {"span one below the duration", {{1, 0}, {2, 419999}}, {}, 0, false},
      {"max_ack_delay lengthens the duration", {{1, 0}, {2, 420000}}, {}, 25000, false},
      {"with max_ack_delay", {{1, 0}, {2, 495000}}, {}, 25000, true},
      {"a single lost packet spans nothing", {{1, 0}}, {}, 0, false},
      {"an outstanding packet sent inside the span", {{1, 0}, {2, 500000}}, {{50, 250000}}, 0, false},
      {"an outstanding packet sent after the span", {{1, 0}, {2, 500000}}, {{50, 500001}}, 0, true},
  };
  for (const PersistentCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (auto [pn, t] : c.lost) send(f.space, f.cc, pn, t);
    for (auto [pn, t] : c.survivors) send(f.space, f.cc, pn, t);
    // Packets 1 and 2 are at least 3 below this number and are lost in one pass, while survivor 50
    // lies above it. With a max_ack_delay of 25000 the duration is 3 x 165000 = 495000.
    f.space.largest_acknowledged = {10, true};
    ASSERT_EQ(f.detect(1000000, c.max_ack_delay_us), EngineError::Ok);
    ASSERT_EQ(f.lost.size(), c.lost.size());
    // Persistent congestion drops the window to two 1200-byte packets and leaves no recovery
    // period behind. An ordinary loss halves 12000 and starts one.
    EXPECT_EQ(f.cc.congestion_window, c.persistent ? 2400u : 6000u);
    EXPECT_EQ(f.cc.recovery_start.present, !c.persistent);
  }
}

TEST(LossDetection, PersistentCongestionNeedsNoRttSample) {
  Fixture f;
  f.rtt = RttEstimator{};  // 333000 / 166500: duration 3 x 999000
  send(f.space, f.cc, 1, 0);
  // The duration comes from the initial values: 3 x (333000 + 4 x 166500) = 2997000, which this
  // span meets exactly.
  send(f.space, f.cc, 2, 2997000);
  f.space.largest_acknowledged = {5, true};
  ASSERT_EQ(f.detect(3000000), EngineError::Ok);
  EXPECT_EQ(f.cc.congestion_window, 2400u);
}

TEST(RecoverySpace, DiscardTakesItsPacketsOutOfFlight) {
  RecoverySpace a, b;
  CongestionController cc;
  send(a, cc, 0, 0, 1200);
  send(a, cc, 1, 0, 60, false);
  send(b, cc, 0, 0, 900);
  a.loss_time = {5, true};
  a.pto_count = 3;
  // The controller is shared, so just the 1200 bytes counted for this space come off and the other
  // space keeps its 900. Timer state is cleared too, so a discarded space cannot arm a timer.
  discard_recovery_space(a, cc);
  EXPECT_EQ(cc.bytes_in_flight, 900u);
  EXPECT_TRUE(a.sent.empty());
  EXPECT_FALSE(a.loss_time.present);
  EXPECT_FALSE(a.last_ack_eliciting_time.present);
  EXPECT_EQ(a.pto_count, 0u);
}

// Keeps the estimator's initial values, so the base probe period is 333000 + 4 x 166500 = 999000.
struct PtoFixture {
  RecoverySpace space;
  CongestionController cc;
  RttEstimator rtt;
};

TEST(ProbeTimeout, DeadlineBeforeAnyRttSample) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 999000}, {25000, 1024000}};
  for (auto [mad, period] : cases) {
    PtoFixture f;
    send(f.space, f.cc, 0, 5000);
    // The period runs from the send time, and max_ack_delay is added to it: 999000 + 25000 =
    // 1024000.
    MaybeU64 d = pto_deadline(f.space, f.rtt, mad);
    ASSERT_TRUE(d.present);
    EXPECT_EQ(d.value, 5000 + period);
  }
}

TEST(ProbeTimeout, NeedsAnOutstandingAckElicitingPacket) {
  PtoFixture f;
  EXPECT_FALSE(pto_deadline(f.space, f.rtt, 0).present) << "nothing sent";
  send(f.space, f.cc, 0, 0, 50, false);
  EXPECT_FALSE(pto_deadline(f.space, f.rtt, 0).present) << "only an ACK outstanding";
  send(f.space, f.cc, 1, 100);
  EXPECT_TRUE(pto_deadline(f.space, f.rtt, 0).present);
}

TEST(ProbeTimeout, BacksOffAndStopsAfterTwentyProbes) {
  PtoFixture f;
  send(f.space, f.cc, 0, 0);
  uint64_t fired = 0;
  for (uint32_t count = 0; count < 25; ++count) {
    MaybeU64 d = pto_deadline(f.space, f.rtt, 0);
    // Counts from 0 up to and including the constant still fire, which makes the 20 probes
    // expected below. After that there is no deadline, and even a very late call does not fire.
    if (count > kMaxPtoCount) {
      EXPECT_FALSE(d.present) << count;
      EXPECT_FALSE(on_pto_timeout(f.space, f.rtt, 0, true, UINT64_MAX / 2).present);
      continue;
    }
    ASSERT_TRUE(d.present) << count;
    // Each fired probe doubles the period: 999000, 1998000, 3996000 and so on. The call one
    // microsecond early must not raise the count, or the next deadline would be wrong.
    EXPECT_EQ(d.value, uint64_t{999000} << count);
    EXPECT_FALSE(on_pto_timeout(f.space, f.rtt, 0, true, d.value - 1).present);
    MaybeU64 oldest = on_pto_timeout(f.space, f.rtt, 0, true, d.value);
    ASSERT_TRUE(oldest.present);
    EXPECT_EQ(oldest.value, 0u);
    ++fired;
    // The probe re-sent the frames in a new ack-eliciting packet at time 0
    // again (a test shortcut that keeps the deadline arithmetic simple).
    f.space.pto_marker = {};
  }
  EXPECT_EQ(fired, 20u);
  EXPECT_EQ(f.space.pto_count, 20u);
}

TEST(ProbeTimeout, FiresOncePerLastAckElicitingPacket) {
  PtoFixture f;
  send(f.space, f.cc, 3, 1000);
  send(f.space, f.cc, 4, 2000, 50, false);
  send(f.space, f.cc, 5, 3000);
  // Counted from packet 5, the last ack-eliciting one; packet 4 carries just an ACK and does not
  // move the deadline.
  uint64_t at = 3000 + 999000;
  // A space that cannot send a probe must not use up a backoff step, so the count stays at 0.
  EXPECT_FALSE(on_pto_timeout(f.space, f.rtt, 0, false, at).present) << "no write keys";
  EXPECT_EQ(f.space.pto_count, 0u);

  MaybeU64 oldest = on_pto_timeout(f.space, f.rtt, 0, true, at);
  ASSERT_TRUE(oldest.present);
  EXPECT_EQ(oldest.value, 3u) << "the smallest ack-eliciting packet number";
  EXPECT_TRUE(pto_already_fired(f.space));
  // Firing marks the current last ack-eliciting packet, and the timer stays quiet until a newer
  // one is sent, however late it gets.
  EXPECT_FALSE(on_pto_timeout(f.space, f.rtt, 0, true, UINT64_MAX / 2).present) << "same last packet";
  EXPECT_EQ(f.space.pto_count, 1u);

  send(f.space, f.cc, 6, 5000);  // the probe itself
  EXPECT_FALSE(pto_already_fired(f.space));
  // Packet 6 arms the timer again from its own send time with one doubling: 5000 + 1998000 =
  // 2003000.
  EXPECT_EQ(pto_deadline(f.space, f.rtt, 0).value, 5000 + 2 * 999000u);
  EXPECT_TRUE(on_pto_timeout(f.space, f.rtt, 0, true, 5000 + 2 * 999000).present);
  EXPECT_EQ(f.space.pto_count, 2u);
}

}  // namespace
}  // namespace vask::quic::recovery
