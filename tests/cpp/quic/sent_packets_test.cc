/*
 * Checks the list of sent packets kept for loss recovery, which stays in packet number order while
 * records are removed from anywhere in it. One test walks through a small fixed case, including
 * the totals that sending updates beside the list. The other runs random operations on the list
 * and on a std::map in step and compares their answers.
 */
#include "quic/sent_packets.h"

#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "quic/recovery_test_util.h"

namespace vask::quic::recovery {
namespace {

using testing::send;
using testing::sent_numbers;

// remove takes a slot, not a packet number. first_at_or_above moves on to the next record when a
// number is gone, so the number found is checked as well.
size_t slot_of(const SentPacketList& l, uint64_t pn) {
  size_t i = l.first_at_or_above(pn);
  EXPECT_NE(i, l.end());
  EXPECT_EQ(l.at(i).packet_number, pn);
  return i;
}

TEST(SentPacketList, RemovalKeepsTheOthersInPacketOrder) {
  RecoverySpace s;
  CongestionController cc;
  // Packets 2, 4 and 9 elicit an ACK: 3 x 1200 = 3600 bytes in flight. Packet n is sent at time 10
  // x n, so the last of them gives the 90 checked below.
  for (uint64_t pn : {1, 2, 4, 9}) send(s, cc, pn, 10 * pn, 1200, pn != 1);
  EXPECT_EQ(cc.bytes_in_flight, 3600u) << "the non-eliciting packet is not in flight";
  EXPECT_EQ(s.sent.oldest_ack_eliciting().value, 2u);
  s.sent.remove(slot_of(s.sent, 2));
  EXPECT_EQ(sent_numbers(s), (std::vector<uint64_t>{1, 4, 9}));
  EXPECT_EQ(s.sent.oldest_ack_eliciting().value, 4u);
  EXPECT_EQ(s.sent.at(s.sent.first_at_or_above(2)).packet_number, 4u) << "a removed number leads to the next";
  s.sent.remove(slot_of(s.sent, 9));
  s.sent.remove(slot_of(s.sent, 4));
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.sent.first_at_or_above(5), s.sent.end());
  EXPECT_FALSE(s.sent.has_ack_eliciting());
  EXPECT_FALSE(s.sent.oldest_ack_eliciting().present);
  EXPECT_EQ(s.last_ack_eliciting_time.value, 90u) << "set by the last ack-eliciting packet recorded";
  send(s, cc, 11, 500, 40, false);
  EXPECT_EQ(s.last_ack_eliciting_time.value, 90u) << "an ACK-only packet leaves it";
  EXPECT_EQ(sent_numbers(s), (std::vector<uint64_t>{1, 11}));
}

// Random appends, removals and queries against a plain ordered map: the
// skip links, the compaction in reserve_one and the searches must agree
// with it at every step.
TEST(SentPacketList, AgreesWithAnOrderedMap) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    SentPacketList list;
    std::map<uint64_t, SentPacket> model;
    uint64_t pn = 0, now = 0;
    const bool clock_steps_back = seed % 4 == 0;
    for (int step = 0; step < 3000; ++step) {
      const uint64_t r = rng() % 100;
      if (r < 45 || model.empty()) {
        pn += 1 + rng() % 3;
        // In every fourth seed the time sometimes drops by up to 49, clamped at 0. Send times then
        // no longer rise with packet numbers, so a search by time can't rely on that order.
        now = clock_steps_back && rng() % 8 == 0 ? now - std::min<uint64_t>(now, rng() % 50) : now + rng() % 20;
        const bool eliciting = rng() % 4 != 0;
        const SentPacket p{pn, now, 100, uint8_t(eliciting), uint8_t(eliciting)};
        // Room is made before appending, because reserve_one is the step that reports a failure.
        ASSERT_EQ(list.reserve_one(), EngineError::Ok);
        list.append(p);
        model[pn] = p;
      } else if (r < 85) {
        // Remove a record: mostly near the front, as acknowledgements do.
        auto it = model.begin();
        // Half of the removals hit one of the first four records, the others any record. The model
        // is not empty here, since an empty one takes the append branch.
        std::advance(it, (rng() % 2 ? rng() % std::min<size_t>(model.size(), 4) : rng() % model.size()));
        list.remove(slot_of(list, it->first));
        model.erase(it);
      } else {
        // Reaches pn + 1, one past the newest packet, so the search that finds nothing is covered
        // too.
        const uint64_t probe = rng() % (pn + 2);
        auto it = model.lower_bound(probe);
        const size_t slot = list.first_at_or_above(probe);
        if (it == model.end()) {
          EXPECT_EQ(slot, list.end()) << probe;
        } else {
          ASSERT_NE(slot, list.end()) << probe;
          EXPECT_EQ(list.at(slot).packet_number, it->first) << probe;
        }
        // Both ends of the interval are inclusive, and it can be a single instant.
        const uint64_t from = rng() % (now + 2), to = from + rng() % 40;
        bool want = false;
        for (auto& [n, p] : model) want |= p.ack_eliciting && p.time_sent >= from && p.time_sent <= to;
        EXPECT_EQ(list.ack_eliciting_sent_within(from, to), want) << from << ".." << to;
      }
      ASSERT_EQ(list.size(), model.size());
      MaybeU64 oldest;
      size_t eliciting = 0;
      for (auto& [n, p] : model) {
        if (p.ack_eliciting && !oldest.present) oldest = {n, true};
        eliciting += p.ack_eliciting;
      }
      EXPECT_EQ(list.has_ack_eliciting(), eliciting > 0);
      EXPECT_EQ(list.oldest_ack_eliciting().present, oldest.present);
      // Compared even when nothing is present, so the list has to return the same value as a
      // default MaybeU64.
      EXPECT_EQ(list.oldest_ack_eliciting().value, oldest.value);
    }
    std::vector<uint64_t> got, want;
    list.for_each([&](const SentPacket& p) { got.push_back(p.packet_number); });
    for (auto& [n, p] : model) want.push_back(n);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace vask::quic::recovery
