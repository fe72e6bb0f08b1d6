/*
 * Exercises both directions of ACK range handling against literal tables. One half records
 * received packet numbers into a ReceivedPackets tracker and checks the joined ranges, the bound
 * of 32 and the floor below which everything counts as received. The other half encodes ACK
 * frames, decodes them with decode_acked_ranges and checks the resulting ranges or the refusal.
 * Two tests join the halves by writing a tracker out as a frame and decoding it again. Ranges run
 * from highest to lowest on both sides, so the comparisons depend on order.
 */
#include "quic/ack_ranges.h"

#include <vector>

#include <gtest/gtest.h>

#include "quic/recovery_test_util.h"

namespace vask::quic::recovery {
namespace {

using testing::ack_of;
using testing::AckFrameBytes;
using testing::encode_ack;
using testing::RawAck;

// Copies only the first count entries, so whatever the unused slots hold can't affect a
// comparison. The order is kept, which lets the tables also check that the highest range comes
// first.
std::vector<std::pair<uint64_t, uint64_t>> ranges_of(const ReceivedPackets& r) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (size_t i = 0; i < r.count; ++i) out.push_back({r.ranges[i].low, r.ranges[i].high});
  return out;
}

struct RecordCase {
  const char* name;
  std::vector<uint64_t> numbers;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // highest first
};

TEST(ReceivedPackets, RecordsAndJoinsRanges) {
  const RecordCase cases[] = {
      {"in order forms one range", {0, 1, 2, 3}, {{0, 3}}},
      {"reverse order forms one range", {3, 2, 1, 0}, {{0, 3}}},
      {"gaps keep ranges apart, highest first", {0, 2, 5}, {{5, 5}, {2, 2}, {0, 0}}},
      {"filling a gap joins both neighbours", {0, 2, 1}, {{0, 2}}},
      {"extending high joins the range above", {5, 7, 6}, {{5, 7}}},
      {"extending low joins the range below", {2, 4, 3}, {{2, 4}}},
      {"a duplicate changes nothing", {4, 4, 5, 4}, {{4, 5}}},
      {"an old number lands between ranges", {10, 1, 5}, {{10, 10}, {5, 5}, {1, 1}}},
      {"low - 1 of the lowest range", {9, 8, 3}, {{8, 9}, {3, 3}}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedPackets r;
    for (uint64_t n : c.numbers) received_record(r, n);
    EXPECT_EQ(ranges_of(r), c.ranges);
    // Every number is looked up again after the last insert, so a join that loses a number on the
    // way is caught even where the final ranges look plausible.
    for (uint64_t n : c.numbers) EXPECT_TRUE(received_contains(r, n));
  }
}

TEST(ReceivedPackets, ContainsOnlyRecordedNumbers) {
  ReceivedPackets r;
  for (uint64_t n : {2, 3, 7, 9}) received_record(r, n);
  // The tracker holds 2..3, 7 and 9. The table asks for both sides of each edge, including 8, a
  // gap of a single number.
  const std::pair<uint64_t, bool> cases[] = {{0, false}, {1, false}, {2, true},  {3, true}, {4, false},
                                             {6, false}, {7, true},  {8, false}, {9, true}, {10, false}};
  for (auto [n, want] : cases) EXPECT_EQ(received_contains(r, n), want) << n;
}

// 32 disjoint ranges: 100, 102, ..., 162.
ReceivedPackets full_tracker() {
  ReceivedPackets r;
  // The step of 2 leaves one number missing between neighbours, so no two entries join and each
  // takes a slot of its own.
  for (uint64_t n = 100; n < 164; n += 2) received_record(r, n);
  return r;
}

TEST(ReceivedPackets, ThirtyOneRangesLeaveTheFloorAlone) {
  ReceivedPackets r;
  for (uint64_t n = 100; n < 162; n += 2) received_record(r, n);
  ASSERT_EQ(r.count, 31u);
  EXPECT_EQ(r.floor, 0u);
  EXPECT_FALSE(received_contains(r, 50));
  // 50 is below all 31 ranges but the floor is still 0, so it is recorded as a new lowest range
  // rather than treated as a duplicate.
  received_record(r, 50);  // the 32nd range raises the floor to its own low
  EXPECT_EQ(r.count, 32u);
  EXPECT_EQ(r.floor, 50u);
}

TEST(ReceivedPackets, ThirtyTwoRangesBound) {
  ReceivedPackets r = full_tracker();
  ASSERT_EQ(r.count, 32u);
  EXPECT_EQ(r.floor, 100u);
  EXPECT_TRUE(received_contains(r, 99)) << "below the floor counts as received";

  // Below every range and below the floor: not recorded, still a duplicate.
  received_record(r, 98);
  EXPECT_EQ(r.count, 32u);
  EXPECT_EQ(r.ranges[31].low, 100u);

  // A new range between others drops the lowest and raises the floor.
  received_record(r, 170);
  // 170 does not touch 162, so it needs a slot of its own while all 32 are taken. The range
  // holding 100 gives way, and the floor moves to 102, the low end of the lowest range left.
  EXPECT_EQ(r.count, 32u);
  EXPECT_EQ(r.ranges[0].low, 170u);
  EXPECT_EQ(r.ranges[31].low, 102u);
  EXPECT_EQ(r.floor, 102u);
  EXPECT_TRUE(received_contains(r, 100));
  // 101 was never recorded. It counts as received only because it is now below the floor of 102.
  EXPECT_TRUE(received_contains(r, 101));

  // Joining ranges frees a slot without touching the floor.
  received_record(r, 103);
  // 103 closes the hole between 102 and 104, so two ranges become one and the lowest range moves
  // from index 31 to index 30.
  EXPECT_EQ(r.count, 31u);
  EXPECT_EQ(r.ranges[30].low, 102u);
  EXPECT_EQ(r.ranges[30].high, 104u);
  EXPECT_EQ(r.floor, 102u);
}

TEST(ReceivedPackets, AckFrameReportsEveryRange) {
  ReceivedPackets r;
  for (uint64_t n : {0, 1, 2, 5, 9, 10, 40}) received_record(r, n);
  ByteBuffer out;
  ASSERT_EQ(write_received_ack(r, 0, out), EngineError::Ok);
  QuicFrame f = decode_frame(out.slice());
  ASSERT_EQ(f.error, EngineError::Ok);
  // The decoded length must cover the whole buffer, so the writer left nothing after the frame.
  EXPECT_EQ(f.length, out.size());
  EXPECT_EQ(f.largest_acknowledged, 40u);
  EXPECT_EQ(f.ack_delay, 0u);
  EXPECT_FALSE(f.ecn_present);
  AckedRanges acked;
  // 41 is the smallest next packet number that admits a largest acknowledged of 40.
  ASSERT_EQ(decode_acked_ranges(f, 41, &acked), EngineError::Ok);
  ASSERT_EQ(acked.count, r.count);
  for (size_t i = 0; i < r.count; ++i) {
    EXPECT_EQ(acked.ranges[i].low, r.ranges[i].low);
    EXPECT_EQ(acked.ranges[i].high, r.ranges[i].high);
  }

  ReceivedPackets empty;
  ByteBuffer none;
  // An empty tracker is not an error: the call succeeds and writes no bytes.
  ASSERT_EQ(write_received_ack(empty, 0, none), EngineError::Ok);
  EXPECT_TRUE(none.empty());
}

TEST(ReceivedPackets, FullTrackerRoundTripsThroughAnAckFrame) {
  ReceivedPackets r = full_tracker();
  ByteBuffer out;
  ASSERT_EQ(write_received_ack(r, 0, out), EngineError::Ok);
  QuicFrame f = decode_frame(out.slice());
  ASSERT_EQ(f.error, EngineError::Ok);
  // The frame's count leaves out the first range, which has its own field, so 32 ranges give a
  // count of 31.
  EXPECT_EQ(f.ack_range_count, 31u);
  AckedRanges acked;
  ASSERT_EQ(decode_acked_ranges(f, 163, &acked), EngineError::Ok);
  EXPECT_EQ(acked.count, 32u);
  EXPECT_EQ(acked.smallest, 100u);
}

struct DecodeCase {
  const char* name;
  RawAck ack;
  uint64_t next_packet_number;
  EngineError want;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // expected on success, highest first
};

TEST(AckedRanges, ValidatesTheFrame) {
  // RawAck lists the largest, the delay, the first range length and then pairs of gap and length.
  // For {20, 0, 2, {{1, 3}}} the first range is 18..20; the next one ends at 18 - 1 - 2 = 15 and
  // starts at 15 - 3 = 12. From a low of 10, a gap of 8 therefore ends at 0 and a gap of 9 has
  // nowhere to end.
  const DecodeCase cases[] = {
      {"single range", {10, 0, 3, {}}, 11, EngineError::Ok, {{7, 10}}},
      {"first range reaching packet 0", {5, 0, 5, {}}, 6, EngineError::Ok, {{0, 5}}},
      {"first range above largest", {5, 0, 6, {}}, 6, EngineError::ProtocolViolation, {}},
      {"largest is the next packet number: never sent", {6, 0, 0, {}}, 6, EngineError::ProtocolViolation, {}},
      {"largest above anything sent", {100, 0, 0, {}}, 6, EngineError::ProtocolViolation, {}},
      {"nothing sent yet", {0, 0, 0, {}}, 0, EngineError::ProtocolViolation, {}},
      {"two ranges", {20, 0, 2, {{1, 3}}}, 21, EngineError::Ok, {{18, 20}, {12, 15}}},
      {"second range ends exactly at 0", {10, 0, 0, {{0, 8}}}, 11, EngineError::Ok, {{10, 10}, {0, 8}}},
      {"second range one below 0", {10, 0, 0, {{0, 9}}}, 11, EngineError::ProtocolViolation, {}},
      {"gap one too large for any range below", {10, 0, 0, {{9, 0}}}, 11, EngineError::ProtocolViolation, {}},
      {"gap leaving only packet 0", {10, 0, 0, {{8, 0}}}, 11, EngineError::Ok, {{10, 10}, {0, 0}}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    AckFrameBytes b;
    encode_ack(c.ack, &b);
    AckedRanges acked;
    acked.count = 99;  // must stay untouched on failure
    ASSERT_EQ(decode_acked_ranges(b.frame, c.next_packet_number, &acked), c.want);
    if (c.want != EngineError::Ok) {
      EXPECT_EQ(acked.count, 99u);
      continue;
    }
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (size_t i = 0; i < acked.count; ++i) got.push_back({acked.ranges[i].low, acked.ranges[i].high});
    EXPECT_EQ(got, c.ranges);
  }
}

// n single-packet ranges at 2 x (n - 1), ..., 2, 0 plus an optional bad
// extra pair at the end.
RawAck many_ranges(size_t n) {
  std::vector<AckRange> ranges;
  for (size_t i = 0; i < n; ++i) {
    // The lowest packet is 1000 whatever n is: n = 3 gives 1004, 1002, 1000.
    uint64_t pn = 1000 + 2 * (n - 1 - i);
    ranges.push_back({pn, pn});
  }
  return ack_of(ranges);
}

TEST(AckedRanges, KeepsTheFirstThirtyTwoRanges) {
  const std::pair<size_t, size_t> cases[] = {{31, 31}, {32, 32}, {33, 32}, {40, 32}};
  for (auto [n, held] : cases) {
    SCOPED_TRACE(n);
    AckFrameBytes b;
    encode_ack(many_ranges(n), &b);
    AckedRanges acked;
    ASSERT_EQ(decode_acked_ranges(b.frame, 5000, &acked), EngineError::Ok);
    EXPECT_EQ(acked.count, held);
    // With n = 40 and 32 held, the lowest 8 ranges are left out: 1000 + 2 x 8 = 1016. Packet 1014
    // is then in the frame but not in the result.
    uint64_t lowest_held = 1000 + 2 * (n - held);
    EXPECT_EQ(acked.smallest, lowest_held);
    EXPECT_TRUE(acked.contains(lowest_held));
    EXPECT_FALSE(acked.contains(lowest_held - 1));
    if (n > held) { EXPECT_FALSE(acked.contains(lowest_held - 2)) << "range beyond the 32nd is not used"; }
  }
}

TEST(AckedRanges, PairsBeyondTheThirtySecondAreStillValidated) {
  RawAck a = many_ranges(40);
  a.pairs.push_back({5000, 0});  // the 41st range would reach below 0
  AckFrameBytes b;
  encode_ack(a, &b);
  AckedRanges acked;
  // The first 40 ranges end at packet 1000 and are valid. A decoder that stopped reading once it
  // held 32 would return Ok here.
  EXPECT_EQ(decode_acked_ranges(b.frame, 5000, &acked), EngineError::ProtocolViolation);
}

TEST(AckedRanges, ContainsTable) {
  AckFrameBytes b;
  encode_ack(ack_of({{18, 20}, {12, 15}, {3, 3}}), &b);
  AckedRanges acked;
  ASSERT_EQ(decode_acked_ranges(b.frame, 21, &acked), EngineError::Ok);
  const std::pair<uint64_t, bool> cases[] = {{21, false}, {20, true},  {18, true},  {17, false}, {16, false},
                                             {15, true},  {12, true},  {11, false}, {4, false},  {3, true},
                                             {2, false},  {0, false}};
  for (auto [n, want] : cases) EXPECT_EQ(acked.contains(n), want) << n;
}

}  // namespace
}  // namespace vask::quic::recovery
