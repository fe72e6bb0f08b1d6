#include "quic/stream_frames.h"

#include <algorithm>

#include "quic/flow_control.h"
#include "quic/stream_id.h"

namespace vask::quic {

namespace {

bool is_local(const QuicConnection& c, uint64_t id) { return is_locally_initiated(id, c.is_client); }

// A local stream this endpoint never opened cannot carry peer frames.
bool local_not_opened(const QuicConnection& c, uint64_t id) {
  if (!is_local(c, id)) return false;
  const PeerStreamLimit& l = is_unidirectional(id) ? c.peer_stream_limit_uni : c.peer_stream_limit_bidi;
  return stream_sequence(id) >= l.opened;
}

// Direction and existence rules of frames about the peer's sending half.
EngineError check_receiving_half(const QuicConnection& c, uint64_t id) {
  if (is_local(c, id) && is_unidirectional(id)) return EngineError::StreamStateError;
  if (local_not_opened(c, id)) return EngineError::StreamStateError;
  return EngineError::Ok;
}

// Implicit opening of a peer stream without creating a record.
EngineError open_peer_stream(QuicConnection& c, uint64_t id) {
  if (is_local(c, id)) return EngineError::Ok;
  LocalStreamLimit& l = is_unidirectional(id) ? c.local_stream_limit_uni : c.local_stream_limit_bidi;
  uint64_t n = stream_sequence(id);
  if (n >= l.limit) return EngineError::StreamLimitError;
  l.peer_opened = std::max(l.peer_opened, n + 1);
  if (l.closed > l.credited && l.limit - l.peer_opened < (l.window + 1) / 2) {
    if (is_unidirectional(id))
      c.max_streams_uni_owed = true;
    else
      c.max_streams_bidi_owed = true;
  }
  return EngineError::Ok;
}

// The send half was reset, or finished and was freed (a local stream gets
// its send half when it is opened): a STOP_SENDING, typically repeated after
// our RESET_STREAM was acknowledged, has nothing left to stop.
bool send_half_over(const QuicConnection& c, const StreamTable& t, uint64_t id) {
  if (const QuicStream* s = t.send.find(id)) return s->reset;
  if (stream_retired(c, id) || is_local(c, id)) return true;
  const QuicRecvStream* r = t.recv.find(id);
  return r != nullptr && r->send_half_released;
}

}  // namespace

EngineError apply_stream_frame(QuicConnection& c, StreamTable& t, uint64_t id, uint64_t offset, ByteSlice data,
                               bool fin) {
  if (stream_retired(c, id)) return EngineError::Ok;
  EngineError e = check_receiving_half(c, id);
  if (!ok(e)) return e;
  uint64_t end;
  if (__builtin_add_overflow(offset, uint64_t(data.len), &end)) return EngineError::FlowControlError;
  const QuicRecvStream* existing = t.recv.find(id);
  uint64_t old_highest = existing ? existing->highest_received : 0;
  uint64_t highest = std::max(end, old_highest);
  if (!ok(e = check_receive_credit(c, id, highest, highest - old_highest))) return e;
  if (!ok(e = note_stream_touched(c, id))) return e;
  Found<QuicRecvStream> s = get_or_accept_peer_stream(c, t, id);
  if (!ok(s.error)) return s.error;
  CreditRef<ReceiveCredit> credit = get_or_create_receive_credit(c, id);
  if (!ok(credit.error)) return credit.error;
  RecvResult r = receive_stream_data(*s.record, offset, data, fin);
  if (!ok(r.error)) return r.error;
  note_received(c, id, highest, r.newly_counted);
  return EngineError::Ok;
}

EngineError apply_reset_stream_frame(QuicConnection& c, StreamTable& t, uint64_t id, uint64_t error_code,
                                     uint64_t final_size) {
  if (stream_retired(c, id)) return EngineError::Ok;
  EngineError e = check_receiving_half(c, id);
  if (!ok(e)) return e;
  Found<QuicRecvStream> s = get_or_accept_peer_stream(c, t, id);
  if (!ok(s.error)) return s.error;
  CreditRef<ReceiveCredit> credit = get_or_create_receive_credit(c, id);
  if (!ok(credit.error)) return credit.error;
  uint64_t old_highest = s.record->highest_received;
  uint64_t highest = std::max(final_size, old_highest);
  if (!ok(e = check_receive_credit(c, id, highest, highest - old_highest))) return e;
  if (!ok(e = note_stream_touched(c, id))) return e;
  RecvResult r = reset_receive_stream(*s.record, error_code, final_size);
  if (!ok(r.error)) return EngineError::FinalSizeError;
  note_received(c, id, highest, r.newly_counted);
  return EngineError::Ok;
}

EngineError apply_stop_sending_frame(QuicConnection& c, StreamTable& t, uint64_t id, uint64_t error_code,
                                     TransportCloseRequest* close) {
  if (!is_local(c, id) && is_unidirectional(id)) return EngineError::StreamStateError;
  if (stream_type(id) != 0) return EngineError::Ok;
  if (local_not_opened(c, id)) return EngineError::StreamStateError;
  EngineError e = open_peer_stream(c, id);
  if (!ok(e)) return e;
  if (send_half_over(c, t, id)) return EngineError::Ok;
  bool was_stopped = c.stopped_streams.contains(id);
  if (!ok(e = note_peer_reset(c, id, close))) return e;
  if (QuicStream* s = t.send.find(id)) {
    reset_send_stream(*s, error_code);
    return EngineError::Ok;
  }
  if (c.early_stop_sending.contains(id)) return EngineError::Ok;
  e = c.early_stop_sending.put(id, error_code);
  if (!ok(e) && !was_stopped) c.stopped_streams.erase(id);
  return e;
}

EngineError apply_stream_data_blocked_frame(QuicConnection& c, StreamTable& /*t*/, uint64_t id,
                                            TransportCloseRequest* close) {
  if (stream_retired(c, id)) return EngineError::Ok;
  EngineError e = check_receiving_half(c, id);
  if (!ok(e)) return e;
  if (!ok(e = open_peer_stream(c, id))) return e;
  if (c.peer_stream_blocked_reports.contains(id)) return EngineError::Ok;
  if (c.peer_stream_blocked_reports.size() >= kMaxPeerBlockedReports) {
    if (close) *close = TransportCloseRequest{0x1, "peer stream blocked limit", true};
    return EngineError::StreamLimitError;
  }
  return c.peer_stream_blocked_reports.insert(id);
}

EngineError apply_max_stream_data_frame(QuicConnection& c, StreamTable& t, uint64_t id, uint64_t limit) {
  if (!is_local(c, id) && is_unidirectional(id)) return EngineError::StreamStateError;
  if (local_not_opened(c, id)) return EngineError::StreamStateError;
  // Credit is kept per stream ID, so it is only kept for a stream that has
  // or may still get a send half: a local stream whose send half is gone, or
  // a retired one, has nothing left to credit, and a peer stream must be
  // within the limit the peer was given, or made-up IDs grow the table
  // without bound.
  if (!t.send.find(id)) {
    if (is_local(c, id) || stream_retired(c, id)) return EngineError::Ok;
    EngineError e = open_peer_stream(c, id);
    if (!ok(e)) return e;
  }
  return apply_max_stream_data(c, id, limit);
}

EngineError apply_max_streams_frame(QuicConnection& c, bool bidirectional, uint64_t limit) {
  if (limit > kMaxStreamCount) return EngineError::ProtocolViolation;
  PeerStreamLimit& l = bidirectional ? c.peer_stream_limit_bidi : c.peer_stream_limit_uni;
  l.limit = std::max(l.limit, limit);
  BlockedReport& b = bidirectional ? c.streams_blocked_bidi : c.streams_blocked_uni;
  if (b.pending && b.limit < l.limit) b = BlockedReport{};
  return EngineError::Ok;
}

EngineError apply_streams_blocked_frame(uint64_t limit) {
  return limit > kMaxStreamCount ? EngineError::StreamLimitError : EngineError::Ok;
}

}  // namespace vask::quic
