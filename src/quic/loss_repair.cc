/*
 * Connects packet numbers to the frames they carried, so a loss puts the content back in line for
 * sending and an acknowledgement retires it. Both directions look a number up in the same
 * per-packet maps and erase the record, so a packet is settled once and a number without records
 * is passed over. Stream, CRYPTO and reset records live in each packet space, the other control
 * frames on the connection. A frame's owed state is kept apart from its packet record, which lets
 * a late loss or acknowledgement be compared with what is current.
 */
#include "quic/loss_repair.h"

#include "common/invariant.h"
#include "quic/loss_detection.h"
#include "quic/send_flush.h"
#include "quic/send_stream.h"
#include "quic/streams.h"

namespace vask::quic {

// The map checks are independent because one packet can carry several of these frames. With forget
// false the records survive, so the same packet can still be declared lost or acknowledged later.
EngineError owe_again(QuicConnection& c, uint64_t pn, bool forget, bool* owed) {
  EngineError e = EngineError::Ok;
  bool any = false;
  // A newer frame of the same kind carries the current value and is
  // repaired on its own, so only the latest one is owed again.
  if (const uint64_t* limit = c.max_data_packets.find(pn)) {
    // If the packet carried 1000 and receive_limit has since moved to 2000, nothing is owed here.
    if (*limit == c.receive_limit) any = c.credit_resend.max_data = true;
    if (forget) c.max_data_packets.erase(pn);
  }
  if (const StreamLimitSent* m = c.max_stream_data_packets.find(pn)) {
    // Copied because the erase below ends the life of the entry m points to.
    const StreamLimitSent sent = *m;
    if (forget) c.max_stream_data_packets.erase(pn);
    const ReceiveCredit* rc = c.receive_credits.find(sent.stream_id);
    const QuicRecvStream* rs = c.streams->recv.find(sent.stream_id);
    // Once the final size is known the peer needs no more credit.
    if (rc && rc->limit == sent.limit && !(rs && rs->final_size_known)) {
      e = c.credit_resend.max_stream_data.insert(sent.stream_id);
      any = ok(e);
    }
  }
  if (const StreamsLimitSent* m = c.max_streams_packets.find(pn)) {
    const StreamsLimitSent sent = *m;
    if (forget) c.max_streams_packets.erase(pn);
    const LocalStreamLimit& l = sent.bidirectional ? c.local_stream_limit_bidi : c.local_stream_limit_uni;
    if (l.limit == sent.limit) {
      (sent.bidirectional ? c.credit_resend.max_streams_bidi : c.credit_resend.max_streams_uni) = true;
      any = true;
    }
  }
  // This frame has no value that could go stale, so it is owed whenever the packet carried it.
  if (c.handshake_done_packets.find(pn)) {
    any = c.handshake_done_owed = true;
    if (forget) c.handshake_done_packets.erase(pn);
  }
  if (owed) *owed = any;
  return e;
}

// Converts milliseconds to microseconds: 25 becomes 25000. A product beyond 64 bits saturates, so
// a huge peer value means a very long delay rather than a short wrapped one.
uint64_t space_max_ack_delay_us(const QuicConnection& c, size_t space) {
  if (space != kApplicationSpace) return 0;
  uint64_t us;
  return __builtin_mul_overflow(c.peer_params.max_ack_delay, uint64_t{1000}, &us) ? UINT64_MAX : us;
}

EngineError repair_lost_packets(QuicConnection& c, size_t space, const Vec<uint64_t>& lost, uint64_t now) {
  PacketSpace& s = c.spaces[space];
  bool crypto_lost = false;
  EngineError e;
  for (uint64_t pn : lost) {
    if (const SentStreamRange* r = s.stream_ranges_sent.find(pn)) {
      const SentStreamRange range = *r;
      s.stream_ranges_sent.erase(pn);
      // A stream no longer in the send map has nothing left to resend, so its range is dropped.
      if (QuicStream* st = c.streams->send.find(range.stream_id))
        if (!ok(e = requeue_stream_range(*st, range.offset, range.length, range.fin))) return e;
    }
    if (const SentCryptoRange* r = s.crypto_ranges_sent.find(pn)) {
      const SentCryptoRange range = *r;
      s.crypto_ranges_sent.erase(pn);
      if (!ok(e = requeue_stream_range(s.crypto_send, range.offset, range.length, false))) return e;
      // Only noted here; sending waits until after the loop, when every lost range has been
      // requeued.
      crypto_lost = true;
    }
    if (const uint64_t* id = s.reset_stream_packets.find(pn)) {
      QuicStream* st = c.streams->send.find(*id);
      s.reset_stream_packets.erase(pn);
      // The reset may already have been acknowledged through another packet, in which case it is
      // not sent again.
      if (st && !st->reset_acked) st->reset_lost = true;
    }
    // The maps below are keyed by packet number alone, and numbers repeat across spaces. Without
    // this guard, losing Initial packet 3 would take the records of application packet 3.
    if (space != kApplicationSpace) continue;
    if (const uint64_t* id = c.stop_sending_packets.find(pn)) {
      // The owed entry stays and only its sent mark is cleared. No entry means that the request
      // was already settled, so nothing is revived.
      if (ErrorCodeAndSent* q = c.stop_sending_queue.find(*id)) q->sent = false;
      c.stop_sending_packets.erase(pn);
    }
    if (const uint64_t* seq = c.new_cid_packets.find(pn)) {
      if (NewConnectionIdOwed* o = c.new_cid_to_send.find(*seq)) o->sent = false;
      c.new_cid_packets.erase(pn);
    }
    if (const uint64_t* seq = c.retire_cid_packets.find(pn)) {
      if (bool* sent = c.retire_cid_to_send.find(*seq)) *sent = false;
      c.retire_cid_packets.erase(pn);
    }
    if (const uint64_t* data = c.path_challenge_packets.find(pn)) {
      if (PendingPathChallenge* p = c.pending_path_challenges.find(*data)) p->sent = false;
      c.path_challenge_packets.erase(pn);
    }
    if (const uint64_t* limit = c.data_blocked_packets.find(pn)) {
      // A report is repeated only while that same limit still blocks: one for 500 is dropped once
      // the recorded limit is 800.
      if (c.data_blocked.pending && c.data_blocked.limit == *limit) c.data_blocked.sent = false;
      c.data_blocked_packets.erase(pn);
    }
    if (const StreamLimitSent* b = c.stream_data_blocked_packets.find(pn)) {
      LimitAndSent* owed = c.stream_data_blocked_to_send.find(b->stream_id);
      if (owed && owed->limit == b->limit) owed->sent = false;
      c.stream_data_blocked_packets.erase(pn);
    }
    if (const StreamsLimitSent* b = c.streams_blocked_packets.find(pn)) {
      BlockedReport& r = b->bidirectional ? c.streams_blocked_bidi : c.streams_blocked_uni;
      if (r.pending && r.limit == b->limit) r.sent = false;
      c.streams_blocked_packets.erase(pn);
    }
    if (!ok(e = owe_again(c, pn, true, nullptr))) return e;
  }
  if (crypto_lost) return send_crypto_data(c, space, now);
  return EngineError::Ok;
}

// Mirror of repair_lost_packets: owed entries are removed instead of unmarked, so a later loss of
// another copy finds nothing to resend.
EngineError settle_acked_packets(QuicConnection& c, size_t space, const Vec<uint64_t>& acked) {
  PacketSpace& s = c.spaces[space];
  EngineError e;
  for (uint64_t pn : acked) {
    if (const SentStreamRange* r = s.stream_ranges_sent.find(pn)) {
      const SentStreamRange range = *r;
      s.stream_ranges_sent.erase(pn);
      if (QuicStream* st = c.streams->send.find(range.stream_id)) {
        if (!ok(e = ack_stream_range(*st, range.offset, range.length, range.fin))) return e;
        // Called last and by id, since releasing may remove the stream st points to.
        release_send_stream_if_finished(c, *c.streams, range.stream_id);
      }
    }
    if (const SentCryptoRange* r = s.crypto_ranges_sent.find(pn)) {
      const SentCryptoRange range = *r;
      s.crypto_ranges_sent.erase(pn);
      if (!ok(e = ack_stream_range(s.crypto_send, range.offset, range.length, false))) return e;
    }
    if (const uint64_t* idp = s.reset_stream_packets.find(pn)) {
      const uint64_t id = *idp;
      s.reset_stream_packets.erase(pn);
      if (QuicStream* st = c.streams->send.find(id)) {
        st->reset_acked = true;
        release_send_stream_if_finished(c, *c.streams, id);
      }
    }
    if (space != kApplicationSpace) continue;
    if (const uint64_t* id = c.stop_sending_packets.find(pn)) {
      c.stop_sending_queue.erase(*id);
      c.stop_sending_packets.erase(pn);
    }
    if (const uint64_t* seq = c.new_cid_packets.find(pn)) {
      c.new_cid_to_send.erase(*seq);
      c.new_cid_packets.erase(pn);
    }
    if (const uint64_t* seq = c.retire_cid_packets.find(pn)) {
      c.retire_cid_to_send.erase(*seq);
      c.retire_cid_packets.erase(pn);
    }
    // Only the packet record goes. Delivery of a challenge does not validate the path, so the
    // pending challenge is left in place.
    c.path_challenge_packets.erase(pn);
    // An acknowledged blocked report stays on record (sent) until the limit
    // rises: dropping it would report the same limit again at the next
    // flush, and every acknowledgement would draw another report.
    c.data_blocked_packets.erase(pn);
    c.stream_data_blocked_packets.erase(pn);
    if (const StreamsLimitSent* b = c.streams_blocked_packets.find(pn)) {
      BlockedReport& r = b->bidirectional ? c.streams_blocked_bidi : c.streams_blocked_uni;
      if (r.pending && r.limit == b->limit) r = BlockedReport{};
      c.streams_blocked_packets.erase(pn);
    }
    c.max_data_packets.erase(pn);
    c.max_stream_data_packets.erase(pn);
    c.max_streams_packets.erase(pn);
    // erase tells whether this packet carried the frame; an acknowledgement of any recorded copy
    // ends the debt.
    if (c.handshake_done_packets.erase(pn)) c.handshake_done_owed = false;
  }
  return EngineError::Ok;
}

EngineError forget_packets_before_retry(QuicConnection& c, uint64_t now) {
  // The numbers of all three spaces are gathered before anything is discarded, because the repair
  // below needs them after the lists are gone. Running out of memory here leaves the connection
  // unchanged.
  Vec<uint64_t> sent[3];
  for (size_t i = 0; i < 3; ++i) {
    recovery::RecoverySpace& r = c.spaces[i].recovery;
    EngineError e = sent[i].reserve(r.sent.size());
    if (!ok(e)) return e;
    r.sent.for_each([&](const SentPacket& p) { VASK_INVARIANT(ok(sent[i].push_back(p.packet_number))); });
  }
  for (PacketSpace& s : c.spaces) {
    recovery::discard_recovery_space(s.recovery, c.cc);
    // A leftover marker equal to a new last ack-eliciting send time would make pto_already_fired
    // suppress that packet's probe.
    s.recovery.pto_marker = {};
  }
  c.cc = recovery::CongestionController{};
  // Repair comes after the reset because it can send CRYPTO data at once, and those packets must
  // be counted by the new congestion state.
  for (size_t i = 0; i < 3; ++i) {
    EngineError e = repair_lost_packets(c, i, sent[i], now);
    if (!ok(e)) return e;
  }
  return EngineError::Ok;
}

EngineError detect_and_repair(QuicConnection& c, size_t space, uint64_t now) {
  // Detection appends to the vector, so numbers left from an earlier pass would be repaired again.
  c.lost_scratch.clear();
  EngineError e = recovery::detect_lost_packets(c.spaces[space].recovery, c.rtt, c.cc,
                                                space_max_ack_delay_us(c, space), now, &c.lost_scratch);
  if (!ok(e)) return e;
  return repair_lost_packets(c, space, c.lost_scratch, now);
}

}  // namespace vask::quic
