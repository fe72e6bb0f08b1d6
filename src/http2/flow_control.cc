/*
 * Moves body bytes through a per-stream parking buffer into DATA frames. Queued bytes are parked
 * even when the windows are open, so one drain loop serves both a new send and a later flush and
 * keeps the bytes in order. A flush can be repeated, since it resumes after the bytes already
 * consumed. Resets and GOAWAYs are recorded in the engine only once their frame is in the output.
 */
#include "http2/flow_control.h"

#include <algorithm>

namespace vask {


EngineError queue_stream_body(H2Engine& e, H2Writer& w, uint32_t id, ByteSlice body, bool fin) {
  H2Stream* s = e.streams.find(id);
  if (!s && is_idle_stream_id(e, id) && id != 0) {
    if (!ok(open_h2_stream(e, id))) return EngineError::OutOfMemory;
    e.highest_local_stream_id = id;
    s = e.streams.find(id);
  }
  if (!s || s->fin_parked || s->state == H2StreamState::HalfClosedLocal || s->state == H2StreamState::Closed)
    return EngineError::LocalProtocol;
  if (!ok(s->reserve_parked(body.len)) || !ok(s->parked_body.append(body))) return EngineError::OutOfMemory;
  // Set only after the append has succeeded, so an OutOfMemory return does not leave a FIN parked.
  if (fin) s->fin_parked = true;
  return flush_stream(e, w, id);
}

EngineError flush_stream(H2Engine& e, H2Writer& w, uint32_t id) {
  H2Stream* s = e.streams.find(id);
  if (!s) return EngineError::Ok;
  EngineError err = flush_stream_data(e, w, *s);
  if (!ok(err)) return err;
  if (s->state == H2StreamState::Closed && s->nothing_parked()) drop_h2_stream(e, id);
  return EngineError::Ok;
}

EngineError flush_stream_data(H2Engine& e, H2Writer& w, H2Stream& s) {
  const size_t limit = h2_frame_limit(w);
  size_t sent = 0;
  const size_t total = s.parked_body_len();
  const uint8_t* body = s.parked_body.data() + s.parked_sent;
  EngineError err = EngineError::Ok;
  while (sent < total) {
    // Both windows are signed and can be negative, so the test must come before the cast to
    // size_t. With windows of 20000 and 65535, a limit of 16384 and 30000 bytes parked, the loop
    // sends 16384 and 3616 and leaves 10000.
    int32_t avail = std::min(s.send_window, e.connection_send_window);
    if (avail < 1) break;
    size_t chunk = std::min({size_t(avail), limit, total - sent});
    bool last = sent + chunk == total && s.fin_parked && !s.has_parked_trailers;
    err = write_frame(w, kH2Data, last ? kH2FlagEndStream : 0, s.id, ByteSlice(body + sent, chunk));
    if (!ok(err)) break;
    s.send_window -= int32_t(chunk);
    e.connection_send_window -= int32_t(chunk);
    sent += chunk;
    if (last) advance_on_end_stream_sent(s);
  }
  // Runs after a failed write too, or chunks already in the output would be sent again by the next
  // flush.
  s.consume_parked(sent);
  // If the loop's last frame carried END_STREAM, advance_on_end_stream_sent must have cleared
  // fin_parked, or a second END_STREAM would follow below.
  if (!ok(err) || s.has_parked_body() || !s.fin_parked) return err;
  if (s.has_parked_trailers) {
    err = write_header_block_frames(w, s.id, s.parked_trailers.slice(), true);
    if (!ok(err)) return err;
    s.parked_trailers.reset();
    s.has_parked_trailers = false;
  } else {
    err = write_frame(w, kH2Data, kH2FlagEndStream, s.id, ByteSlice());
    if (!ok(err)) return err;
  }
  advance_on_end_stream_sent(s);
  return EngineError::Ok;
}

EngineError write_header_block_frames(H2Writer& w, uint32_t id, ByteSlice block, bool end_stream) {
  const size_t mark = w.out.size();
  const size_t limit = h2_frame_limit(w);
  // With a limit of 16384, a block of 40000 bytes becomes HEADERS with 16384, then CONTINUATION
  // with 16384 and 7232. An empty block still yields one HEADERS frame with END_HEADERS.
  size_t first = std::min(block.len, limit);
  uint8_t flags = uint8_t((end_stream ? kH2FlagEndStream : 0) | (first == block.len ? kH2FlagEndHeaders : 0));
  EngineError err = write_frame(w, kH2Headers, flags, id, block.sub(0, first));
  size_t off = first;
  while (ok(err) && off < block.len) {
    size_t n = std::min(block.len - off, limit);
    err = write_frame(w, kH2Continuation, off + n == block.len ? kH2FlagEndHeaders : 0, id, block.sub(off, n));
    off += n;
  }
  if (!ok(err)) w.out.truncate(mark);
  return err;
}

EngineError reset_stream_locally(H2Engine& e, H2Writer& w, uint32_t id, uint32_t code) {
  uint8_t payload[4];
  write_u32_be(payload, code);
  EngineError err = write_frame(w, kH2RstStream, 0, id, ByteSlice(payload, 4));
  if (!ok(err)) return err;
  // write_frame masks the ID itself; the same mask here makes the engine forget the stream that
  // was named on the wire.
  note_local_reset(e, id & kH2StreamIdMask);
  return EngineError::Ok;
}

EngineError write_engine_goaway(H2Engine& e, H2Writer& w, uint32_t last_stream_id, uint32_t code) {
  last_stream_id &= kH2StreamIdMask;
  // After a GOAWAY naming 5, a request for 9 sends 5, while a request for 3 sends 3 and lowers the
  // ceiling to 3.
  if (e.goaway_sent && last_stream_id > e.goaway_last_stream_id) last_stream_id = e.goaway_last_stream_id;
  EngineError err = write_goaway(w, last_stream_id, code);
  if (!ok(err)) return err;
  e.goaway_sent = true;
  e.goaway_last_stream_id = last_stream_id;
  return EngineError::Ok;
}

}  // namespace vask
