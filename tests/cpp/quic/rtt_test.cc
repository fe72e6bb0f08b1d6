/*
 * Pins the arithmetic of the round-trip estimator, of ACK delay decoding and of the probe timeout,
 * with times in microseconds. The estimator is a plain struct whose fields the tests read and set
 * directly; rtt_take_sample updates it from a receive time, a send time and a reported delay.
 * probe_period then combines the smoothed value, the variation and the delay it is given.
 */
#include "quic/rtt.h"

#include <gtest/gtest.h>

namespace vask::quic::recovery {
namespace {

TEST(RttEstimator, StartsFromTheInitialRtt) {
  RttEstimator rtt;
  EXPECT_EQ(rtt.smoothed_rtt, 333000u);
  EXPECT_EQ(rtt.rttvar, 166500u);
  EXPECT_EQ(rtt.min_rtt, UINT64_MAX);
  EXPECT_FALSE(rtt.has_sample);
}

struct Sample {
  uint64_t rtt;
  uint64_t ack_delay;
};

struct SampleCase {
  const char* name;
  std::vector<Sample> samples;
  uint64_t latest, smoothed, var, min;
};

// From the second sample on, the variation is computed against the old smoothed value, before that
// value moves. For 100000 then 200000: (3 x 50000 + 100000) / 4 = 62500, then (7 x 100000 +
// 200000) / 8 = 112500. latest_rtt keeps the raw 200000 even where the delay is subtracted for the
// averages.
TEST(RttEstimator, Samples) {
  const SampleCase cases[] = {
      {"first sample sets smoothed and half of it as variation", {{100000, 0}}, 100000, 100000, 50000, 100000},
      {"first sample ignores the ack delay", {{100000, 40000}}, 100000, 100000, 50000, 100000},
      {"second sample without delay", {{100000, 0}, {200000, 0}}, 200000, 112500, 62500, 100000},
      // adjusted = 200000 - 50000: rttvar (150000 + 50000) / 4, smoothed (700000 + 150000) / 8.
      {"ack delay subtracted when it leaves at least min_rtt", {{100000, 0}, {200000, 50000}}, 200000, 106250,
       50000, 100000},
      // 120000 < 100000 + 30000: the delay is not subtracted.
      {"ack delay kept when it would go below min_rtt", {{100000, 0}, {120000, 30000}}, 120000, 102500, 42500,
       100000},
      {"latest equal to min_rtt + delay subtracts", {{100000, 0}, {130000, 30000}}, 130000, 100000, 37500, 100000},
      {"smaller sample lowers min_rtt", {{100000, 0}, {60000, 0}}, 60000, 95000, 47500, 60000},
  };
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    RttEstimator rtt;
    uint64_t now = 1000000;
    for (const Sample& s : c.samples) {
      rtt_take_sample(rtt, now + s.rtt, now, s.ack_delay);
      now += 1000000;
    }
    EXPECT_TRUE(rtt.has_sample);
    EXPECT_EQ(rtt.latest_rtt, c.latest);
    EXPECT_EQ(rtt.smoothed_rtt, c.smoothed);
    EXPECT_EQ(rtt.rttvar, c.var);
    EXPECT_EQ(rtt.min_rtt, c.min);
  }
}

TEST(RttEstimator, ClockGoingBackwardsIsNoSample) {
  RttEstimator rtt;
  // Received at 500 but sent at 1000: the unsigned difference would wrap to a huge value and ruin
  // the averages, so the fields must stay as they were.
  rtt_take_sample(rtt, 500, 1000, 0);
  EXPECT_FALSE(rtt.has_sample);
  EXPECT_EQ(rtt.smoothed_rtt, 333000u);
  EXPECT_EQ(rtt.min_rtt, UINT64_MAX);
}

struct DelayCase {
  const char* name;
  size_t space;
  uint64_t field, exponent, max_ack_delay_ms;
  EngineError want;
  uint64_t delay;
};

TEST(AckDelay, DecodesPerSpace) {
  // The field is shifted left by the exponent, then capped at max_ack_delay_ms x 1000: 10000 << 3
  // = 80000 becomes 25000. Overflow is judged on the shift, before the cap: 2^61 << 4 does not fit
  // in 64 bits and is refused, 2^60 << 3 fits and is capped.
  const DelayCase cases[] = {
      {"Initial space ignores the field", 0, 1000, 3, 25, EngineError::Ok, 0},
      {"Handshake space ignores a bad exponent", 1, 1000, 30, 25, EngineError::Ok, 0},
      {"application space shifts by the exponent", 2, 1000, 3, 25, EngineError::Ok, 8000},
      {"capped at max_ack_delay", 2, 10000, 3, 25, EngineError::Ok, 25000},
      {"exactly max_ack_delay", 2, 3125, 3, 25, EngineError::Ok, 25000},
      {"exponent 20 allowed", 2, 1, 20, 16383, EngineError::Ok, 1 << 20},
      {"exponent 21 refused", 2, 1, 21, 25, EngineError::ProtocolViolation, 0},
      {"shift past 64 bits refused", 2, uint64_t{1} << 61, 4, 25, EngineError::ProtocolViolation, 0},
      {"largest shift that fits is capped", 2, uint64_t{1} << 60, 3, 25, EngineError::Ok, 25000},
      {"max_ack_delay 0 caps to 0", 2, 7, 3, 0, EngineError::Ok, 0},
  };
  for (const DelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker: a refused field must leave the output untouched.
    uint64_t delay = 12345;
    ASSERT_EQ(decode_ack_delay(c.space, c.field, c.exponent, c.max_ack_delay_ms, &delay), c.want);
    EXPECT_EQ(delay, c.want == EngineError::Ok ? c.delay : 12345u);
  }
}

TEST(ProbePeriod, UsesAtLeastOneMillisecondOfVariation) {
  RttEstimator rtt;
  // 333000 + 4 x 166500 = 999000; the 25000 below is added on top.
  EXPECT_EQ(probe_period(rtt, 0), 333000u + 666000u);
  EXPECT_EQ(probe_period(rtt, 25000), 1024000u);
  rtt.smoothed_rtt = 10000;
  rtt.rttvar = 100;  // 4 x 100 < 1000
  EXPECT_EQ(probe_period(rtt, 0), 11000u);
}

}  // namespace
}  // namespace vask::quic::recovery
