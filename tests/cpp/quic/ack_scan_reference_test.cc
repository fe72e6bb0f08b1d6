// ACK processing and loss detection against a reference that scans every
// sent packet for every ACK frame, the simple way: the searches over the
// ordered sent list must acknowledge and lose the same packets in the same
// order and leave the same recovery state. Also checks that the work an
// ACK frame costs follows the packets it settles, not the packets in
// flight.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "quic/ack_processing.h"
#include "quic/ack_ranges.h"
#include "quic/loss_detection.h"
#include "quic/recovery_test_util.h"

namespace vask::quic::recovery {
namespace {

using testing::ack_of;
using testing::AckFrameBytes;
using testing::encode_ack;
using testing::RawAck;
using testing::send;
using testing::sent_numbers;

// Clamps instead of wrapping, since a wrapped sum would turn a time far in the future into one
// long past and make a packet look overdue.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The recovery state of one space with the sent packets in a plain vector
// in sending order.
struct Reference {
  std::vector<SentPacket> sent;
  MaybeU64 largest_acknowledged, loss_time, last_ack_eliciting_time, pto_marker;
  uint32_t pto_count = 0;
  PeerEcnCounts ecn;
  CongestionController cc;
  RttEstimator rtt;

  void on_sent(const SentPacket& p) {
    sent.push_back(p);
    // Takes the time of the packet sent last, not the highest time seen, which differs when the
    // clock has stepped back between two sends.
    if (p.ack_eliciting) last_ack_eliciting_time = {p.time_sent, true};
    if (p.in_flight) congestion_on_sent(cc, p.size);
  }

  // Splits the sent packets into lost and kept, recomputes the loss timer from the kept ones, then
  // applies the congestion effects of the lost ones. It serves both the ACK path and the expired
  // loss timer.
  void detect(uint64_t max_ack_delay_us, uint64_t now, std::vector<uint64_t>* lost) {
    // Until something has been acknowledged there is no packet to measure against, so nothing can
    // be lost and loss_time is left as it is.
    if (!largest_acknowledged.present) return;
    const uint64_t largest = largest_acknowledged.value, delay = loss_delay(rtt);
    loss_time = {};
    uint64_t lost_bytes = 0;
    MaybeU64 largest_lost, earliest, latest;  // largest_lost: its send time
    std::vector<SentPacket> kept;
    for (const SentPacket& p : sent) {
      const uint64_t lost_at = saturating_add(p.time_sent, delay);
      // A packet stays if it is above the largest acknowledged, or if it is both close to it in
      // number and not yet overdue. With a threshold of 3 and a largest of 4, packets 0 and 1 are
      // lost at once, while 2 and 3 wait for their time.
      if (p.packet_number > largest || (largest - p.packet_number < kPacketThreshold && now < lost_at)) {
        // The earliest deadline is searched for rather than taken from the first kept packet,
        // because send times need not rise with packet numbers. Packets above the largest
        // acknowledged never set the timer.
        if (p.packet_number <= largest && (!loss_time.present || lost_at < loss_time.value))
          loss_time = {lost_at, true};
        kept.push_back(p);
        continue;
      }
      lost->push_back(p.packet_number);
      // Packets that were not in flight are still reported as lost, but they carry no bytes to
      // remove and must not cause a congestion event.
      if (!p.in_flight) continue;
      lost_bytes = saturating_add(lost_bytes, p.size);
      // Overwritten on each pass, so it ends as the send time of the highest-numbered lost packet,
      // even if an earlier packet has a later time.
      largest_lost = {p.time_sent, true};
      if (p.ack_eliciting) {
        if (!earliest.present || p.time_sent < earliest.value) earliest = {p.time_sent, true};
        if (!latest.present || p.time_sent > latest.value) latest = {p.time_sent, true};
      }
    }
    sent = kept;
    // All losses of one run are gathered into a single event, so the window is reduced at most
    // once however many packets were lost.
    if (largest_lost.present) {
      congestion_remove_from_flight(cc, lost_bytes);
      congestion_on_event(cc, largest_lost.value, now);
    }
    if (!earliest.present) return;
    // The probe period is the smoothed RTT plus four times the variation, at least the timer
    // granularity, plus the peer's delay. 100000, 50000 and 25000 give 100000 + 200000 + 25000 =
    // 325000, so the lost packets must span 975000. Each sum saturates.
    uint64_t var = rtt.rttvar > UINT64_MAX / 4 ? UINT64_MAX : rtt.rttvar * 4;
    if (var < kTimerGranularity) var = kTimerGranularity;
    uint64_t period = saturating_add(saturating_add(rtt.smoothed_rtt, var), max_ack_delay_us);
    // Three times this cap is exactly UINT64_MAX, so the multiplication in the next check can't
    // wrap.
    if (period > 0x5555555555555555ull) period = 0x5555555555555555ull;
    if (latest.value - earliest.value < 3 * period) return;
    // The list already holds only the survivors here. An ack-eliciting packet sent within the span
    // and still undecided rules out persistent congestion.
    for (const SentPacket& p : sent)
      if (p.ack_eliciting && p.time_sent >= earliest.value && p.time_sent <= latest.value) return;
    congestion_on_persistent(cc);
  }

