/*
 * Runs the connection's timers: quic_next_timeout reports the earliest deadline, and the caller
 * passes the time to quic_handle_timeout once it is reached. That call checks idle expiry, then
 * loss times, then probe timeouts per packet space, then the client's anti-deadlock probe, and
 * ends with a flush. Probes mostly just mark old frames as unsent, so they depend on that flush to
 * reach the wire. Times share the clock handed to observe_clock, and the first reading re-times
 * what was sent before it.
 */
#include "quic/connection_timers.h"

#include <cstring>

#include "quic/loss_detection.h"
#include "quic/loss_repair.h"
#include "quic/packet_assembly.h"
#include "quic/send_flush.h"
#include "quic/send_stream.h"
#include "quic/streams.h"
#include "quic/timers.h"

namespace vask::quic {
namespace {

// False means either a failure or nothing left to send, so the caller has to look at *e to tell
// them apart.
bool requeue_and_check(QuicStream& st, const SentStreamRange& r, EngineError* e) {
  *e = requeue_stream_range(st, r.offset, r.length, r.fin);
  return ok(*e) && has_data_to_send(st);
}

// Re-sends what the oldest outstanding packet of the space carried, looking
// its entries up without removing them; a PING when nothing needs sending.
EngineError probe(QuicConnection& c, size_t space, uint64_t pn, uint64_t now) {
  PacketSpace& s = c.spaces[space];
  EngineError e = EngineError::Ok;
  if (const SentCryptoRange* r = s.crypto_ranges_sent.find(pn)) {
    // If requeuing leaves nothing to send, the search goes on to the other entries of the packet.
    // Crypto data is sent here at once, in the space being probed.
    if (!ok(e = requeue_stream_range(s.crypto_send, r->offset, r->length, false))) return e;
    if (has_data_to_send(s.crypto_send)) return send_crypto_data(c, space, now);
  }
  if (const SentStreamRange* r = s.stream_ranges_sent.find(pn)) {
    if (QuicStream* st = c.streams->send.find(r->stream_id)) {
      if (requeue_and_check(*st, *r, &e)) return EngineError::Ok;
      if (!ok(e)) return e;
    }
  }
  if (const uint64_t* id = s.reset_stream_packets.find(pn)) {
    if (QuicStream* st = c.streams->send.find(*id)) {
      if (!st->reset_acked) st->reset_lost = true;
      if (st->reset) return EngineError::Ok;
    }
  }
  // The frames below belong to 1-RTT packets only. Each lookup goes from the packet number to the
  // owed item and clears its sent flag; an item that is no longer owed is passed over.
  if (space == kApplicationSpace) {
    if (const uint64_t* id = c.stop_sending_packets.find(pn))
      if (ErrorCodeAndSent* q = c.stop_sending_queue.find(*id)) return q->sent = false, EngineError::Ok;
    if (const uint64_t* seq = c.new_cid_packets.find(pn))
      if (NewConnectionIdOwed* o = c.new_cid_to_send.find(*seq)) return o->sent = false, EngineError::Ok;
    if (const uint64_t* seq = c.retire_cid_packets.find(pn))
      if (bool* sent = c.retire_cid_to_send.find(*seq)) return *sent = false, EngineError::Ok;
    if (const uint64_t* data = c.path_challenge_packets.find(pn))
      if (PendingPathChallenge* p = c.pending_path_challenges.find(*data)) return p->sent = false, EngineError::Ok;
    // A blocked report is repeated only if its limit is still the current one. If the packet
    // reported 1000 and the connection is now blocked at 2000, the old report is stale and is not
    // sent again.
    if (const uint64_t* limit = c.data_blocked_packets.find(pn))
      if (c.data_blocked.pending && c.data_blocked.limit == *limit) return c.data_blocked.sent = false, EngineError::Ok;
    if (const StreamLimitSent* b = c.stream_data_blocked_packets.find(pn)) {
      LimitAndSent* owed = c.stream_data_blocked_to_send.find(b->stream_id);
      if (owed && owed->limit == b->limit) return owed->sent = false, EngineError::Ok;
    }
    if (const StreamsLimitSent* b = c.streams_blocked_packets.find(pn)) {
      BlockedReport& r = b->bidirectional ? c.streams_blocked_bidi : c.streams_blocked_uni;
      if (r.pending && r.limit == b->limit) return r.sent = false, EngineError::Ok;
    }
    bool owed = false;
    if (!ok(e = owe_again(c, pn, false, &owed))) return e;
    if (owed) return EngineError::Ok;
  }
  // 0x01 is a PING frame and the zero bytes after it are PADDING frames, which bring the packet to
  // the minimum payload.
  uint8_t ping[kMinFramePayload] = {0x01};
  return send_packet(c, space, ByteSlice(ping, sizeof ping), true, now).error;
}

// RFC 9002 6.2.2.1: until the server can be sure of the client's address
// (a Handshake packet of ours acknowledged, or the handshake confirmed), a
// server held by its anti-amplification limit waits for the client, so the
// client keeps a probe timer even with nothing in flight. The space it
// probes in; false when no such probe is armed.
bool anti_deadlock_space(const QuicConnection& c, size_t* space) {
  if (!c.is_client || c.handshake_confirmed || c.closed) return false;
  const PacketSpace& hs = c.spaces[kHandshakeSpace];
  if (hs.recovery.largest_acknowledged.present) return false;
  // Ack-eliciting packets in flight in these spaces already keep the ordinary probe timer running,
  // so a second one is not needed.
  for (size_t i : {kInitialSpace, kHandshakeSpace})
    if (c.spaces[i].recovery.sent.has_ack_eliciting()) return false;
  if (hs.write_keys.ready)
    *space = kHandshakeSpace;
  else if (c.spaces[kInitialSpace].write_keys.ready)
    *space = kInitialSpace;
  else
    return false;
  // Stops the probing once the count exceeds the maximum; a count equal to it still gets a probe.
  return c.spaces[*space].recovery.pto_count <= recovery::kMaxPtoCount;
}

// The space is meaningful only when the result is present. The period uses no ack delay, since the
// peer is not expected to hold back acknowledgments of Initial and Handshake packets.
recovery::MaybeU64 anti_deadlock_deadline(const QuicConnection& c, size_t* space) {
  if (!anti_deadlock_space(c, space)) return {};
  const uint64_t period = recovery::probe_period(c.rtt, 0);
  return {recovery::backed_off_deadline(c.anti_deadlock_from, period, c.spaces[*space].recovery.pto_count), true};
}

// A PING filling a 1200-byte datagram: an Initial is padded by the packet
// builder, a Handshake packet here, so that the server's limit grows as
// much as a datagram can make it.
EngineError send_anti_deadlock_probe(QuicConnection& c, size_t space, uint64_t now) {
  uint64_t room = kMinFramePayload;
  EngineError e = long_header_fill_room(c, space, &room);
  if (!ok(e)) return e;
  ByteBuffer ping;
  // The larger of the two sizes is used, so the payload never falls below the minimum when little
  // room is left.
  uint8_t* p = ping.grow_uninit(size_t(room > kMinFramePayload ? room : kMinFramePayload));
  if (!p) return EngineError::OutOfMemory;
  std::memset(p, 0, ping.size());
  p[0] = 0x01;
  return send_packet(c, space, ping.slice(), true, now).error;
}

}  // namespace

// Must run before deadlines are judged against now. Packets sent before the first reading have no
// usable send time, so that reading gives them one and restarts an idle timer that was already
// armed; later calls only move last_time.
EngineError observe_clock(QuicConnection& c, uint64_t now) {
  c.last_time = now;
  if (c.clock_seen) return EngineError::Ok;
  c.clock_seen = true;
  for (PacketSpace& s : c.spaces) {
    EngineError e = recovery::retime_untimed_packets(s.recovery, s.next_packet_number, now);
    if (!ok(e)) return e;
  }
  if (c.idle.deadline.present) restart_idle_timer(c, now);
  return EngineError::Ok;
}

void restart_idle_timer(QuicConnection& c, uint64_t now) {
  const uint64_t pto = recovery::probe_period(c.rtt, space_max_ack_delay_us(c, kApplicationSpace));
  // The idle period is kept to at least three probe periods, so that several probes can be lost
  // before the connection ends: a pto of 200000 gives a floor of 600000. The product saturates
  // instead of wrapping to a short timeout.
  const uint64_t floor = pto > UINT64_MAX / 3 ? UINT64_MAX : 3 * pto;
  recovery::arm_idle_timer(c.idle, c.local_params.max_idle_timeout, c.peer_params.max_idle_timeout, floor, now);
}

uint64_t local_max_ack_delay_us(const QuicConnection& c) {
  uint64_t us;
  // Converts milliseconds to microseconds, so 25 becomes 25000; an overflow becomes the largest
  // value.
  return __builtin_mul_overflow(c.local_params.max_ack_delay, uint64_t{1000}, &us) ? UINT64_MAX : us;
}

Timeout quic_next_timeout(const QuicConnection& c) {
  Timeout t;
  if (!ok(c.sticky_error) || c.closed) return t;
  recovery::SpaceTimerView views[3];
  for (size_t i = 0; i < 3; ++i)
    views[i] = {&c.spaces[i].recovery, c.spaces[i].write_keys.ready, space_max_ack_delay_us(c, i)};
  recovery::MaybeU64 d = recovery::next_deadline(c.idle, views, 3, c.rtt);
  size_t space;
  const recovery::MaybeU64 probe = anti_deadlock_deadline(c, &space);
  // The earliest deadline wins: with 900 from the recovery and idle timers, 700 for this probe and
  // 650 for the delayed ACK below, 650 is reported.
  if (probe.present && (!d.present || probe.value < d.value)) d = probe;
  const PacketSpace& app = c.spaces[kApplicationSpace];
  const recovery::MaybeU64& ack = app.ack_generation.deadline;
  // quic_handle_timeout has no branch for this deadline; it relies on its closing flush.
  if (app.write_keys.ready && ack.present && (!d.present || ack.value < d.value)) d = ack;
  // Before the first clock reading deadlines have no real base, so time 0 is given: the timer is
  // due at once and its call brings the clock in.
  t.time = c.clock_seen ? d.value : 0;
  t.present = d.present;
  return t;
}

EngineError quic_handle_timeout(QuicConnection& c, uint64_t now) {
  c.last_time = now;
  if (!ok(c.sticky_error)) return c.sticky_error;
  if (c.closed) return EngineError::Ok;  // a stale timer of an ended connection
  EngineError e = observe_clock(c, now);
  if (!ok(e)) return e;
  if (recovery::check_idle_timeout(c.idle, now)) {
    // An idle connection ends silently, without a CONNECTION_CLOSE.
    c.closed = true;
    return EngineError::Ok;
  }
  // Losses are handled before probe timeouts, so that packets already due to be declared lost are
  // repaired and not probed for.
  for (size_t i = 0; i < 3; ++i) {
    const recovery::MaybeU64& lt = c.spaces[i].recovery.loss_time;
    if (lt.present && now >= lt.value && !ok(e = detect_and_repair(c, i, now))) return e;
  }
  for (size_t i = 0; i < 3; ++i) {
    PacketSpace& s = c.spaces[i];
    recovery::MaybeU64 oldest =
        recovery::on_pto_timeout(s.recovery, c.rtt, space_max_ack_delay_us(c, i), s.write_keys.ready, now);
    if (!oldest.present) continue;
    e = probe(c, i, oldest.value, now);
    // This space has to wait until the peer sends more; the other spaces and the flush still get
    // their turn.
    if (e == EngineError::AmplificationLimited) continue;
    if (!ok(e)) return e;
  }
  size_t space;
  // Evaluated after the loop above, so an ack-eliciting probe just sent in the Initial or
  // Handshake space disarms it.
  const recovery::MaybeU64 anti_deadlock = anti_deadlock_deadline(c, &space);
  if (anti_deadlock.present && now >= anti_deadlock.value) {
    // The count and the base time move before the send, so the next deadline is reckoned from this
    // probe and backed off further.
    c.spaces[space].recovery.pto_count += 1;
    c.anti_deadlock_from = now;
    if (!ok(e = send_anti_deadlock_probe(c, space, now))) return e;
  }
  return send_pending_frames(c);
}

}  // namespace vask::quic
