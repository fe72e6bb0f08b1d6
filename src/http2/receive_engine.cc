/*
 * Turns the bytes of an HTTP/2 peer into events and writes the replies that go with them.
 * receive_h2_data only buffers input; next_h2_event takes a queued event or parses frames until
 * one queues something, then writes ACKs, window credit, parked data and a due GOAWAY before
 * returning. Frame handlers share their state through H2Engine. An error they return ends the
 * connection, while trouble on one stream can instead be queued as a reset event. After a failure
 * later calls return the recorded error. The caller keeps the `preface_sent` flag, which puts our
 * preface ahead of any reply.
 */
#include "http2/receive_engine.h"

#include <cstring>

#include "http2/flow_control.h"
#include "http2/header_checks.h"
#include "http2/preface.h"
#include "http2/settings.h"

namespace vask {

namespace {

// Owed credit sticks at UINT32_MAX; wrapping past it would turn a large debt into a small one.
uint32_t saturating_add(uint32_t a, uint32_t b) {
  uint32_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT32_MAX : r;
}

// The first failure wins: later ones neither replace the recorded error nor queue another GOAWAY.
void fail_connection(H2Engine& e, EngineError err) {
  if (e.receive_state == H2ReceiveState::Failed) return;
  e.receive_state = H2ReceiveState::Failed;
  e.error = err;
  e.pending_goaway = true;
  e.pending_goaway_code = h2_goaway_code_for(err);
}

// Writes the pending GOAWAY of a failed connection, once.
void flush_pending_goaway(H2Engine& e, H2Writer& w, uint8_t* preface_sent) {
  if (!e.pending_goaway) return;
  e.pending_goaway = false;
  if (!ok(ensure_h2_preface(e, w, preface_sent))) return;
  (void)write_engine_goaway(e, w, e.highest_peer_stream_id, e.pending_goaway_code);
}

// A frame that gives the application nothing; too many in a row is a flood.
EngineError count_idle_frame(H2Engine& e) {
  e.idle_frames += 1;
  return e.idle_frames > kH2MaxIdleFrames ? EngineError::EnhanceYourCalm : EngineError::Ok;
}

// A frame whose reply (SETTINGS or PING ACK) will be written; too many
// replies left undrained is a flood.
EngineError count_reply(H2Engine& e, const H2Writer& w) {
  // `reply_mark` is the output size just after the last ACK. An output smaller than that has been
  // drained since, so counting restarts; with a mark of 90, a size of 0 restarts it and a size of
  // 120 does not.
  if (w.out.size() < e.reply_mark) e.unsent_replies = 0;
  e.unsent_replies += 1;
  return e.unsent_replies > kH2MaxUnsentReplies ? EngineError::EnhanceYourCalm : EngineError::Ok;
}

// States in which the peer may still send on a stream.
bool is_accepting_frames(H2StreamState s) {
  return s == H2StreamState::Open || s == H2StreamState::HalfClosedLocal;
}

// The connection window is charged before the stream is looked up, because flow control covers
// DATA for streams already gone too. Charges use h.length, the whole frame payload, whereas the
// body count uses only the content that h2_frame_content returns.
EngineError on_data(H2Engine& e, const H2FrameHeader& h, ByteSlice payload) {
  if (h.stream_id == 0) return EngineError::ProtocolError;
  ByteSlice data;
  EngineError err = h2_frame_content(h, payload, &data);
  if (!ok(err)) return err;
  // The window is debited and credited back at once: it stays at its
  // initial value and the credit goes out with the next replies.
  if (int64_t(h.length) > int64_t(e.connection_receive_window)) return EngineError::FlowControlError;
  e.connection_bytes_owed = saturating_add(e.connection_bytes_owed, h.length);

  H2Stream* s = e.streams.find(h.stream_id);
  if (!s) {
    if (is_idle_stream_id(e, h.stream_id)) return EngineError::ProtocolError;
    // Data the peer sent before it saw our RST_STREAM: already accounted.
    if (recall_closed_stream(e, h.stream_id) == H2ClosedKind::ResetByUs) return count_idle_frame(e);
    push_rst_stream_event(e, h.stream_id, kH2StreamClosed);
    return EngineError::Ok;
  }
  if (s->state == H2StreamState::Idle || s->state == H2StreamState::ReservedLocal ||
      s->state == H2StreamState::ReservedRemote)
    return EngineError::ProtocolError;
  if (!is_accepting_frames(s->state)) {
    push_rst_stream_event(e, h.stream_id, kH2StreamClosed);
    return EngineError::Ok;
  }
  if (e.is_client && !s->head_received) return fail_h2_stream(e, h.stream_id, kH2ProtocolError);
  if (int64_t(h.length) > int64_t(s->receive_window)) {
    push_rst_stream_event(e, h.stream_id, kH2FlowControlError);
    return EngineError::Ok;
  }
  // Counted before any Data event is queued: with a declared length of 10 and 8 bytes received, a
  // frame of 5 makes 13 and the stream fails without passing those 5 on.
  s->body_received += data.len;
  s->bytes_owed = saturating_add(s->bytes_owed, h.length);
  if (s->bytes_owed >= kH2CreditThreshold) e.stream_credit_due = true;
  if (s->bodyless && !data.empty()) {
    drop_h2_stream(e, h.stream_id);
    note_silently_closed(e, h.stream_id);
    push_rst_stream_event(e, h.stream_id, kH2ProtocolError);
    return EngineError::Ok;
  }
  // Bytes past the declared length never reach the application: the
  // message is already malformed, whatever follows.
  if (s->has_content_length && s->body_received > s->content_length)
    return fail_h2_stream(e, h.stream_id, kH2ProtocolError);
  bool end_stream = (h.flags & kH2FlagEndStream) != 0;
  if (!data.empty()) {
    EngineEvent ev;
    ev.kind = h2_kind::Data;
    ev.data = DataPayload{data, h.stream_id};
    push_h2_event(e, ev);
  } else if (!end_stream) {
    // Empty DATA without END_STREAM makes no progress, so it counts toward the flood limit.
    err = count_idle_frame(e);
    if (!ok(err)) return err;
  }
  if (end_stream) {
    advance_on_end_stream_received(*s);
    return check_end_of_stream(e, *s, FieldList{}, true);
  }
  return EngineError::Ok;
}

// Bounds the compressed block over all its frames. The size is tested after the append, so the
// buffer can exceed the limit by one fragment.
EngineError append_fragment(H2Engine& e, ByteSlice fragment) {
  if (!ok(e.header_fragment.append(fragment))) return EngineError::MessageTooLong;
  if (e.header_fragment.size() > e.max_header_block) return EngineError::EnhanceYourCalm;
  return EngineError::Ok;
}

// Classifies the stream a HEADERS frame opens a block on.
EngineError classify_headers(H2Engine& e, uint32_t id) {
  e.block_discard = e.block_refuse = e.block_trailers = false;
  H2Stream* s = e.streams.find(id);
  if (s) {
    if (!is_accepting_frames(s->state)) return EngineError::ProtocolError;
    if (!e.is_client && !s->head_received) return EngineError::ProtocolError;
    e.block_trailers = e.is_client ? s->head_received : true;
    return EngineError::Ok;
  }
  if (e.is_client) {
    // A stream of ours that ended and was forgotten: keep the HPACK state.
    if ((id & 1) == 1 && id <= e.highest_local_stream_id) {
      e.block_discard = true;
      return count_idle_frame(e);
    }
    return EngineError::ProtocolError;
  }
  if ((id & 1) == 0) return EngineError::ProtocolError;
  if (id <= e.highest_peer_stream_id) {
    // Trailers the peer sent before learning that the stream had ended.
    if (recall_closed_stream(e, id) == H2ClosedKind::Unknown) return EngineError::ProtocolError;
    e.block_discard = true;
    return count_idle_frame(e);
  }
  // Raised before the refusal tests, so a refused identifier also counts as used and can't be
  // opened later as new.
  e.highest_peer_stream_id = id;
  // A GOAWAY told the peer that streams above its last stream ID are not
  // processed; serving one anyway could run a request the peer retries.
  const bool above_goaway = e.goaway_sent && id > e.goaway_last_stream_id;
  // Active streams are never more than the records, so most calls skip the count.
  const bool at_limit = e.streams.size() >= e.local_max_concurrent_streams &&
                        count_active_streams(e) >= e.local_max_concurrent_streams;
  if (e.draining || above_goaway || at_limit) {
    // The refused block is still collected to its end: HPACK state is shared by the whole
    // connection, so later blocks depend on this one being decoded.
    e.block_refuse = true;
    return count_idle_frame(e);
  }
  EngineError err = accept_peer_stream(e, id);
  if (!ok(err)) return err;
  // 0 means no cap. The test follows the acceptance, so the stream that reaches the cap is itself
  // served and later new ones meet `draining`.
  if (e.max_peer_streams != 0 && e.peer_streams_opened >= e.max_peer_streams) {
    // The lifetime cap: serve this stream, then ask the client to go
    // elsewhere for the rest instead of failing the connection.
    e.draining = true;
    e.last_served_stream_id = id;
    e.pending_graceful_goaway = true;
  }
  return EngineError::Ok;
}

// Opens a header block, after which dispatch_frame takes nothing but its CONTINUATION frames. The
// stream is classified first, so process_header_block finds the discard, refuse and trailers marks
// already set.
EngineError on_headers(H2Engine& e, const H2FrameHeader& h, ByteSlice payload) {
  if (h.stream_id == 0) return EngineError::ProtocolError;
  ByteSlice fragment;
  EngineError err = h2_frame_content(h, payload, &fragment);
  if (!ok(err)) return err;
  err = classify_headers(e, h.stream_id);
  if (!ok(err)) return err;
  e.block_stream_id = h.stream_id;
  e.block_open = true;
  e.block_end_stream = (h.flags & kH2FlagEndStream) != 0;
  e.continuation_count = 0;
  e.header_fragment.clear();
  err = append_fragment(e, fragment);
  if (!ok(err)) return err;
  if (h.flags & kH2FlagEndHeaders) return process_header_block(e);
  return EngineError::Ok;
}

// Limits the number of frames as well as the bytes, since empty fragments never reach the size
// limit. A maximum of 0 allows no CONTINUATION at all.
EngineError on_continuation(H2Engine& e, const H2FrameHeader& h, ByteSlice payload) {
  if (e.continuation_count >= e.max_continuation_frames) return EngineError::EnhanceYourCalm;
  e.continuation_count += 1;
  EngineError err = append_fragment(e, payload);
  if (!ok(err)) return err;
  if (h.flags & kH2FlagEndHeaders) return process_header_block(e);
  return EngineError::Ok;
}

EngineError on_rst_stream(H2Engine& e, const H2FrameHeader& h, ByteSlice payload) {
  if (h.stream_id == 0) return EngineError::ProtocolError;
  if (!e.streams.find(h.stream_id)) {
    if (is_idle_stream_id(e, h.stream_id)) return EngineError::ProtocolError;
    return count_idle_frame(e);
  }
  drop_h2_stream(e, h.stream_id);
  e.resets_counted += 1;
  // 0 means no limit. With a limit of 100, the 101st counted reset ends the connection and its
  // event is not queued.
  if (e.max_resets != 0 && e.resets_counted > e.max_resets) return EngineError::EnhanceYourCalm;
  push_rst_stream_event(e, h.stream_id, read_u32_be(payload.ptr));
  return EngineError::Ok;
}

EngineError on_settings(H2Engine& e, const H2Writer& w, const H2FrameHeader& h, ByteSlice payload) {
  if (h.stream_id != 0) return EngineError::ProtocolError;
  if (h.flags & kH2FlagAck) return count_idle_frame(e);
  H2SettingsResult r = apply_settings_payload(e.peer_settings, payload);
  if (!ok(r.error)) return r.error;
  // A changed initial window shifts every stream on record. All sums are checked before one is
  // applied, so an overflow leaves no stream changed. Windows may go negative: 5535 with a delta
  // of -49151 becomes -43616, and only later credit lifts it again.
  if (r.window_delta_present) {
    for (size_t i = 0; i < e.streams.size(); ++i) {
      int64_t v = int64_t(e.streams.at(i)->send_window) + r.window_delta;
      if (v > int64_t(kH2MaxWindowSize)) return EngineError::FlowControlError;
    }
    for (size_t i = 0; i < e.streams.size(); ++i) e.streams.at(i)->send_window += r.window_delta;
  }
  e.settings_pairs.clear();
  // The pairs are copied out in wire order, so the event doesn't point into the receive buffer;
  // the next SETTINGS frame that is not an ACK overwrites them.
  for (size_t off = 0; off + 6 <= payload.len; off += 6) {
    SettingPair pair{read_u16_be(payload.ptr + off), read_u32_be(payload.ptr + off + 2)};
    if (!ok(e.settings_pairs.push_back(pair))) return EngineError::MessageTooLong;
  }
  EngineError err = count_reply(e, w);
  if (!ok(err)) return err;
  EngineEvent ev;
  ev.kind = h2_kind::Settings;
  ev.settings = SettingsPayload{e.settings_pairs.data(), e.settings_pairs.size()};
  push_h2_event(e, ev);
  return EngineError::Ok;
}

EngineError on_ping(H2Engine& e, const H2Writer& w, const H2FrameHeader& h, ByteSlice payload) {
  if (h.stream_id != 0) return EngineError::ProtocolError;
  bool ack = (h.flags & kH2FlagAck) != 0;
  if (!ack) {
    EngineError err = count_reply(e, w);
    if (!ok(err)) return err;
  }
  EngineEvent ev;
  ev.kind = h2_kind::Ping;
  ev.ping = PingPayload{};
  ev.ping.ack = ack ? 1 : 0;
  // The ACK is built from this copy and must repeat the 8 bytes exactly.
  std::memcpy(ev.ping.data, payload.ptr, 8);
  push_h2_event(e, ev);
  return EngineError::Ok;
}

EngineError on_goaway(H2Engine& e, const H2FrameHeader& h, ByteSlice payload) {
  if (h.stream_id != 0) return EngineError::ProtocolError;
  EngineEvent ev;
  ev.kind = h2_kind::GoAway;
  // The mask drops the reserved top bit of the stream ID. The debug data, from offset 8, points
  // into the receive buffer.
  ev.goaway = GoAwayPayload{read_u32_be(payload.ptr) & kH2StreamIdMask, payload.from(8), read_u32_be(payload.ptr + 4)};
  push_h2_event(e, ev);
  return EngineError::Ok;
}

EngineError on_window_update(H2Engine& e, const H2FrameHeader& h, ByteSlice payload) {
  uint32_t increment = read_u32_be(payload.ptr) & kH2StreamIdMask;
  // A zero increment or an overflowing window ends the connection on stream 0 but is a matter of
  // the one stream elsewhere. The sums are 64-bit, so 2147483647 + 1 is caught rather than
  // wrapped.
  if (h.stream_id == 0) {
    if (increment == 0) return EngineError::ProtocolError;
    if (int64_t(e.connection_send_window) + increment > int64_t(kH2MaxWindowSize))
      return EngineError::FlowControlError;
    e.connection_send_window += int32_t(increment);
  } else {
    H2Stream* s = e.streams.find(h.stream_id);
    if (!s) {
      if (is_idle_stream_id(e, h.stream_id)) return EngineError::ProtocolError;
      return count_idle_frame(e);
    }
    if (increment == 0) return fail_h2_stream(e, h.stream_id, kH2ProtocolError);
    if (int64_t(s->send_window) + increment > int64_t(kH2MaxWindowSize))
      return fail_h2_stream(e, h.stream_id, kH2FlowControlError);
    s->send_window += int32_t(increment);
  }
  EngineEvent ev;
  ev.kind = h2_kind::WindowUpdate;
  ev.window_update = WindowUpdatePayload{h.stream_id, increment};
  push_h2_event(e, ev);
  return EngineError::Ok;
}

EngineError dispatch_frame(H2Engine& e, const H2Writer& w, const H2FrameHeader& h, ByteSlice payload) {
  // One header block is a single HPACK unit, so no other frame may come between its parts, not
  // even on another stream.
  if (e.block_open) {
    if (h.type != kH2Continuation || h.stream_id != e.block_stream_id) return EngineError::ProtocolError;
    return on_continuation(e, h, payload);
  }
  switch (h.type) {
    case kH2Data: return on_data(e, h, payload);
    case kH2Headers: return on_headers(e, h, payload);
    case kH2RstStream: return on_rst_stream(e, h, payload);
    case kH2Settings: return on_settings(e, w, h, payload);
    case kH2Ping: return on_ping(e, w, h, payload);
    case kH2Goaway: return on_goaway(e, h, payload);
    case kH2WindowUpdate: return on_window_update(e, h, payload);
    case kH2PushPromise:  // never enabled: a client announces ENABLE_PUSH = 0
    case kH2Continuation: return EngineError::ProtocolError;
    default: return count_idle_frame(e);  // PRIORITY and extension frames
  }
}

// Parses frames until one queues an event or the buffer holds no whole
// frame (`*need_data`). Errors are connection errors.
EngineError parse_frames(H2Engine& e, const H2Writer& w, bool* need_data) {
  *need_data = false;
  if (e.receive_state == H2ReceiveState::AwaitPreface) {
    size_t avail = e.receive_buffer.size() - e.consumed;
    size_t n = avail < kH2ClientPreface.size() ? avail : kH2ClientPreface.size();
    // Compares whatever has arrived, so a wrong start is refused at once: a first byte 'G' fails
    // without waiting for 24 bytes.
    if (n != 0 && std::memcmp(e.receive_buffer.data() + e.consumed, kH2ClientPreface.data(), n) != 0)
      return EngineError::ProtocolError;
    if (n < kH2ClientPreface.size()) {
      *need_data = true;
      return EngineError::Ok;
    }
    e.consumed += n;
    e.receive_state = H2ReceiveState::AwaitSettings;
  }
  for (;;) {
    size_t avail = e.receive_buffer.size() - e.consumed;
    if (avail < kH2FrameHeaderSize) break;
    const uint8_t* p = e.receive_buffer.data() + e.consumed;
    H2FrameHeader h = parse_h2_frame_header(p);
    // Judged from the header alone, before waiting for a payload that would be too large to
    // accept.
    if (h.length > e.local_max_frame_size) return EngineError::FrameSizeError;
    if (avail - kH2FrameHeaderSize < h.length) break;
    EngineError err = check_h2_frame_length(h);
    if (!ok(err)) return err;
    if (e.receive_state == H2ReceiveState::AwaitSettings) {
      if (h.type != kH2Settings) return EngineError::ProtocolError;
      e.receive_state = H2ReceiveState::Open;
    }
    err = dispatch_frame(e, w, h, ByteSlice(p + kH2FrameHeaderSize, h.length));
    if (!ok(err)) return err;
    e.consumed += kH2FrameHeaderSize + h.length;
    // Stops at the first frame that queues something, so no later frame's event shares the queue
    // with one that points into the buffer.
    if (e.event_count != 0) return EngineError::Ok;
  }
  *need_data = true;
  return EngineError::Ok;
}

EngineError write_window_update(H2Writer& w, uint32_t id, uint32_t increment) {
  uint8_t payload[4];
  write_u32_be(payload, increment);
  return write_frame(w, kH2WindowUpdate, 0, id, ByteSlice(payload, 4));
}

// The replies that go with handing out `ev`.
EngineError automatic_replies(H2Engine& e, H2Writer& w, uint8_t* preface_sent, const EngineEvent& ev) {
  // Runs for NeedData as well, so the first call sends our preface even if the peer has sent
  // nothing.
  EngineError err = ensure_h2_preface(e, w, preface_sent);
  if (!ok(err)) return err;
  if (ev.kind == h2_kind::Settings) {
    err = write_frame(w, kH2Settings, kH2FlagAck, 0, ByteSlice());
    if (!ok(err)) return err;
    e.reply_mark = w.out.size();
  } else if (ev.kind == h2_kind::Ping && !(ev.ping.ack & 1)) {
    err = write_frame(w, kH2Ping, kH2FlagAck, 0, ByteSlice(ev.ping.data, 8));
    if (!ok(err)) return err;
    e.reply_mark = w.out.size();
  }
  if (e.pending_graceful_goaway) {
    // Names the last stream served, not the highest seen, which later refused streams may have
    // raised.
    err = write_engine_goaway(e, w, e.last_served_stream_id, kH2NoError);
    if (!ok(err)) return err;
    e.pending_graceful_goaway = false;
  }
  // Credit is batched: smaller debts wait for later calls.
  if (e.connection_bytes_owed >= kH2CreditThreshold) {
    err = write_window_update(w, 0, e.connection_bytes_owed & kH2StreamIdMask);
    if (!ok(err)) return err;
    e.connection_bytes_owed = 0;
  }
  if (e.stream_credit_due) {
    for (size_t i = 0; i < e.streams.size(); ++i) {
      H2Stream& s = *e.streams.at(i);
      if (s.bytes_owed < kH2CreditThreshold) continue;
      err = write_window_update(w, s.id, s.bytes_owed & kH2StreamIdMask);
      if (!ok(err)) return err;
      s.bytes_owed = 0;
    }
    e.stream_credit_due = false;
  }
  // Both events can enlarge send windows, so data parked for lack of window may now go.
  if (ev.kind == h2_kind::Settings || ev.kind == h2_kind::WindowUpdate) {
    // Backwards, so that dropping a record never skips one.
    for (size_t i = e.streams.size(); i-- > 0;) {
      H2Stream& s = *e.streams.at(i);
      err = flush_stream_data(e, w, s);
      if (!ok(err)) return err;
      // A closed stream's record is kept here only while something is still parked on it.
      if (s.state == H2StreamState::Closed && s.nothing_parked()) drop_h2_stream(e, s.id);
    }
  }
  return EngineError::Ok;
}

H2EventResult failed_result(H2Engine& e, H2Writer& w, uint8_t* preface_sent) {
  flush_pending_goaway(e, w, preface_sent);
  H2EventResult r;
  r.error = e.error;
  r.raise = H2Raise::Remote;
  return r;
}

}  // namespace

// The flag is set only after success, and write_preface appends nothing on failure, so a later
// call can try again from the start.
EngineError ensure_h2_preface(H2Engine& e, H2Writer& w, uint8_t* preface_sent) {
  if (*preface_sent) return EngineError::Ok;
  H2LocalLimits limits;
  limits.max_concurrent_streams = e.local_max_concurrent_streams;
  limits.max_header_list_size = e.local_max_header_list_size;
  limits.header_table_size = e.local_header_table_size;
  limits.max_frame_size = e.local_max_frame_size;
  EngineError err = write_preface(w, limits);
  if (ok(err)) *preface_sent = 1;
  return err;
}

const char* h2_receive_error_text(EngineError err) {
  switch (err) {
    case EngineError::MessageTooLong: return "message exceeded configured size limit";
    case EngineError::FrameSizeError: return "HTTP/2 frame size error";
    case EngineError::CompressionError: return "HPACK compression error";
    case EngineError::FlowControlError: return "HTTP/2 flow-control error";
    case EngineError::EnhanceYourCalm: return "HTTP/2 flood detected (enhance your calm)";
    default: return "HTTP/2 protocol error";
  }
}

// HTTP/2 has no code for a local size limit, so MessageTooLong goes out as ENHANCE_YOUR_CALM, like
// a flood.
uint32_t h2_goaway_code_for(EngineError err) {
  switch (err) {
    case EngineError::FrameSizeError: return kH2FrameSizeError;
    case EngineError::CompressionError: return kH2CompressionError;
    case EngineError::FlowControlError: return kH2FlowControlError;
    case EngineError::EnhanceYourCalm:
    case EngineError::MessageTooLong: return kH2EnhanceYourCalm;
    default: return kH2ProtocolError;
  }
}

// Stores input without parsing it, so protocol errors surface from next_h2_event. Empty input
// marks the end of the peer's bytes. On a failed connection the input is ignored and the recorded
// error comes back.
EngineError receive_h2_data(H2Engine& e, H2Writer& w, uint8_t* preface_sent, ByteSlice input) {
  if (e.receive_state != H2ReceiveState::Failed) {
    if (input.empty()) {
      e.eof = true;
      return EngineError::Ok;
    }
    // Appending may move the buffer. Events still queued never point into
    // it: a frame's buffer-backed event (Data, GoAway) is always the first
    // it queues, and handing it out ends the call that produced it.
    size_t unparsed = e.receive_buffer.size() - e.consumed;
    // The limit covers only unparsed bytes: with a limit of 100000, a buffer of 150000 of which
    // 120000 are consumed still takes 70000 more.
    if (unparsed + input.len <= e.max_receive_buffer && ok(e.receive_buffer.append(input))) return EngineError::Ok;
    fail_connection(e, EngineError::MessageTooLong);
  }
  flush_pending_goaway(e, w, preface_sent);
  return e.error;
}

// Hands out one event per call, or NeedData. Event data pointing into the receive buffer is good
// only until the next call here or to receive_h2_data, since either may move the buffer.
H2EventResult next_h2_event(H2Engine& e, H2Writer& w, uint8_t* preface_sent) {
  if (e.receive_state == H2ReceiveState::Failed) return failed_result(e, w, preface_sent);
  H2EventResult r;
  r.error = EngineError::Ok;
  r.raise = H2Raise::None;
  if (e.event_count == 0) {
    // Moves the unparsed rest to the front only when it is no larger than the consumed part, which
    // keeps copying in proportion to parsing: 70000 consumed of 140000 triggers it, of 200000 does
    // not.
    if (e.consumed > 65535 && 2 * e.consumed >= e.receive_buffer.size()) {
      e.receive_buffer.consume_front(e.consumed);
      e.consumed = 0;
    }
    bool need_data = false;
    EngineError err = parse_frames(e, w, &need_data);
    if (!ok(err)) {
      // Events the failing frame had already queued are never handed out, because a Failed engine
      // returns before it looks at the queue.
      fail_connection(e, err);
      return failed_result(e, w, preface_sent);
    }
    (void)need_data;
  }
  if (e.event_count != 0)
    r.event = pop_h2_event(e);
  else
    r.event.kind = h2_kind::NeedData;

  // Clearing the output below also drops a preface written by this call. With the flag restored,
  // flush_pending_goaway writes the preface again ahead of the GOAWAY.
  uint8_t saved_flag = *preface_sent;
  EngineError err = automatic_replies(e, w, preface_sent, r.event);
  if (ok(err)) return r;
  w.out.clear();
  *preface_sent = saved_flag;
  // The engine records MessageTooLong for later calls, while this one returns the actual cause.
  fail_connection(e, EngineError::MessageTooLong);
  flush_pending_goaway(e, w, preface_sent);
  r.error = err;
  r.raise = err == EngineError::LocalProtocol ? H2Raise::Local : H2Raise::Memory;
  return r;
}

}  // namespace vask
