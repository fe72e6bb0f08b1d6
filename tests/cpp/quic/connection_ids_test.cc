/*
 * Exercises the connection ID bookkeeping of a QuicConnection without sending a packet: IDs the
 * peer offers, the retirements they force, switching the destination, retiring local IDs and
 * recognizing reset tokens. The helpers expand a one-byte tag into a whole ID or token, so a case
 * reads as a short row of numbers. add() passes one NEW_CONNECTION_ID through
 * apply_new_connection_id, and the tests then read peer_cids, retire_cid_to_send and the current
 * destination, which have to change together. Since nothing is acknowledged here, pending
 * retirements leave their set only when a test erases them.
 */
#include "quic/connection_ids.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vask::quic {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes cid(uint8_t tag, size_t n = 8) { return Bytes(n, tag); }
Bytes token(uint8_t tag) { return Bytes(16, tag); }
// The slice borrows the vector's bytes. Passing a temporary, as in sl(cid(0x22)), works only
// within the same full expression.
ByteSlice sl(const Bytes& b) { return ByteSlice(b.data(), b.size()); }

// The destination 0xee stands for the handshake ID, sequence 0. It counts towards cid_limit but is
// not in peer_cids, so checks for duplicates and for the limit must consider it separately.
std::unique_ptr<QuicConnection> make_connection(uint64_t cid_limit = 4) {
  auto c = std::make_unique<QuicConnection>();
  c->local_params.active_connection_id_limit = cid_limit;
  Bytes initial = cid(0xee);
  EXPECT_EQ(c->destination_cid.assign(sl(initial)), EngineError::Ok);
  return c;
}

EngineError add(QuicConnection& c, uint64_t seq, uint64_t rpt, uint8_t tag, uint8_t token_tag) {
  Bytes id = cid(tag), tok = token(token_tag);
  return apply_new_connection_id(c, seq, rpt, sl(id), sl(tok));
}

// Sequence, ID and token belong together. An exact repeat, as a retransmission brings, is
// accepted, while a known sequence with a different ID or token, or a known ID under a new
// sequence, is a violation. Each case starts from a fresh connection, so no refusal affects the
// next.
TEST(ConnectionIds, NewConnectionIdRules) {
  struct Case {
    const char* name;
    uint64_t seq, rpt;
    uint8_t tag, token_tag;
    EngineError want;
  };
  // Held before each case: sequence 1 with ID 0x11 and token 0xa1.
  const Case cases[] = {
      {"repeat of a known sequence", 1, 0, 0x11, 0xa1, EngineError::Ok},
      {"known sequence with another token", 1, 0, 0x11, 0xa2, EngineError::ProtocolViolation},
      {"known sequence with another ID", 1, 0, 0x12, 0xa1, EngineError::ProtocolViolation},
      {"new sequence reusing a held ID", 2, 0, 0x11, 0xa3, EngineError::ProtocolViolation},
      {"new sequence reusing the destination", 2, 0, 0xee, 0xa3, EngineError::ProtocolViolation},
      {"retire prior to above sequence", 2, 3, 0x22, 0xa3, EngineError::ProtocolViolation},
      {"fresh ID", 2, 0, 0x22, 0xa3, EngineError::Ok},
  };
  for (const Case& cs : cases) {
    auto c = make_connection();
    ASSERT_EQ(add(*c, 1, 0, 0x11, 0xa1), EngineError::Ok);
    EXPECT_EQ(add(*c, cs.seq, cs.rpt, cs.tag, cs.token_tag), cs.want) << cs.name;
  }
}

TEST(ConnectionIds, ActiveLimitAtAndBeyond) {
  // Limit 3: the handshake ID (sequence 0, not in the map) plus two more.
  auto c = make_connection(3);
  EXPECT_EQ(add(*c, 1, 0, 0x11, 0xa1), EngineError::Ok);
  EXPECT_EQ(add(*c, 2, 0, 0x22, 0xa2), EngineError::Ok);
  // Sequences 0, 1 and 2 already fill the limit of 3, and this frame retires none of them.
  EXPECT_EQ(add(*c, 3, 0, 0x33, 0xa3), EngineError::ProtocolViolation);
  // Retiring sequence 0 and 1 makes room again.
  EXPECT_EQ(add(*c, 3, 2, 0x33, 0xa3), EngineError::Ok);
  // Sequences 2 and 3 remain.
  EXPECT_EQ(c->peer_cids.size(), 2u);
}

TEST(ConnectionIds, RetirePriorToRetiresOnceAndSwitchesTheDestination) {
  auto c = make_connection();
  ASSERT_EQ(add(*c, 1, 0, 0x11, 0xa1), EngineError::Ok);
  ASSERT_EQ(add(*c, 2, 1, 0x22, 0xa2), EngineError::Ok);
  EXPECT_TRUE(c->retire_cid_to_send.contains(0));
  EXPECT_EQ(c->retire_cid_to_send.size(), 1u);
  // Retire Prior To 1 covers only sequences below 1, so sequence 1 stays held. The destination
  // nevertheless moves to 2, the ID this frame brought.
  EXPECT_EQ(c->active_peer_cid_sequence, 2u);
  EXPECT_TRUE(c->destination_cid.slice().equals(sl(cid(0x22))));
  ASSERT_EQ(add(*c, 3, 1, 0x33, 0xa3), EngineError::Ok);
  EXPECT_EQ(c->retire_cid_to_send.size(), 1u) << "a second Retire Prior To 1 retires nothing new";
  ASSERT_EQ(add(*c, 4, 3, 0x44, 0xa4), EngineError::Ok);
  EXPECT_TRUE(c->retire_cid_to_send.contains(1));
  EXPECT_TRUE(c->retire_cid_to_send.contains(2));
  EXPECT_FALSE(c->peer_cids.contains(1));
  EXPECT_FALSE(c->peer_cids.contains(2));
  EXPECT_EQ(c->active_peer_cid_sequence, 4u);
  // Below the largest Retire Prior To a frame changes nothing more.
  EXPECT_EQ(add(*c, 2, 0, 0x55, 0xa5), EngineError::Ok);
  // Sequence 2 is below the earlier Retire Prior To of 3, so the frame is accepted without storing
  // its ID, even though 0x55 differs from the 0x22 first seen under that sequence.
  EXPECT_FALSE(c->peer_cids.contains(2));
}

