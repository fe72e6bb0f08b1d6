/*
 * Checks how the idle timeout is derived, armed and expired, and how the next wake-up time is
 * picked from all timers of a connection. Idle values come in as milliseconds, while periods,
 * deadlines and clock readings are in microseconds. The deadline tests change one fixture step by
 * step, so their later expectations depend on the packets and timeouts before them.
 */
#include "quic/timers.h"

#include <gtest/gtest.h>

#include "quic/loss_detection.h"
#include "quic/recovery_test_util.h"

namespace vask::quic::recovery {
namespace {

using testing::send;

// Here period is in microseconds, 1000 times the inputs, and is only compared when armed is true.
struct IdleCase {
  const char* name;
  uint64_t local_ms, peer_ms;
  bool armed;
  uint64_t period;
};

TEST(IdleTimer, PeriodIsTheSmallerNonZeroValue) {
  const IdleCase cases[] = {
      {"both zero disarms", 0, 0, false, 0},
      {"local zero takes the peer's", 0, 30000, true, 30000000},
      {"peer zero takes the local", 10000, 0, true, 10000000},
      {"smaller of the two", 10000, 30000, true, 10000000},
      {"product saturates", UINT64_MAX / 10, 0, true, UINT64_MAX},
  };
  for (const IdleCase& c : cases) {
    SCOPED_TRACE(c.name);
    MaybeU64 p = idle_timeout_period(c.local_ms, c.peer_ms);
    EXPECT_EQ(p.present, c.armed);
    if (c.armed) { EXPECT_EQ(p.value, c.period); }

    IdleTimer t;
    // Starts out armed, so the disarming case proves that an old deadline is cleared.
    t.deadline = {1, true};
    arm_idle_timer(t, c.local_ms, c.peer_ms, 0, 5000);
    EXPECT_EQ(t.deadline.present, c.armed);
    // Adding 5000 to a saturated period would wrap to a tiny deadline, so the sum must stay at the
    // maximum.
    if (c.armed) { EXPECT_EQ(t.deadline.value, c.period == UINT64_MAX ? UINT64_MAX : 5000 + c.period); }
  }
}

TEST(IdleTimer, PeriodIsAtLeastTheFloor) {
  // A floor of 999999 is just below the period of 1000000 and changes nothing; 3072000 replaces it
  // and gives 3077000.
  const std::pair<uint64_t, uint64_t> cases[] = {// {floor, deadline}: idle period 1 s, armed at 5000
                                                 {0, 1005000}, {999999, 1005000}, {3072000, 3077000}};
  for (auto [floor, deadline] : cases) {
    SCOPED_TRACE(floor);
    IdleTimer t;
    arm_idle_timer(t, 1000, 0, floor, 5000);
    EXPECT_EQ(t.deadline.value, deadline);
  }
  IdleTimer t;
  arm_idle_timer(t, 0, 0, 3072000, 5000);
  EXPECT_FALSE(t.deadline.present) << "no idle timeout stays none";
}

TEST(IdleTimer, DeadlineSumSaturates) {
  IdleTimer t;
  arm_idle_timer(t, 1000, 1000, 0, UINT64_MAX - 10);
  EXPECT_EQ(t.deadline.value, UINT64_MAX);
}

TEST(IdleTimer, ExpiresAtTheDeadline) {
  IdleTimer t;
  EXPECT_FALSE(check_idle_timeout(t, UINT64_MAX)) << "disarmed never expires";
  arm_idle_timer(t, 0, 30000, 0, 1000);
  // The deadline is 1000 + 30000000 = 30001000, and the timer expires on that very microsecond.
  EXPECT_FALSE(check_idle_timeout(t, 30000999));
  EXPECT_FALSE(t.timed_out);
  EXPECT_TRUE(check_idle_timeout(t, 30001000));
  EXPECT_TRUE(t.timed_out);
  arm_idle_timer(t, 0, 30000, 0, 50000000);
  EXPECT_TRUE(t.timed_out) << "a timeout is final";
}

struct DeadlineFixture {
  IdleTimer idle;
  RecoverySpace spaces[3];
  CongestionController cc;
  RttEstimator rtt;
  bool keys[3] = {true, true, true};

  MaybeU64 next() {
    // Only the application space adds 25000, which turns the base probe timeout of 999000 into
    // 1024000.
    SpaceTimerView views[3] = {{&spaces[0], keys[0], 0}, {&spaces[1], keys[1], 0}, {&spaces[2], keys[2], 25000}};
    return next_deadline(idle, views, 3, rtt);
  }
};

TEST(NextDeadline, EarliestCandidate) {
  DeadlineFixture f;
  EXPECT_FALSE(f.next().present) << "nothing armed";

  arm_idle_timer(f.idle, 0, 30000, 0, 0);
  EXPECT_EQ(f.next().value, 30000000u);

  send(f.spaces[2], f.cc, 0, 1000);  // application PTO at 1000 + 1024000
  EXPECT_EQ(f.next().value, 1025000u);

  send(f.spaces[0], f.cc, 0, 2000);  // Initial PTO at 2000 + 999000
  EXPECT_EQ(f.next().value, 1001000u);

  // A loss time counts even though this space has sent nothing.
  f.spaces[1].loss_time = {700000, true};
  EXPECT_EQ(f.next().value, 700000u);
}

TEST(NextDeadline, LeavesOutProbesThatCannotFire) {
  DeadlineFixture f;
  send(f.spaces[0], f.cc, 0, 0);
  f.keys[0] = false;
  EXPECT_FALSE(f.next().present) << "no write keys: handle_timeout would do nothing";
  f.keys[0] = true;
  EXPECT_EQ(f.next().value, 999000u);

  ASSERT_TRUE(on_pto_timeout(f.spaces[0], f.rtt, 0, true, 999000).present);
  EXPECT_FALSE(f.next().present) << "already fired for this packet";

  send(f.spaces[0], f.cc, 1, 999000);  // the probe
  // The timeout has doubled after one probe: 999000 + 1998000 = 2997000.
  EXPECT_EQ(f.next().value, 999000u + 2 * 999000u) << "backed off";
}

TEST(NextDeadline, NoProbeDeadlineAfterTwentyProbes) {
  DeadlineFixture f;
  send(f.spaces[2], f.cc, 0, 0);
  // The count is set directly to reach the last doubling that still yields a deadline.
  f.spaces[2].pto_count = 19;
  EXPECT_EQ(f.next().value, uint64_t{1024000} << 19);
  f.spaces[2].pto_count = 20;
  EXPECT_FALSE(f.next().present);
}

}  // namespace
}  // namespace vask::quic::recovery
