/*
 * Keeps flow control credit in both directions, per stream and for the whole connection. Received
 * data is first checked against the limits, then noted, and credited once consumed; when less than
 * half a window remains, a new limit is marked as owed. For sending, the peer's updates raise the
 * limits, and send_credit_allowance takes the smaller remainder and records when a limit blocks.
 * Limits only grow, so late or repeated updates do no harm.
 */
#include "quic/flow_control.h"

#include <algorithm>

#include "quic/stream_id.h"

namespace vask::quic {

namespace {

// The largest value a QUIC variable-length integer can carry.
inline constexpr uint64_t kMaxVarint = (uint64_t(1) << 62) - 1;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r) || r > kMaxVarint) return kMaxVarint;
  return r;
}

}  // namespace

// Our parameters name streams from our side, so "local" applies to those we opened.
// peer_stream_data_limit swaps the two for the same reason.
uint64_t local_stream_data_limit(const QuicConnection& c, uint64_t id) {
  const TransportParameters& p = c.local_params;
  if (is_unidirectional(id)) return p.initial_max_stream_data_uni;
  return is_locally_initiated(id, c.is_client) ? p.initial_max_stream_data_bidi_local
                                               : p.initial_max_stream_data_bidi_remote;
}

uint64_t peer_stream_data_limit(const QuicConnection& c, uint64_t id) {
  const TransportParameters& p = c.peer_params;
  if (is_unidirectional(id)) return p.initial_max_stream_data_uni;
  // The peer's "remote" limit is for streams this endpoint opened.
  return is_locally_initiated(id, c.is_client) ? p.initial_max_stream_data_bidi_remote
                                               : p.initial_max_stream_data_bidi_local;
}

// The entry is looked up again after the insertion; it stays null when error is set.
CreditRef<SendCredit> get_or_create_send_credit(QuicConnection& c, uint64_t id) {
  CreditRef<SendCredit> r;
  if ((r.entry = c.send_credits.find(id))) return r;
  r.error = c.send_credits.put(id, SendCredit{peer_stream_data_limit(c, id), 0});
  if (ok(r.error)) r.entry = c.send_credits.find(id);
  return r;
}

CreditRef<ReceiveCredit> get_or_create_receive_credit(QuicConnection& c, uint64_t id) {
  CreditRef<ReceiveCredit> r;
  if ((r.entry = c.receive_credits.find(id))) return r;
  uint64_t w = local_stream_data_limit(c, id);
  // Before anything is received, limit and window are equal.
  r.error = c.receive_credits.put(id, ReceiveCredit{w, 0, 0, w});
  if (ok(r.error)) r.entry = c.receive_credits.find(id);
  return r;
}

// Changes nothing, so a rejected frame leaves no trace; note_received follows on success. end is
// tested against the stream limit, increase against the connection's, so data already counted adds
// 0.
EngineError check_receive_credit(const QuicConnection& c, uint64_t id, uint64_t end, uint64_t increase) {
  const ReceiveCredit* r = c.receive_credits.find(id);
  uint64_t limit = r ? r->limit : local_stream_data_limit(c, id);
  if (end > limit) return EngineError::FlowControlError;
  uint64_t total;
  if (__builtin_add_overflow(c.total_received, increase, &total) || total > c.receive_limit)
    return EngineError::FlowControlError;
  return EngineError::Ok;
}

void note_received(QuicConnection& c, uint64_t id, uint64_t end, uint64_t increase) {
  c.total_received += increase;
  if (ReceiveCredit* r = c.receive_credits.find(id)) r->highest_received = std::max(r->highest_received, end);
}

EngineError queue_max_stream_data(QuicConnection& c, uint64_t id) {
  EngineError e = c.max_stream_data_owed.insert(id);
  // A failed insert is fine if the stream is already queued.
  if (!ok(e) && c.max_stream_data_owed.contains(id)) return EngineError::Ok;
  return e;
}

