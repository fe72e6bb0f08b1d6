#include "quic/send_flush.h"

#include <algorithm>
#include <cstring>

#include "common/invariant.h"
#include "quic/flow_control.h"
#include "quic/frame_writer.h"
#include "quic/packet_assembly.h"
#include "quic/path_validation.h"
#include "quic/paths.h"
#include "quic/send_stream.h"
#include "quic/streams.h"
#include "quic/varint.h"

namespace vask::quic {
namespace {

template <typename Map>
EngineError collect_keys(const Map& m, Vec<uint64_t>& out) {
  out.clear();
  EngineError e = out.reserve(m.size());
  if (!ok(e)) return e;
  for (size_t i = 0; i < m.slot_count(); ++i)
    if (m.slot(i).used) VASK_INVARIANT(ok(out.push_back(m.slot(i).key)));
  return EngineError::Ok;
}

EngineError collect_set(const U64Set& m, Vec<uint64_t>& out) {
  out.clear();
  EngineError e = out.reserve(m.size());
  if (!ok(e)) return e;
  for (size_t i = 0; i < m.slot_count(); ++i)
    if (m.used(i)) VASK_INVARIANT(ok(out.push_back(m.key(i))));
  return EngineError::Ok;
}

template <typename V>
EngineError reserve_one(U64Map<V>& m) {
  return m.reserve(m.size() + 1);
}

// Room the ACK owed by this flush takes in the next packet: none once it
// has left, or when the packet goes to a path other than the one ACKs
// follow (a probe on a new path stays as it is).
size_t ack_rider_room(const QuicConnection& c) {
  if (c.ack_rider.empty()) return 0;
  if (c.current_datagram_path.present && !(c.active_path.present && c.active_path.value == c.current_datagram_path.value))
    return 0;
  return c.ack_rider.size();
}

// Sends an ack-eliciting application packet of one frame given as its head
// and its data (a STREAM frame's bytes; empty for other frames). The ACK
// this flush owes goes in front of it when the ACK and the frame's body fit
// the budget that a STREAM frame's data alone is held to, so no packet grows
// beyond what the flush sends anyway.
SendResult send_app_frame(QuicConnection& c, ByteSlice head, ByteSlice data, uint64_t now) {
  const size_t rider = ack_rider_room(c);
  const size_t body = data.len > 0 ? data.len : head.len;
  const bool carry = rider > 0 && rider + body <= packet_payload_budget(c, kApplicationSpace) &&
                     packet_type_for_send(c, kApplicationSpace) == PacketType::OneRtt;
  ByteSlice pieces[3];
  size_t n = 0;
  if (carry) pieces[n++] = c.ack_rider.slice();
  pieces[n++] = head;
  if (data.len > 0) pieces[n++] = data;
  SendResult r = send_packet_pieces(c, kApplicationSpace, pieces, n, true, now);
  if (ok(r.error) && carry) {
    c.ack_rider.clear();
    recovery::on_ack_sent(c.spaces[kApplicationSpace].ack_generation);
  }
  return r;
}

// Sends the single frame in `frame` (padded to 20 bytes) ack-eliciting in
// the application space and remembers `value` under its packet number in
// `record`.
template <typename V>
EngineError send_remembered(QuicConnection& c, ByteBuffer& frame, U64Map<V>& record, const V& value, uint64_t now) {
  EngineError e = pad_to_minimum(frame);
  if (ok(e)) e = reserve_one(record);
  if (!ok(e)) return e;
  SendResult r = send_app_frame(c, frame.slice(), ByteSlice(), now);
  if (!ok(r.error)) return r.error;
  VASK_INVARIANT(ok(record.put(r.packet_number, value)));
  return EngineError::Ok;
}

// A frame kind owed per key (a stream ID or a sequence number), sent by
// one loop: the keys that may owe a frame; the frame a key owes now (left
// empty when it owes none: already sent, or dropped because what it named
// is gone); room for its record; and, once sent, the record under the
// packet number and the key marked sent.
struct OwedPerKey {
  EngineError (*keys)(const QuicConnection&, Vec<uint64_t>&);
  EngineError (*write)(QuicConnection&, uint64_t key, ByteBuffer& frame);
  EngineError (*reserve)(QuicConnection&);
  void (*sent)(QuicConnection&, uint64_t key, uint64_t packet_number);
};

EngineError send_owed(QuicConnection& c, const OwedPerKey& kind, uint64_t now) {
  Vec<uint64_t>& keys = c.owed_keys_scratch;
  EngineError e = kind.keys(c, keys);
  if (!ok(e)) return e;
  for (uint64_t key : keys) {
    ByteBuffer f;
    if (!ok(e = kind.write(c, key, f))) return e;
    if (f.size() == 0) continue;
    if (!ok(e = pad_to_minimum(f)) || !ok(e = kind.reserve(c))) return e;
    SendResult r = send_app_frame(c, f.slice(), ByteSlice(), now);
    if (!ok(r.error)) return r.error;
    kind.sent(c, key, r.packet_number);
  }
  return EngineError::Ok;
}

const OwedPerKey kStopSending = {
    [](const QuicConnection& c, Vec<uint64_t>& out) { return collect_keys(c.stop_sending_queue, out); },
    [](QuicConnection& c, uint64_t id, ByteBuffer& f) {
      const ErrorCodeAndSent* q = c.stop_sending_queue.find(id);
      return !q || q->sent ? EngineError::Ok : write_stop_sending(f, id, q->error_code);
    },
    [](QuicConnection& c) { return reserve_one(c.stop_sending_packets); },
    [](QuicConnection& c, uint64_t id, uint64_t pn) {
      VASK_INVARIANT(ok(c.stop_sending_packets.put(pn, id)));
      c.stop_sending_queue.find(id)->sent = true;
    },
};

const OwedPerKey kNewConnectionId = {
    [](const QuicConnection& c, Vec<uint64_t>& out) { return collect_keys(c.new_cid_to_send, out); },
    [](QuicConnection& c, uint64_t seq, ByteBuffer& f) {
      const NewConnectionIdOwed* owed = c.new_cid_to_send.find(seq);
      if (!owed || owed->sent) return EngineError::Ok;
      const LocalCidEntry* local = c.local_cids.find(seq);
      if (!local) {
        c.new_cid_to_send.erase(seq);
        return EngineError::Ok;
      }
      return write_new_connection_id(f, seq, owed->retire_prior_to, local->cid.slice(), local->reset_token);
    },
    [](QuicConnection& c) { return reserve_one(c.new_cid_packets); },
    [](QuicConnection& c, uint64_t seq, uint64_t pn) {
      VASK_INVARIANT(ok(c.new_cid_packets.put(pn, seq)));
      c.new_cid_to_send.find(seq)->sent = true;
    },
};

const OwedPerKey kRetireConnectionId = {
    [](const QuicConnection& c, Vec<uint64_t>& out) { return collect_keys(c.retire_cid_to_send, out); },
    [](QuicConnection& c, uint64_t seq, ByteBuffer& f) {
      const bool* sent = c.retire_cid_to_send.find(seq);
      return !sent || *sent ? EngineError::Ok : write_retire_connection_id(f, seq);
    },
    [](QuicConnection& c) { return reserve_one(c.retire_cid_packets); },
    [](QuicConnection& c, uint64_t seq, uint64_t pn) {
      VASK_INVARIANT(ok(c.retire_cid_packets.put(pn, seq)));
      *c.retire_cid_to_send.find(seq) = true;
    },
};

const OwedPerKey kStreamDataBlocked = {
    [](const QuicConnection& c, Vec<uint64_t>& out) { return collect_keys(c.stream_data_blocked_to_send, out); },
    [](QuicConnection& c, uint64_t id, ByteBuffer& f) {
      const LimitAndSent* b = c.stream_data_blocked_to_send.find(id);
      if (b != nullptr && c.streams->send.find(id) == nullptr) {
        c.stream_data_blocked_to_send.erase(id);  // the send half is gone: nothing is blocked
        return EngineError::Ok;
      }
      return !b || b->sent ? EngineError::Ok : write_stream_data_blocked(f, id, b->limit);
    },
    [](QuicConnection& c) { return reserve_one(c.stream_data_blocked_packets); },
    [](QuicConnection& c, uint64_t id, uint64_t pn) {
      LimitAndSent* b = c.stream_data_blocked_to_send.find(id);
      VASK_INVARIANT(ok(c.stream_data_blocked_packets.put(pn, StreamLimitSent{id, b->limit})));
      b->sent = true;
    },
};

// MAX_STREAM_DATA: streams owed an update (kRaise) get a raised limit,
// those only to be resent the limit as advertised; an ID whose receive
// credit is gone is dropped, and a sent one leaves both owed sets.
template <bool kRaise>
const OwedPerKey kMaxStreamData = {
    [](const QuicConnection& c, Vec<uint64_t>& out) {
      return collect_set(kRaise ? c.max_stream_data_owed : c.credit_resend.max_stream_data, out);
    },
    [](QuicConnection& c, uint64_t id, ByteBuffer& f) {
      ReceiveCredit* rc = c.receive_credits.find(id);
      if (!rc) {
        (kRaise ? c.max_stream_data_owed : c.credit_resend.max_stream_data).erase(id);
        return EngineError::Ok;
      }
      if (kRaise) rc->limit = next_max_stream_data(*rc);
      return write_max_stream_data(f, id, rc->limit);
    },
    [](QuicConnection& c) { return reserve_one(c.max_stream_data_packets); },
    [](QuicConnection& c, uint64_t id, uint64_t pn) {
      VASK_INVARIANT(ok(c.max_stream_data_packets.put(pn, StreamLimitSent{id, c.receive_credits.find(id)->limit})));
      c.max_stream_data_owed.erase(id);
      c.credit_resend.max_stream_data.erase(id);
    },
};

EngineError send_streams_blocked(QuicConnection& c, uint64_t now, bool bidirectional) {
  BlockedReport& b = bidirectional ? c.streams_blocked_bidi : c.streams_blocked_uni;
  if (!b.pending || b.sent) return EngineError::Ok;
  ByteBuffer f;
  EngineError e = write_streams_blocked(f, bidirectional, b.limit);
  if (!ok(e)) return e;
  if (!ok(e = send_remembered(c, f, c.streams_blocked_packets, StreamsLimitSent{b.limit, bidirectional}, now)))
    return e;
  b.sent = true;
  return EngineError::Ok;
}

EngineError send_max_streams(QuicConnection& c, uint64_t now, bool bidirectional) {
  bool& owed = bidirectional ? c.max_streams_bidi_owed : c.max_streams_uni_owed;
  bool& resend = bidirectional ? c.credit_resend.max_streams_bidi : c.credit_resend.max_streams_uni;
  if (!owed && !resend) return EngineError::Ok;
  LocalStreamLimit& l = bidirectional ? c.local_stream_limit_bidi : c.local_stream_limit_uni;
  if (owed) {
    l.limit += l.closed - l.credited;
    l.credited = l.closed;
  }
  ByteBuffer f;
  EngineError e = write_max_streams(f, bidirectional, l.limit);
  if (!ok(e)) return e;
  if (!ok(e = send_remembered(c, f, c.max_streams_packets, StreamsLimitSent{l.limit, bidirectional}, now))) return e;
  owed = resend = false;
  return EngineError::Ok;
}

EngineError send_max_data(QuicConnection& c, uint64_t now) {
  if (!c.max_data_owed && !c.credit_resend.max_data) return EngineError::Ok;
  if (c.max_data_owed) c.receive_limit = next_max_data(c);
  ByteBuffer f;
  EngineError e = write_max_data(f, c.receive_limit);
  if (!ok(e)) return e;
  if (!ok(e = send_remembered(c, f, c.max_data_packets, c.receive_limit, now))) return e;
  c.max_data_owed = c.credit_resend.max_data = false;
  return EngineError::Ok;
}

// One stream's turn in the walk: a RESET_STREAM owed, or its data chunks.
EngineError send_stream(QuicConnection& c, uint64_t id, QuicStream& st, uint64_t budget, uint64_t now) {
  bool restricted = false;
  if (st.reset && !st.reset_acked) {
    if (!st.reset_sent || st.reset_lost) {
      ByteBuffer f;
      EngineError e = write_reset_stream(f, id, st.reset_error_code, st.final_size);
      if (!ok(e)) return e;
      if (!ok(e = send_remembered(c, f, c.spaces[kApplicationSpace].reset_stream_packets, id, now))) return e;
      st.reset_sent = true;
      st.reset_lost = false;
      return EngineError::Ok;
    }
    restricted = true;
  }
  while (has_data_to_send(st)) {
    // A STREAM frame that carries the owed ACK leaves it room.
    const uint64_t rider = ack_rider_room(c);
    const uint64_t max = budget > rider ? budget - rider : budget;
    SendChunk chunk = next_send_chunk(st, max);
    if (!chunk.present) return EngineError::Ok;
    const bool is_new = chunk.offset >= st.send_offset && chunk.length > 0;
    if (restricted) {
      const uint64_t end = chunk.offset + chunk.length;
      if (is_new || end > st.final_size || (chunk.fin && end != st.final_size)) return EngineError::Ok;
    }
    SendCredit* credit = nullptr;
    if (is_new) {
      CreditRef<SendCredit> ref = get_or_create_send_credit(c, id);
      if (!ok(ref.error)) return ref.error;
      credit = ref.entry;
      uint64_t allowed = send_credit_allowance(c, id, *credit);
      const uint64_t room = c.cc.congestion_window > c.cc.bytes_in_flight
                                ? c.cc.congestion_window - c.cc.bytes_in_flight
                                : 0;
      allowed = std::min(allowed, room);
      if (allowed == 0) return EngineError::Ok;
      if (chunk.length > allowed) chunk = next_send_chunk(st, allowed);
    }
    if (chunk.length == 0 && !chunk.fin) return EngineError::Ok;
    uint8_t head[kMaxStreamFrameHeader];
    size_t head_len = 0;
    EngineError e = write_stream_frame_header(head, id, chunk.offset, chunk.length, chunk.fin, &head_len);
    if (!ok(e)) return e;
    PacketSpace& app = c.spaces[kApplicationSpace];
    if (!ok(e = app.stream_ranges_sent.reserve(app.stream_ranges_sent.size() + 1))) return e;
    SendResult r = send_app_frame(c, ByteSlice(head, head_len), chunk.data, now);
    if (!ok(r.error)) return r.error;
    VASK_INVARIANT(
        ok(app.stream_ranges_sent.put(r.packet_number, SentStreamRange{id, chunk.offset, chunk.length, chunk.fin})));
    if (is_new) {
      c.bytes_sent += chunk.length;
      credit->bytes_sent += chunk.length;
    }
    mark_chunk_sent(st, chunk.offset, chunk.length, chunk.fin);
  }
  return EngineError::Ok;
}

EngineError send_streams(QuicConnection& c, uint64_t now) {
  const uint64_t budget = packet_payload_budget(c, kApplicationSpace);
  SendStreamMap& map = c.streams->send;
  uint64_t stack_ids[64];
  Vec<uint64_t> heap_ids;
  uint64_t* ids = stack_ids;
  size_t n = 0;
  if (map.size() > 64) {
    EngineError e = heap_ids.reserve(map.size());
    if (!ok(e)) return e;
    ids = heap_ids.data();
  }
  for (size_t i = 0; i < map.slot_count(); ++i)
    if (map.used(i)) ids[n++] = map.id(i);
  sort_stream_ids(ids, n);
  for (size_t i = 0; i < n; ++i) {
    QuicStream* st = map.find(ids[i]);
    if (!st) continue;
    EngineError e = send_stream(c, ids[i], *st, budget, now);
    if (!ok(e)) return e;
  }
  return EngineError::Ok;
}

// The space's ACK frame as of now, appended to f; nothing when the space
// received nothing.
EngineError write_space_ack(const QuicConnection& c, size_t space, uint64_t now, ByteBuffer& f) {
  const PacketSpace& s = c.spaces[space];
  // The handshake spaces report no delay: the peer ignores it there (RFC 9000 13.2.5).
  const uint64_t delay =
      space == kApplicationSpace ? recovery::ack_delay_field(s.ack_generation, c.local_params.ack_delay_exponent, now) : 0;
  return recovery::write_received_ack(s.received, delay, f);
}

// Sends an ACK frame alone, not ack-eliciting; once sent nothing is owed.
EngineError send_ack_frame(QuicConnection& c, size_t space, ByteSlice frame, uint64_t now) {
  SendResult r = send_packet(c, space, frame, false, now);
  if (r.error == EngineError::AmplificationLimited) return EngineError::Ok;
  if (!ok(r.error)) return r.error;
  recovery::on_ack_sent(c.spaces[space].ack_generation);
  return EngineError::Ok;
}

EngineError flush_steps(QuicConnection& c, uint64_t now) {
  PacketSpace& app = c.spaces[kApplicationSpace];
  EngineError e;
  if (app.write_keys.ready) {
    // The owed ACK rides in the flush's first packet with room for it, or
    // goes alone at the end.
    if (recovery::ack_due(app.ack_generation, now) && !ok(e = write_space_ack(c, kApplicationSpace, now, c.ack_rider)))
      return e;
  } else if (!app.zero_rtt_write_keys.ready) {
    return EngineError::Ok;
  }
  if (app.write_keys.ready && !ok(e = send_handshake_done(c, now))) return e;
  if (!ok(e = send_blocked_frames(c, now))) return e;
  if (!ok(e = send_max_data(c, now))) return e;
  if (!ok(e = send_max_streams(c, now, true))) return e;
  if (!ok(e = send_max_streams(c, now, false))) return e;
  for (const OwedPerKey* kind : {&kMaxStreamData<true>, &kMaxStreamData<false>})
    if (!ok(e = send_owed(c, *kind, now))) return e;
  if (!ok(e = send_path_challenges(c, now))) return e;
  if (!ok(e = send_streams(c, now))) return e;
  if (!ok(e = send_blocked_frames(c, now))) return e;
  for (const OwedPerKey* kind : {&kStopSending, &kNewConnectionId, &kRetireConnectionId})
    if (!ok(e = send_owed(c, *kind, now))) return e;
  if (!c.ack_rider.empty()) return send_ack_frame(c, kApplicationSpace, c.ack_rider.slice(), now);
  return EngineError::Ok;
}

}  // namespace

void sort_stream_ids(uint64_t* ids, size_t count) {
  // IDs are unique, so an unstable sort gives the same order (and needs no
  // buffer, as the flush runs after every datagram).
  std::sort(ids, ids + count, [](uint64_t a, uint64_t b) {
    const bool ua = (a & 2) != 0, ub = (b & 2) != 0;
    if (ua != ub) return ua;
    return a < b;
  });
}

EngineError send_pending_frames(QuicConnection& c) {
  if (!ok(c.sticky_error)) return c.sticky_error;
  if (c.closed) return EngineError::Ok;
  EngineError e = flush_steps(c, c.last_time);
  // A packet the anti-amplification limit refused may leave room for the
  // small ACK alone.
  if (e == EngineError::AmplificationLimited && !c.ack_rider.empty())
    e = send_ack_frame(c, kApplicationSpace, c.ack_rider.slice(), c.last_time);
  // An ACK that found no packet stays owed (its state is untouched) and is
  // written afresh by the next flush.
  c.ack_rider.clear();
  return e == EngineError::AmplificationLimited ? EngineError::Ok : e;
}

EngineError send_ack(QuicConnection& c, size_t space, uint64_t now) {
  PacketSpace& s = c.spaces[space];
  if (!s.write_keys.ready) {
    if (space != kApplicationSpace) recovery::on_ack_sent(s.ack_generation);
    return EngineError::Ok;
  }
  if (s.received.count == 0) return EngineError::Ok;
  ByteBuffer f;
  EngineError e = write_space_ack(c, space, now, f);
  if (!ok(e)) return e;
  return send_ack_frame(c, space, f.slice(), now);
}

EngineError send_handshake_done(QuicConnection& c, uint64_t now) {
  if (!c.handshake_done_owed) return EngineError::Ok;
  ByteBuffer f;
  EngineError e = f.append(ByteSlice("\x1e", 1));
  if (!ok(e) || !ok(e = send_remembered(c, f, c.handshake_done_packets, NoValue{}, now))) return e;
  c.handshake_done_owed = false;
  return EngineError::Ok;
}

EngineError send_blocked_frames(QuicConnection& c, uint64_t now) {
  EngineError e;
  if (c.data_blocked.pending && !c.data_blocked.sent) {
    ByteBuffer f;
    if (!ok(e = write_data_blocked(f, c.data_blocked.limit))) return e;
    if (!ok(e = send_remembered(c, f, c.data_blocked_packets, c.data_blocked.limit, now))) return e;
    c.data_blocked.sent = true;
  }
  if (!ok(e = send_owed(c, kStreamDataBlocked, now))) return e;
  if (!ok(e = send_streams_blocked(c, now, true))) return e;
  return send_streams_blocked(c, now, false);
}

EngineError send_path_challenges(QuicConnection& c, uint64_t now) {
  if (c.pending_path_challenges.empty()) return EngineError::Ok;
  Vec<uint64_t> keys;
  EngineError e = collect_keys(c.pending_path_challenges, keys);
  if (!ok(e)) return e;
  for (uint64_t data : keys) {
    PendingPathChallenge* p = c.pending_path_challenges.find(data);
    if (!p || p->sent) continue;
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(data >> (56 - 8 * i));
    ByteBuffer f;
    if (!ok(e = write_path_challenge(f, bytes))) return e;
    const OptionalU64 saved = c.current_datagram_path;
    if (p->path_key_present) c.current_datagram_path = OptionalU64{p->path_key, true};
    e = pad_path_probe(c, f);
    if (ok(e)) e = send_remembered(c, f, c.path_challenge_packets, data, now);
    c.current_datagram_path = saved;
    if (!ok(e)) return e;
    c.pending_path_challenges.find(data)->sent = true;
  }
  return EngineError::Ok;
}

EngineError send_crypto_data(QuicConnection& c, size_t space, uint64_t now) {
  PacketSpace& s = c.spaces[space];
  if (!s.write_keys.ready) return EngineError::Ok;
  const uint64_t budget = packet_payload_budget(c, space);
  if (budget == 0) return EngineError::ProtocolViolation;
  ByteBuffer f;
  while (has_data_to_send(s.crypto_send)) {
    SendChunk chunk = next_send_chunk(s.crypto_send, budget);
    if (!chunk.present || chunk.length == 0) return EngineError::Ok;
    f.clear();
    EngineError e = write_crypto_frame(f, chunk.offset, chunk.data);
    if (!ok(e)) return e;
    if (!ok(e = s.crypto_ranges_sent.reserve(s.crypto_ranges_sent.size() + 1))) return e;
    SendResult r = send_packet(c, space, f.slice(), true, now);
    if (r.error == EngineError::AmplificationLimited) return EngineError::Ok;
    if (!ok(r.error)) return r.error;
    VASK_INVARIANT(ok(s.crypto_ranges_sent.put(r.packet_number, SentCryptoRange{chunk.offset, chunk.length})));
    mark_chunk_sent(s.crypto_send, chunk.offset, chunk.length, false);
  }
  return EngineError::Ok;
}

void clear_outbound_datagrams(QuicConnection& c) {
  c.datagram_bytes.clear();
  c.datagram_lengths.clear();
  c.datagram_destinations.clear();
  collect_idle_paths(c, *c.paths);
}

}  // namespace vask::quic