  // Applies one frame in a fixed order: decode, acknowledge, RTT sample, ECN counts, loss
  // detection. Both decoding steps come before any change, so a frame refused there leaves the
  // state untouched.
  EngineError ack(const QuicFrame& f, size_t space_index, uint64_t next_pn, const PeerAckParameters& peer,
                  uint64_t now, std::vector<uint64_t>* acked_out, std::vector<uint64_t>* lost) {
    AckedRanges acked;
    EngineError e = decode_acked_ranges(f, next_pn, &acked);
    if (!ok(e)) return e;
    uint64_t ack_delay;
    e = decode_ack_delay(space_index, f.ack_delay, peer.ack_delay_exponent, peer.max_ack_delay_ms, &ack_delay);
    if (!ok(e)) return e;
    MaybeU64 largest_new;
    uint64_t largest_time = 0;
    bool any_eliciting = false;
    std::vector<SentPacket> kept;
    // The list is in sending order, so the acknowledged numbers come out ascending and largest_new
    // ends as the highest of them. The test compares that order too.
    for (const SentPacket& p : sent) {
      if (!acked.contains(p.packet_number)) {
        kept.push_back(p);
        continue;
      }
      acked_out->push_back(p.packet_number);
      if (p.in_flight) congestion_on_acked(cc, p.time_sent, p.size);
      largest_new = {p.packet_number, true};
      largest_time = p.time_sent;
      any_eliciting = any_eliciting || p.ack_eliciting;
    }
    sent = kept;
    if (largest_new.present) {
      if (!largest_acknowledged.present || largest_new.value > largest_acknowledged.value)
        largest_acknowledged = largest_new;
      // One eliciting packet among the newly acknowledged is enough for a sample, timed from the
      // highest of them. pto_count is reset even without a sample.
      if (any_eliciting) rtt_take_sample(rtt, now, largest_time, ack_delay);
      pto_count = 0;
    }
    if (sent.empty()) loss_time = last_ack_eliciting_time = {};
    // The counts are checked after the acknowledgement has been applied. A decrease therefore
    // returns an error with the packets already removed, but with the old counts and the PTO
    // marker kept and no loss detection run.
    if (f.ecn_present) {
      if (ecn.present && (f.ect0 < ecn.ect0 || f.ect1 < ecn.ect1 || f.ecn_ce < ecn.ecn_ce))
        return EngineError::ProtocolViolation;
      // A first report is measured against zero, so a CE count of 1 in it already counts as
      // growth.
      const bool grew = ecn.present ? f.ecn_ce > ecn.ecn_ce : f.ecn_ce > 0;
      ecn = {f.ect0, f.ect1, f.ecn_ce, true};
      // If the frame's largest packet was not newly acknowledged its send time is unknown here and
      // 0 stands in. That counts as sent before any running recovery, so it can start an event
      // only outside one.
      if (grew) congestion_on_event(cc, largest_new.present && largest_new.value == f.largest_acknowledged ? largest_time : 0, now);
    }
    if (largest_new.present) pto_marker = {};
    // The peer's delay counts only in the application space and is converted from milliseconds, so
    // 25 becomes 25000.
    detect(space_index == kRecoveryApplicationSpace ? peer.max_ack_delay_ms * 1000 : 0, now, lost);
    return EngineError::Ok;
  }
};

// Values are compared only when both sides are present, since the value left in an absent field
// has no meaning.
void expect_same(const MaybeU64& a, const MaybeU64& b, const char* what) {
  EXPECT_EQ(a.present, b.present) << what;
  if (a.present && b.present) { EXPECT_EQ(a.value, b.value) << what; }
}

std::vector<uint64_t> numbers(const Vec<uint64_t>& v) { return std::vector<uint64_t>(v.begin(), v.end()); }

// Random traffic in one space: sends (with a clock that rarely steps back),
// ACK frames with up to 40 ranges near what was sent, duplicates among
// them, ECN counts, and loss timers.
TEST(AckScanReference, SameOutcomeAndStateAsAFullScan) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    RecoverySpace space;
    CongestionController cc;
    RttEstimator rtt;
    Reference ref;
    PeerAckParameters peer;
    AckOutcome out;
    const size_t space_index = seed % 3;
    const uint64_t mad = space_index == kRecoveryApplicationSpace ? peer.max_ack_delay_ms * 1000 : 0;
    uint64_t next_pn = 0, now = 1000000, ect0 = 0, ce = 0;
    for (int step = 0; step < 1500; ++step) {
      const uint64_t r = rng() % 100;
      if (r < 55) {
        const uint64_t burst = 1 + rng() % 12;
        for (uint64_t k = 0; k < burst; ++k) {
          // Only seeds divisible by 5 step the clock back, by less than 3000 and for about one
          // packet in 16. The start at 1000000 leaves room below for that.
          now = seed % 5 == 0 && rng() % 16 == 0 ? now - rng() % 3000 : now + rng() % 4000;
          const bool eliciting = rng() % 5 != 0;
          const SentPacket p{next_pn++, now, 40 + rng() % 1200, uint8_t(eliciting), uint8_t(eliciting)};
          // The reservation is the step that can fail, so it comes before the record, and the
          // reference is told only after both.
          ASSERT_EQ(reserve_sent_packet(space), EngineError::Ok);
          record_sent_packet(space, cc, p);
          ref.on_sent(p);
        }
      } else if (r < 90 && next_pn > 0) {
        now += rng() % 20000;
        std::vector<AckRange> ranges;
        // Starts at most 5 below the last packet sent; the inner minimum keeps it from going below
        // packet 0 early in a run.
        uint64_t high = next_pn - 1 - std::min<uint64_t>(next_pn - 1, rng() % 6);
        for (size_t n = 1 + rng() % 40; n > 0; --n) {
          const uint64_t len = std::min<uint64_t>(high, rng() % 5);
          ranges.push_back({high - len, high});
          // Two is the smallest distance a frame can express: after a range starting at 18 the
          // next may end at 16, leaving 17 missing. The loop stops when the next range would fall
          // below 0.
          const uint64_t gap = 2 + rng() % 6;
          if (high - len < gap) break;
          high = high - len - gap;
        }
        RawAck a = ack_of(ranges, rng() % 100);
        if (rng() % 4 == 0) {
          a.ecn = true;
          // The totals only grow, because a count lower than the last one makes the frame a
          // protocol violation.
          ect0 += rng() % 3;
          ce += rng() % 8 == 0;
          a.ect0 = ect0;
          a.ce = ce;
        }
        AckFrameBytes b;
        encode_ack(a, &b);
        std::vector<uint64_t> want_acked, want_lost;
        const EngineError want = ref.ack(b.frame, space_index, next_pn, peer, now, &want_acked, &want_lost);
        const EngineError got = process_ack(b.frame, space_index, next_pn, peer, space, rtt, cc, now, &out);
        ASSERT_EQ(got, want);
        EXPECT_EQ(numbers(out.newly_acked), want_acked);
        EXPECT_EQ(numbers(out.lost), want_lost);
      } else if (space.loss_time.present) {
        // Moves the clock to the deadline if it is not there yet, so at least one packet is due
        // when detection runs.
        now = std::max(now, space.loss_time.value);
        std::vector<uint64_t> want_lost;
        ref.detect(mad, now, &want_lost);
        // The list still holds what the last frame reported, and detection is called directly
        // here, so it is emptied first.
        out.lost.clear();
        ASSERT_EQ(detect_lost_packets(space, rtt, cc, mad, now, &out.lost), EngineError::Ok);
        EXPECT_EQ(numbers(out.lost), want_lost);
      }
      std::vector<uint64_t> ref_numbers;
      for (const SentPacket& p : ref.sent) ref_numbers.push_back(p.packet_number);
      ASSERT_EQ(sent_numbers(space), ref_numbers) << "step " << step;
      EXPECT_EQ(cc.congestion_window, ref.cc.congestion_window);
      EXPECT_EQ(cc.bytes_in_flight, ref.cc.bytes_in_flight);
      EXPECT_EQ(cc.ssthresh, ref.cc.ssthresh);
      expect_same(cc.recovery_start, ref.cc.recovery_start, "recovery start");
      EXPECT_EQ(rtt.smoothed_rtt, ref.rtt.smoothed_rtt);
      EXPECT_EQ(rtt.rttvar, ref.rtt.rttvar);
      EXPECT_EQ(rtt.min_rtt, ref.rtt.min_rtt);
      expect_same(space.largest_acknowledged, ref.largest_acknowledged, "largest acknowledged");
      expect_same(space.loss_time, ref.loss_time, "loss time");
      expect_same(space.last_ack_eliciting_time, ref.last_ack_eliciting_time, "last ack-eliciting");
      expect_same(space.pto_marker, ref.pto_marker, "pto marker");
      EXPECT_EQ(space.pto_count, ref.pto_count);
      MaybeU64 oldest;
      for (const SentPacket& p : ref.sent)
        if (p.ack_eliciting && !oldest.present) oldest = {p.packet_number, true};
      expect_same(space.sent.oldest_ack_eliciting(), oldest, "oldest ack-eliciting");
      // A failed EXPECT doesn't end the test. Stopping at the first step that differs keeps later
      // steps from reporting mismatches that only follow from it.
      if (HasFailure()) return;
    }
  }
}

