#include "quic/ack_processing.h"

#include <vector>

#include <gtest/gtest.h>

#include "quic/recovery_test_util.h"

namespace vask::quic::recovery {
namespace {

using testing::ack_of;
using testing::AckFrameBytes;
using testing::encode_ack;
using testing::RawAck;
using testing::send;
using testing::sent_numbers;
using testing::sorted;

// One space with packets 0 .. count-1 sent, packet n at time 1000 x n.
struct AckFixture {
  RecoverySpace space;
  CongestionController cc;
  RttEstimator rtt;
  PeerAckParameters peer;
  AckOutcome out;
  uint64_t next_pn = 0;
  size_t space_index = kRecoveryApplicationSpace;

  void send_packets(uint64_t count, uint64_t size = 1200, bool eliciting = true) {
    for (uint64_t i = 0; i < count; ++i, ++next_pn) send(space, cc, next_pn, 1000 * next_pn, size, eliciting);
  }
  EngineError ack(const RawAck& a, uint64_t now) {
    AckFrameBytes b;
    encode_ack(a, &b);
    return process_ack(b.frame, space_index, next_pn, peer, space, rtt, cc, now, &out);
  }
};

TEST(ProcessAck, RefusesAnAckOfAPacketNeverSent) {
  const std::pair<uint64_t, EngineError> cases[] = {
      {4, EngineError::Ok}, {5, EngineError::ProtocolViolation}, {1000, EngineError::ProtocolViolation}};
  for (auto [largest, want] : cases) {
    SCOPED_TRACE(largest);
    AckFixture f;
    f.send_packets(5);
    ASSERT_EQ(f.ack({largest, 0, 0, {}}, 100000), want);
    if (want == EngineError::Ok) continue;
    EXPECT_EQ(sent_numbers(f.space).size(), 5u) << "nothing changed";
    EXPECT_EQ(f.cc.bytes_in_flight, 6000u);
    EXPECT_FALSE(f.space.largest_acknowledged.present);
    EXPECT_FALSE(f.rtt.has_sample);
    EXPECT_TRUE(f.out.newly_acked.empty());
  }
}

TEST(ProcessAck, InvalidFrameChangesNothing) {
  struct Case {
    const char* name;
    RawAck ack;
    uint64_t exponent;
  };
  const Case cases[] = {
      {"second range below packet 0", {9, 0, 0, {{0, 9}}}, 3},
      {"first range above largest", {3, 0, 4, {}}, 3},
      {"ack delay exponent 21", {9, 0, 9, {}}, 21},
      {"ack delay overflows the shift", {9, uint64_t{1} << 61, 9, {}}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckFixture f;
    f.send_packets(10);
    f.space.pto_count = 2;
    f.peer.ack_delay_exponent = c.exponent;
    EXPECT_EQ(f.ack(c.ack, 100000), EngineError::ProtocolViolation);
    EXPECT_EQ(f.space.sent.size(), 10u);
    EXPECT_EQ(f.space.pto_count, 2u);
    EXPECT_EQ(f.cc.congestion_window, 12000u);
  }
}

TEST(ProcessAck, ExponentIsOnlyCheckedInTheApplicationSpace) {
  AckFixture f;
  f.space_index = kRecoveryHandshakeSpace;
  f.peer.ack_delay_exponent = 21;
  f.send_packets(1);
  EXPECT_EQ(f.ack({0, 1000, 0, {}}, 100000), EngineError::Ok);
  EXPECT_EQ(f.rtt.latest_rtt, 100000u);
}

TEST(ProcessAck, AcknowledgesOnlyPacketsInTheRanges) {
  AckFixture f;
  f.send_packets(20);
  ASSERT_EQ(f.ack(ack_of({{17, 19}, {10, 12}, {2, 2}}), 100000), EngineError::Ok);
  EXPECT_EQ(sorted(f.out.newly_acked), (std::vector<uint64_t>{2, 10, 11, 12, 17, 18, 19}));
  EXPECT_EQ(f.space.largest_acknowledged.value, 19u);
  // Packets 0, 1 and 3..9 are 3 or more below 19; 13 to 14 also; 15 and 16 survive.
  EXPECT_EQ(sorted(f.out.lost), (std::vector<uint64_t>{0, 1, 3, 4, 5, 6, 7, 8, 9, 13, 14, 15, 16}));
  EXPECT_TRUE(sent_numbers(f.space).empty());
}

TEST(ProcessAck, ThirtyTwoRangesOfForty) {
  AckFixture f;
  f.send_packets(80);
  // Ranges {78}, {76}, ..., {0}: 40 single packets, the lowest 8 unused.
  std::vector<AckRange> ranges;
  for (int i = 0; i < 40; ++i) ranges.push_back({uint64_t(78 - 2 * i), uint64_t(78 - 2 * i)});
  ASSERT_EQ(f.ack(ack_of(ranges), 200000), EngineError::Ok);
  std::vector<uint64_t> want;
  for (uint64_t pn = 16; pn <= 78; pn += 2) want.push_back(pn);
  EXPECT_EQ(sorted(f.out.newly_acked), want);
  for (uint64_t pn : f.out.lost) EXPECT_TRUE(pn % 2 == 1 || pn < 16) << pn;
}

TEST(ProcessAck, WindowGrowsPerAcknowledgedPacket) {
  struct Case {
    const char* name;
    uint64_t window, ssthresh;
    uint64_t want;
  };
  const Case cases[] = {{"slow start", 12000, UINT64_MAX, 13200}, {"congestion avoidance", 12000, 12000, 12120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckFixture f;
    f.cc.congestion_window = c.window;
    f.cc.ssthresh = c.ssthresh;
    f.send_packets(1);
    ASSERT_EQ(f.ack({0, 0, 0, {}}, 100000), EngineError::Ok);
    EXPECT_EQ(f.cc.congestion_window, c.want);
    EXPECT_EQ(f.cc.bytes_in_flight, 0u);
  }
}

TEST(ProcessAck, RttSampleFromTheLargestNewlyAcknowledged) {
  AckFixture f;
  f.send_packets(3);  // times 0, 1000, 2000
  ASSERT_EQ(f.ack({2, 0, 2, {}}, 102000), EngineError::Ok);
  EXPECT_EQ(f.rtt.latest_rtt, 100000u);
  EXPECT_EQ(f.rtt.smoothed_rtt, 100000u);
  EXPECT_EQ(f.rtt.rttvar, 50000u);

  // A second ACK: 200000 with a reported delay of 2500 x 2^3 = 20000.
  f.send_packets(1);  // packet 3 at 3000
  ASSERT_EQ(f.ack({3, 2500, 0, {}}, 203000), EngineError::Ok);
  EXPECT_EQ(f.rtt.latest_rtt, 200000u);
  EXPECT_EQ(f.rtt.smoothed_rtt, (700000u + 180000u) / 8);
  EXPECT_EQ(f.rtt.rttvar, (150000u + 80000u) / 4);
}

TEST(ProcessAck, AckDelayIsCappedByMaxAckDelay) {
  AckFixture f;
  f.send_packets(2);
  ASSERT_EQ(f.ack({0, 0, 0, {}}, 100000), EngineError::Ok);  // first sample 100000
  ASSERT_EQ(f.ack({1, 100000, 0, {}}, 1000 + 300000), EngineError::Ok);
  // 100000 << 3 is capped to 25000: adjusted 275000.
  EXPECT_EQ(f.rtt.smoothed_rtt, (700000u + 275000u) / 8);
}

TEST(ProcessAck, NonElicitingAckResetsPtoCountWithoutSample) {
  AckFixture f;
  f.send_packets(1, 50, false);
  f.space.pto_count = 4;
  ASSERT_EQ(f.ack({0, 0, 0, {}}, 100000), EngineError::Ok);
  EXPECT_EQ(f.space.pto_count, 0u);
  EXPECT_FALSE(f.rtt.has_sample);
  EXPECT_EQ(f.cc.congestion_window, 12000u) << "not in flight: no growth";
}

TEST(ProcessAck, DuplicateAndReorderedAcks) {
  AckFixture f;
  f.send_packets(6);
  ASSERT_EQ(f.ack(ack_of({{4, 5}}), 100000), EngineError::Ok);
  EXPECT_EQ(sorted(f.out.newly_acked), (std::vector<uint64_t>{4, 5}));
  const uint64_t window = f.cc.congestion_window;
  const RttEstimator rtt = f.rtt;
  f.space.pto_count = 1;

  // The same ACK again, before packet 3's loss time: nothing newly
  // acknowledged, no sample, pto_count stays.
  ASSERT_EQ(f.ack(ack_of({{4, 5}}), 100500), EngineError::Ok);
  EXPECT_TRUE(f.out.lost.empty());
  EXPECT_TRUE(f.out.newly_acked.empty());
  EXPECT_EQ(f.cc.congestion_window, window);
  EXPECT_EQ(f.rtt.smoothed_rtt, rtt.smoothed_rtt);
  EXPECT_EQ(f.rtt.latest_rtt, rtt.latest_rtt);
  EXPECT_EQ(f.space.pto_count, 1u);

  // An older ACK arriving late acknowledges what it still finds and never
  // lowers the largest acknowledged.
  ASSERT_EQ(f.ack(ack_of({{3, 3}}), 101000), EngineError::Ok);
  EXPECT_EQ(f.space.largest_acknowledged.value, 5u);
  EXPECT_EQ(sorted(f.out.newly_acked), (std::vector<uint64_t>{3}));
}

TEST(ProcessAck, EmptiedListClearsTimers) {
  AckFixture f;
  f.send_packets(2);
  f.space.loss_time = {5, true};
  ASSERT_EQ(f.ack(ack_of({{0, 1}}), 100000), EngineError::Ok);
  EXPECT_TRUE(f.space.sent.empty());
  EXPECT_FALSE(f.space.loss_time.present);
  EXPECT_FALSE(f.space.last_ack_eliciting_time.present);
}

TEST(ProcessAck, ClearsThePtoMarkerOnlyWhenSomethingWasAcknowledged) {
  AckFixture f;
  f.send_packets(3);
  f.space.pto_marker = {2000, true};
  ASSERT_EQ(f.ack({0, 0, 0, {}}, 100000), EngineError::Ok);
  EXPECT_FALSE(f.space.pto_marker.present);
  f.space.pto_marker = {2000, true};
  ASSERT_EQ(f.ack({0, 0, 0, {}}, 100000), EngineError::Ok);
  EXPECT_TRUE(f.space.pto_marker.present);
}

TEST(ProcessAck, LossFollowsTheAcknowledgement) {
  AckFixture f;
  f.send_packets(5);
  ASSERT_EQ(f.ack({4, 0, 0, {}}, 104000), EngineError::Ok);
  EXPECT_EQ(sorted(f.out.lost), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(sent_numbers(f.space), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(f.cc.recovery_start.value, 104000u) << "recovery starts with the ACK that revealed the loss";
  ASSERT_TRUE(f.space.loss_time.present);
  EXPECT_EQ(f.space.loss_time.value, 2000u + 9 * 100000u / 8);
  EXPECT_EQ(f.cc.bytes_in_flight, 2400u);
}

struct EcnStep {
  uint64_t ect0, ect1, ce;
  EngineError want;
  bool congestion;  // a congestion event ran for this ACK
};

TEST(ProcessAck, EcnCounts) {
  struct Case {
    const char* name;
    std::vector<EcnStep> steps;
  };
  const Case cases[] = {
      {"first report without CE", {{5, 0, 0, EngineError::Ok, false}}},
      {"first report with CE", {{5, 0, 1, EngineError::Ok, true}}},
      {"CE grows", {{5, 0, 0, EngineError::Ok, false}, {6, 0, 2, EngineError::Ok, true}}},
      {"CE unchanged", {{5, 0, 1, EngineError::Ok, true}, {9, 3, 1, EngineError::Ok, false}}},
      {"ECT0 decreases", {{5, 0, 0, EngineError::Ok, false}, {4, 0, 0, EngineError::ProtocolViolation, false}}},
      {"ECT1 decreases", {{5, 2, 0, EngineError::Ok, false}, {5, 1, 0, EngineError::ProtocolViolation, false}}},
      {"CE decreases", {{5, 0, 3, EngineError::Ok, true}, {5, 0, 2, EngineError::ProtocolViolation, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckFixture f;
    f.send_packets(10);
    uint64_t largest = 0;
    for (const EcnStep& s : c.steps) {
      uint64_t window = f.cc.congestion_window;
      RawAck a{largest, 0, 0, {}, true, s.ect0, s.ect1, s.ce};
      ASSERT_EQ(f.ack(a, 100000 + 1000 * largest), s.want);
      if (s.want != EngineError::Ok) {
        EXPECT_EQ(sorted(f.out.newly_acked), (std::vector<uint64_t>{largest})) << "acknowledgement already applied";
        EXPECT_EQ(f.space.peer_ecn.ect0, c.steps[0].ect0) << "counts not stored";
        break;
      }
      const uint64_t now = 100000 + 1000 * largest;
      EXPECT_EQ(f.cc.recovery_start.present && f.cc.recovery_start.value == now, s.congestion);
      if (s.congestion) { EXPECT_LT(f.cc.congestion_window, window); }
      largest += 3;  // far enough apart that no later step sees earlier losses as its own
    }
  }
}

TEST(ProcessAck, EcnCongestionInsideRecoveryIsIgnored) {
  AckFixture f;
  f.send_packets(10);
  congestion_on_event(f.cc, 0, 8000);  // recovery started at 8000 (when packet 8 left): window 6000
  RawAck a{5, 0, 0, {}, true, 1, 0, 1};
  ASSERT_EQ(f.ack(a, 200000), EngineError::Ok);
  EXPECT_EQ(f.cc.recovery_start.value, 8000u);
  // Packet 5 and the lost 0..2 were sent before the recovery began: no new
  // event.
  EXPECT_EQ(f.cc.congestion_window, 6000u);
}

// One loss episode, however many of its packets are found lost and in
// however many ACKs, reduces the window once; the recovery ends only with
// the acknowledgement of a packet sent after it began (RFC 9002 7.3.2).
TEST(ProcessAck, LossesOfOneFlightReduceTheWindowOnce) {
  AckFixture e;
  e.send_packets(20);  // one flight: packet n sent at 1000 x n
  auto send_at = [&](uint64_t time) { send(e.space, e.cc, e.next_pn++, time); };
  auto ack = [&](const std::vector<AckRange>& ranges, uint64_t now) {
    ASSERT_EQ(e.ack(ack_of(ranges), now), EngineError::Ok);
  };
  ack({{6, 9}}, 100000);  // 0..5 lost: the episode begins
  ASSERT_EQ(e.out.lost.size(), 6u);
  // Packets 6..9 grew the window in slow start to 16800 first, then it halved.
  const uint64_t halved = e.cc.congestion_window;
  ASSERT_EQ(halved, 8400u);
  // Packets of the same flight acknowledged: sent before the recovery
  // began, they neither end it nor grow the window.
  ack({{6, 14}}, 101000);
  EXPECT_TRUE(e.cc.recovery_start.present);
  EXPECT_EQ(e.cc.congestion_window, halved);
  // Packet 15 of that flight is found lost later: the same episode.
  ack({{16, 19}, {6, 14}}, 102000);
  ASSERT_EQ(e.out.lost.size(), 1u);
  EXPECT_EQ(e.cc.congestion_window, halved) << "halved once for the whole flight";
  // A packet sent after the recovery began ends it once acknowledged.
  send_at(150000);
  ack({{16, 20}, {6, 14}}, 200000);
  EXPECT_FALSE(e.cc.recovery_start.present);
  const uint64_t grown = e.cc.congestion_window;
  EXPECT_GT(grown, halved);
  // A loss after that is a new episode.
  send_at(210000);
  for (int i = 0; i < 3; ++i) send_at(211000);
  ack({{22, 24}, {16, 20}, {6, 14}}, 300000);
  ASSERT_EQ(e.out.lost.size(), 1u);
  EXPECT_LT(e.cc.congestion_window, grown);
}

}  // namespace
}  // namespace vask::quic::recovery