TEST(ConnectionIds, UnacknowledgedRetirementsAtAndBeyondTheirLimit) {
  auto c = make_connection(2);
  // Each frame retires every earlier ID; nothing is ever acknowledged.
  // Sequence 1 retires the handshake ID, each later one its predecessor.
  for (uint64_t seq = 1; seq <= kMaxPendingRetirements; ++seq)
    ASSERT_EQ(add(*c, seq, seq, uint8_t(seq), uint8_t(seq)), EngineError::Ok) << seq;
  // Sequence n retires n - 1, so the set now holds 0 to kMaxPendingRetirements - 1 and is exactly
  // full.
  EXPECT_EQ(c->retire_cid_to_send.size(), kMaxPendingRetirements);
  uint64_t next = kMaxPendingRetirements + 1;
  EXPECT_EQ(add(*c, next, next, 0xf1, 0xf1), EngineError::ProtocolViolation);
  EXPECT_EQ(c->peer_retire_prior_to, kMaxPendingRetirements) << "refused before any change";
  EXPECT_TRUE(c->peer_cids.contains(kMaxPendingRetirements));
  // Once acknowledged retirements leave the set, the peer may go on.
  c->retire_cid_to_send.erase(0);
  // The frame refused above now passes: its one retirement takes the slot just freed.
  EXPECT_EQ(add(*c, next, next, 0xf1, 0xf1), EngineError::Ok);
}

TEST(ConnectionIds, SwitchAtAndBelowRetirePriorTo) {
  auto c = make_connection();
  ASSERT_EQ(add(*c, 3, 0, 0x33, 0xa3), EngineError::Ok);
  ASSERT_EQ(add(*c, 5, 3, 0x55, 0xa5), EngineError::Ok);
  EXPECT_EQ(switch_peer_connection_id(*c, 3), EngineError::Ok) << "equal to Retire Prior To";
  EXPECT_TRUE(c->destination_cid.slice().equals(sl(cid(0x33))));
  // Set by hand, so sequence 3 is still in peer_cids. The refusal must come from comparing 3 with
  // 4, not from a failed lookup.
  c->peer_retire_prior_to = 4;
  EXPECT_EQ(switch_peer_connection_id(*c, 3), EngineError::ProtocolViolation);
  EXPECT_EQ(switch_peer_connection_id(*c, 9), EngineError::ProtocolViolation) << "unknown";
  EXPECT_TRUE(c->destination_cid.slice().equals(sl(cid(0x33)))) << "unchanged after a refusal";
}

TEST(ConnectionIds, RetireConnectionIdRules) {
  auto c = make_connection();
  // Sequence 2 counts as issued but has no entry in local_cids, which separates the "never issued"
  // check from the map lookup.
  c->largest_issued_local_sequence = 2;
  ASSERT_EQ(c->local_cids.put(1, LocalCidEntry{}), EngineError::Ok);
  c->packet_dcid_sequence = OptionalU64{1, true};
  EXPECT_EQ(apply_retire_connection_id(*c, 1), EngineError::ProtocolViolation) << "the carrying packet's ID";
  EXPECT_EQ(apply_retire_connection_id(*c, 3), EngineError::ProtocolViolation) << "never issued";
  EXPECT_EQ(apply_retire_connection_id(*c, 2), EngineError::ProtocolViolation) << "not in the map";
  c->packet_dcid_sequence = OptionalU64{};
  EXPECT_EQ(apply_retire_connection_id(*c, 1), EngineError::Ok);
  // A repeated retirement succeeds, whereas sequence 2, issued but never held, was refused: the
  // code has to tell an ID already retired from one it never had.
  EXPECT_EQ(apply_retire_connection_id(*c, 1), EngineError::Ok);
  // Sequence 0 is the initial ID, which has no map entry here; its retirement is recorded in
  // initial_cid_retired.
  EXPECT_EQ(apply_retire_connection_id(*c, 0), EngineError::Ok);
  EXPECT_TRUE(c->initial_cid_retired);
  EXPECT_EQ(c->local_cid_generation, 2u) << "each ID counts once";
}

TEST(ConnectionIds, StatelessResetTokenRecognition) {
  auto c = make_connection();
  ASSERT_EQ(add(*c, 1, 0, 0x11, 0xa1), EngineError::Ok);
  Bytes held = token(0xa1), other = token(0xb2), param = token(0xc3);
  EXPECT_TRUE(is_peer_stateless_reset_token(*c, held.data()));
  EXPECT_FALSE(is_peer_stateless_reset_token(*c, other.data()));
  EXPECT_FALSE(is_peer_stateless_reset_token(*c, param.data()));
  // The token from the transport parameters lives in peer_params and not beside an ID in
  // peer_cids, so recognition has to look in both places.
  std::memcpy(c->peer_params.stateless_reset_token, param.data(), 16);
  c->peer_params.stateless_reset_token_present = 1;
  EXPECT_TRUE(is_peer_stateless_reset_token(*c, param.data()));
}

}  // namespace
}  // namespace vask::quic
