/*
 * Applies the peer's NEW_CONNECTION_ID and RETIRE_CONNECTION_ID frames to the connection and
 * chooses the ID that packets are addressed to. Peer IDs sit in peer_cids keyed by sequence, while
 * sequence 0 is counted apart: it is held for as long as peer_retire_prior_to is 0. Nothing is
 * sent from here; retirements are left in retire_cid_to_send. When a frame retires the active ID,
 * the destination moves to the ID that the same frame brought.
 */
#include "quic/connection_ids.h"

#include <cstring>

namespace vask::quic {

namespace {

inline constexpr size_t kMaxCidLength = 20;
inline constexpr size_t kResetTokenLength = 16;

// Both pointers must have 16 readable bytes, so callers check the length first. Differing bits are
// gathered over the whole token, which keeps the running time independent of where the first
// mismatch lies.
bool tokens_equal(const uint8_t* a, const uint8_t* b) {
  uint8_t diff = 0;
  for (size_t i = 0; i < kResetTokenLength; ++i) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

bool cid_held(const QuicConnection& c, ByteSlice cid) {
  for (size_t i = 0; i < c.peer_cids.slot_count(); ++i) {
    const auto& slot = c.peer_cids.slot(i);
    if (slot.used && slot.value.cid.slice().equals(cid)) return true;
  }
  return false;
}

}  // namespace

EngineError switch_peer_connection_id(QuicConnection& c, uint64_t sequence) {
  if (sequence < c.peer_retire_prior_to) return EngineError::ProtocolViolation;
  const auto* p = c.peer_cids.find(sequence);
  if (!p || p->cid.length == 0 || p->cid.length > kMaxCidLength) return EngineError::ProtocolViolation;
  EngineError e = c.destination_cid.assign(p->cid.slice());
  if (!ok(e)) return e;
  // Set only after the copy succeeded, so the active sequence never names an ID that the
  // destination does not hold.
  c.destination_cid.present = true;
  c.active_peer_cid_sequence = sequence;
  return EngineError::Ok;
}

EngineError apply_new_connection_id(QuicConnection& c, uint64_t sequence, uint64_t retire_prior_to,
                                    ByteSlice cid, ByteSlice reset_token) {
  if (reset_token.len != kResetTokenLength || retire_prior_to > sequence || cid.len == 0 ||
      cid.len > kMaxCidLength)
    return EngineError::ProtocolViolation;

  // Example: with sequences 1, 2 and 3 stored and nothing retired yet, a Retire Prior To of 3 owes
  // three retirements (0, 1 and 2) and leaves only 3 stored.
  if (retire_prior_to > c.peer_retire_prior_to) {
    // Reserve first so the retirement is made whole or not at all.
    size_t owed = c.peer_retire_prior_to == 0 ? 1 : 0;
    for (size_t i = 0; i < c.peer_cids.slot_count(); ++i) {
      const auto& slot = c.peer_cids.slot(i);
      if (slot.used && slot.key < retire_prior_to) ++owed;
    }
    if (c.retire_cid_to_send.size() + owed > kMaxPendingRetirements) return EngineError::ProtocolViolation;
    EngineError e = c.retire_cid_to_send.reserve(c.retire_cid_to_send.size() + owed);
    if (!ok(e)) return e;
    if (c.peer_retire_prior_to == 0) (void)c.retire_cid_to_send.put(0, false);
    c.peer_retire_prior_to = retire_prior_to;
    // Erasing moves slots, so rescan after each removal.
    bool removed = true;
    while (removed) {
      removed = false;
      for (size_t i = 0; i < c.peer_cids.slot_count(); ++i) {
        const auto& slot = c.peer_cids.slot(i);
        if (slot.used && slot.key < retire_prior_to) {
          // Copied out because slot refers into the table that erase is about to rearrange.
          uint64_t seq = slot.key;
          (void)c.retire_cid_to_send.put(seq, false);
          c.peer_cids.erase(seq);
          removed = true;
          break;
        }
      }
    }
  }
  if (sequence < c.peer_retire_prior_to) return EngineError::Ok;

  if (const auto* known = c.peer_cids.find(sequence)) {
    if (!known->cid.slice().equals(cid) || !tokens_equal(known->reset_token, reset_token.ptr))
      return EngineError::ProtocolViolation;
  } else {
    if (c.destination_cid.slice().equals(cid) || cid_held(c, cid)) return EngineError::ProtocolViolation;
    // Counted after the retirement, so a frame can replace an ID at the limit. With a limit of 2
    // and sequences 0 and 1 held, a plain sequence 2 is refused; with Retire Prior To 1 held drops
    // to 1 and it is stored.
    uint64_t held = c.peer_cids.size() + (c.peer_retire_prior_to == 0 ? 1 : 0);
    if (held >= c.local_params.active_connection_id_limit) return EngineError::ProtocolViolation;
    PeerCidEntry p{};
    std::memcpy(p.cid.bytes, cid.ptr, cid.len);
    p.cid.length = uint8_t(cid.len);
    std::memcpy(p.reset_token, reset_token.ptr, kResetTokenLength);
    EngineError e = c.peer_cids.put(sequence, p);
    if (!ok(e)) return e;
  }
  if (c.active_peer_cid_sequence < c.peer_retire_prior_to) return switch_peer_connection_id(c, sequence);
  return EngineError::Ok;
}

EngineError apply_retire_connection_id(QuicConnection& c, uint64_t sequence) {
  if (c.packet_dcid_sequence.present && c.packet_dcid_sequence.value == sequence)
    return EngineError::ProtocolViolation;
  if (sequence > c.largest_issued_local_sequence) return EngineError::ProtocolViolation;
  if (sequence == 0) {
    if (!c.initial_cid_retired) {
      c.initial_cid_retired = true;
      c.local_cid_generation += 1;
    }
    return EngineError::Ok;
  }
  auto* l = c.local_cids.find(sequence);
  if (!l) return EngineError::ProtocolViolation;
  // The entry stays in the table, marked, so a repeated frame finds it and returns Ok without a
  // second bump of the generation.
  if (!l->retired) {
    l->retired = true;
    c.local_cid_generation += 1;
  }
  return EngineError::Ok;
}

bool is_peer_stateless_reset_token(const QuicConnection& c, const uint8_t token[16]) {
  bool found = false;
  for (size_t i = 0; i < c.peer_cids.slot_count(); ++i) {
    const auto& slot = c.peer_cids.slot(i);
    if (slot.used && tokens_equal(slot.value.reset_token, token)) found = true;
  }
  if (c.peer_params.stateless_reset_token_present && tokens_equal(c.peer_params.stateless_reset_token, token))
    found = true;
  return found;
}

}  // namespace vask::quic