// The denial of service an unordered list invited: with 10,500 packets in
// flight, ACK frames that acknowledge nothing new (repeats of what was
// acknowledged, 32 ranges over old packets, the same range again and
// again) must read a record or two per range, where a scan of the list
// reads 21,000 per frame.
TEST(AckScanReference, AckOfNothingNewReadsFewRecords) {
  RecoverySpace space;
  CongestionController cc;
  cc.congestion_window = UINT64_MAX / 4;
  RttEstimator rtt;
  PeerAckParameters peer;
  AckOutcome out;
  const uint64_t in_flight = 10500;
  uint64_t next_pn = 0, now = 1000000;
  auto send_some = [&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) send(space, cc, next_pn++, now, 1200);
  };
  send_some(200);
  auto ack = [&](const std::vector<AckRange>& ranges) {
    AckFrameBytes b;
    encode_ack(ack_of(ranges), &b);
    EXPECT_EQ(process_ack(b.frame, kRecoveryApplicationSpace, next_pn, peer, space, rtt, cc, now, &out),
              EngineError::Ok);
  };
  // Acknowledged in pieces, with holes the peer filled later, so the
  // slots hold tombstones inside as well as before the first record.
  ack({{150, 199}, {100, 120}});
  ack({{121, 149}});
  now += 1000;
  send_some(in_flight);
  // Equality shows that packets 0..199 are all settled, so frames that stay below 200 can't find
  // anything.
  ASSERT_EQ(space.sent.size(), in_flight);

  std::vector<AckRange> many;
  // Builds 198..199, 194..195 and so on down to 74..75, 32 ranges in all.
  for (uint64_t high = 199; many.size() < 32; high -= 4) many.push_back({high - 1, high});
  const std::vector<std::vector<AckRange>> nothing_new = {
      {{150, 199}}, {{0, 199}}, many, {{121, 149}}, {{199, 199}, {100, 120}}};
  for (const auto& ranges : nothing_new) {
    const uint64_t before = space.sent.slots_examined();
    for (int repeat = 0; repeat < 100; ++repeat) ack(ranges);
    EXPECT_TRUE(out.newly_acked.empty() && out.lost.empty());
    // The counter is a running total, so only its growth is judged. The limit is 6 records per
    // frame for one range and 68 for 32 ranges, far below the 10500 in flight.
    EXPECT_LE(space.sent.slots_examined() - before, 100u * (2 * ranges.size() + 4)) << ranges.size() << " ranges";
  }
  // The largest acknowledged is still 199 and all remaining packets are above it, so none of the
  // repeats may have declared any of them lost.
  EXPECT_EQ(space.sent.size(), in_flight);

  // Acknowledging new packets costs about one record each, wherever they lie.
  const uint64_t base = 200;
  const std::vector<std::vector<AckRange>> fresh = {
      {{base + 100, base + 199}}, {{base + 5000, base + 5099}}, {{base + 10400, base + 10499}}};
  for (const auto& ranges : fresh) {
    const uint64_t before = space.sent.slots_examined();
    const size_t sent_before = space.sent.size();
    ack(ranges);
    // Settled covers lost packets as well as acknowledged ones. The first frame acknowledges
    // 300..399 and leaves 200..299 at least 3 behind, hence lost: 200 settled and a limit of 640
    // records.
    const uint64_t settled = sent_before - space.sent.size();
    EXPECT_EQ(out.newly_acked.size(), 100u);
    EXPECT_LE(space.sent.slots_examined() - before, 3 * settled + 40) << ranges[0].low;
  }
}

}  // namespace
}  // namespace vask::quic::recovery