void update_receive_credit(QuicConnection& c, uint64_t id, const QuicRecvStream& s, uint64_t n) {
  c.consumed_bytes += n;
  // With a window and limit of 1000, consuming 500 leaves exactly half and owes nothing; 501
  // leaves 499 and does. The min keeps the subtraction from wrapping.
  if (c.receive_limit - std::min(c.receive_limit, c.consumed_bytes) < c.receive_window / 2) c.max_data_owed = true;
  ReceiveCredit* r = c.receive_credits.find(id);
  if (!r) return;
  // n is an increment for the connection, while credited_offset is the stream's absolute position.
  r->consumed = std::max(r->consumed, s.credited_offset);
  if (r->limit - std::min(r->limit, r->consumed) < r->window / 2) (void)queue_max_stream_data(c, id);
}

// Treats unread data as consumed, so its connection credit is not lost. With 900 received and 600
// credited, 300 are added. Nothing new still rechecks the thresholds.
void consume_all_received(QuicConnection& c, StreamTable& t, uint64_t id, uint64_t* unconsumed) {
  if (QuicRecvStream* s = t.recv.find(id)) {
    uint64_t old = s->credited_offset;
    if (s->highest_received > old) {
      s->credited_offset = s->highest_received;
      update_receive_credit(c, id, *s, s->highest_received - old);
    } else {
      update_receive_credit(c, id, *s, 0);
    }
  }
  if (unconsumed) *unconsumed = 0;
}

EngineError queue_stop_sending(QuicConnection& c, uint64_t id, uint64_t error_code) {
  // The first error code stays; later requests for the stream are ignored.
  if (c.stop_sending_queue.contains(id)) return EngineError::Ok;
  return c.stop_sending_queue.put(id, ErrorCodeAndSent{error_code, false});
}

uint64_t next_max_data(const QuicConnection& c) { return saturating_add(c.consumed_bytes, c.receive_window); }

uint64_t next_max_stream_data(const ReceiveCredit& r) { return saturating_add(r.consumed, r.window); }

void apply_max_data(QuicConnection& c, uint64_t limit) {
  c.send_limit = std::max(c.send_limit, limit);
  // A report about a limit that has since been raised is out of date.
  if (c.data_blocked.pending && c.data_blocked.limit < c.send_limit) c.data_blocked = BlockedReport{};
}

EngineError apply_max_stream_data(QuicConnection& c, uint64_t id, uint64_t limit) {
  CreditRef<SendCredit> r = get_or_create_send_credit(c, id);
  if (!ok(r.error)) return r.error;
  r.entry->limit = std::max(r.entry->limit, limit);
  const LimitAndSent* b = c.stream_data_blocked_to_send.find(id);
  if (b && b->limit < r.entry->limit) c.stream_data_blocked_to_send.erase(id);
  return EngineError::Ok;
}

// Has a side effect: exhausted credit records a blocked report, renewed only when the limit has
// grown since the last one. With 300 left on the stream and 100 on the connection, the result is
// 100.
uint64_t send_credit_allowance(QuicConnection& c, uint64_t id, const SendCredit& credit) {
  uint64_t stream_credit = credit.limit > credit.bytes_sent ? credit.limit - credit.bytes_sent : 0;
  uint64_t conn_credit = c.send_limit > c.bytes_sent ? c.send_limit - c.bytes_sent : 0;
  if (conn_credit == 0 && (!c.data_blocked.pending || c.data_blocked.limit < c.send_limit))
    c.data_blocked = BlockedReport{c.send_limit, false, true};
  if (stream_credit == 0) {
    const LimitAndSent* b = c.stream_data_blocked_to_send.find(id);
    if (!b || b->limit < credit.limit) (void)c.stream_data_blocked_to_send.put(id, LimitAndSent{credit.limit, false});
  }
  return std::min(stream_credit, conn_credit);
}

}  // namespace vask::quic
