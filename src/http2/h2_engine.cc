/*
 * Keeps one connection's HTTP/2 state record: its creation and teardown, the stream table, a ring
 * of recently ended stream IDs and a ring of queued events. A peer stream is counted and given a
 * record, moves through its states as END_STREAM passes in either direction, and is then dropped,
 * with its ID remembered where late frames may still arrive. Events go in at the tail and come out
 * at the head; their field lists are views into the engine's own storage.
 */
#include "http2/h2_engine.h"

#include <cstdlib>
#include <new>

#include "common/invariant.h"

namespace vask {

void init_h2_engine(H2Engine& e, bool is_client) {
  e.is_client = is_client;
  e.receive_state = is_client ? H2ReceiveState::AwaitSettings : H2ReceiveState::AwaitPreface;
}

H2Engine* create_h2_engine(bool is_client) {
  void* mem = std::malloc(sizeof(H2Engine));
  if (!mem) return nullptr;
  H2Engine* e = new (mem) H2Engine();
  init_h2_engine(*e, is_client);
  return e;
}

void destroy_h2_engine(H2Engine* e) {
  if (!e) return;
  deinit_h2_engine(*e);
  e->~H2Engine();
  std::free(e);
}

void deinit_h2_engine(H2Engine& e) {
  e.receive_buffer.reset();
  e.consumed = 0;
  e.header_fragment.reset();
  e.streams.reset();
  e.authority_bytes.reset();
  e.upgrade_bytes.reset();
  e.upgrade_fields.reset();
  e.settings_pairs.reset();
  e.event_fields.reset();
  e.event_origins.reset();
  e.event_count = 0;
  e.event_head = 0;
  // The decoder is destroyed and rebuilt in place, so the record still holds a live object with an
  // empty state for the destructor that destroy_h2_engine runs next.
  e.hpack.~HpackDecoder();
  new (&e.hpack) HpackDecoder(e.local_header_table_size, e.local_max_header_list_size);
}

static void init_stream_record(const H2Engine& e, H2Stream& s, uint32_t id) {
  s.content_length = 0;
  s.has_content_length = false;
  s.body_received = 0;
  s.parked_body.clear();
  s.parked_sent = 0;
  s.parked_trailers.reset();
  s.has_parked_trailers = false;
  s.id = id;
  // Each window starts from the settings of the side that receives the data: ours for receiving,
  // the peer's for sending.
  s.receive_window = int32_t(e.local_settings.initial_window_size);
  s.send_window = int32_t(e.peer_settings.initial_window_size);
  s.bytes_owed = 0;
  s.state = H2StreamState::Open;
  s.bodyless = false;
  s.head_received = false;
  s.response_head_sent = false;
  s.end_stream_received = false;
  s.fin_parked = false;
}

EngineError open_h2_stream(H2Engine& e, uint32_t id) {
  H2Stream* s = e.streams.find(id);
  if (!s) s = e.streams.insert(id);
  if (!s) return EngineError::MessageTooLong;
  init_stream_record(e, *s, id);
  return EngineError::Ok;
}

EngineError accept_peer_stream(H2Engine& e, uint32_t id) {
  // With a cap of 4096, the stream that finds 4095 already opened is accepted and the next is not.
  // The count rises only after a successful open, and dropping a stream does not lower it.
  if (e.max_peer_streams != 0 && e.peer_streams_opened >= e.max_peer_streams) return EngineError::EnhanceYourCalm;
  EngineError err = open_h2_stream(e, id);
  if (!ok(err)) return err;
  e.peer_streams_opened += 1;
  return EngineError::Ok;
}

void drop_h2_stream(H2Engine& e, uint32_t id) { e.streams.erase(id); }

static void remember_closed(H2Engine& e, uint32_t tagged) {
  uint32_t id = tagged & kH2StreamIdMask;
  for (uint32_t i = 0; i < e.closed_count; ++i) {
    if ((e.closed_ids[i] & kH2StreamIdMask) == id) {
      e.closed_ids[i] |= tagged;  // a reset by us overrides a silent close
      return;
    }
  }
  e.closed_ids[e.closed_next] = tagged;
  // After 256 entries the index is back at 0, so the next new ID replaces the oldest one while
  // closed_count stays at 256.
  e.closed_next = uint32_t((e.closed_next + 1) % kH2ClosedMemory);
  if (e.closed_count < kH2ClosedMemory) e.closed_count += 1;
}

void note_local_reset(H2Engine& e, uint32_t id) {
  drop_h2_stream(e, id);
  remember_closed(e, id | kH2ResetByUs);
}

void note_silently_closed(H2Engine& e, uint32_t id) { remember_closed(e, id & kH2StreamIdMask); }

H2ClosedKind recall_closed_stream(const H2Engine& e, uint32_t id) {
  for (uint32_t i = 0; i < e.closed_count; ++i) {
    if ((e.closed_ids[i] & kH2StreamIdMask) == id)
      return (e.closed_ids[i] & kH2ResetByUs) ? H2ClosedKind::ResetByUs : H2ClosedKind::Silent;
  }
  // This is also the answer for an ID whose entry has since been overwritten.
  return H2ClosedKind::Unknown;
}

void advance_on_end_stream_received(H2Stream& s) {
  s.end_stream_received = true;
  if (s.state == H2StreamState::Open)
    s.state = H2StreamState::HalfClosedRemote;
  else if (s.state == H2StreamState::HalfClosedLocal)
    s.state = H2StreamState::Closed;
}

void advance_on_end_stream_sent(H2Stream& s) {
  s.fin_parked = false;
  if (s.state == H2StreamState::Open)
    s.state = H2StreamState::HalfClosedLocal;
  else if (s.state == H2StreamState::HalfClosedRemote)
    s.state = H2StreamState::Closed;
}

void mark_response_head_sent(H2Engine& e, uint32_t id) {
  if (H2Stream* s = e.streams.find(id)) s->response_head_sent = true;
}

void mark_stream_bodyless(H2Engine& e, uint32_t id) {
  if (H2Stream* s = e.streams.find(id)) s->bodyless = true;
}

void push_h2_event(H2Engine& e, const EngineEvent& ev) {
  VASK_INVARIANT(e.event_count < kH2EventRingSlots);
  // With the head at 3 and 2 events queued, the new one goes to slot (3 + 2) % 4 = 1. In a full
  // ring the sum would land on the head and overwrite the oldest event.
  e.events[(e.event_head + e.event_count) % kH2EventRingSlots] = ev;
  e.event_count += 1;
  // Messages for the application end a run of idle frames.
  if (ev.kind <= h2_kind::EndOfMessage) e.idle_frames = 0;
}

EngineEvent pop_h2_event(H2Engine& e) {
  VASK_INVARIANT(e.event_count > 0);
  EngineEvent ev = e.events[e.event_head];
  e.event_head = (e.event_head + 1) % kH2EventRingSlots;
  e.event_count -= 1;
  return ev;
}

size_t count_active_streams(const H2Engine& e) {
  size_t n = 0;
  for (size_t i = 0; i < e.streams.size(); ++i)
    if (is_active(e.streams.at(i)->state)) ++n;
  return n;
}

const HpackFieldOrigin* h2_field_origins(const H2Engine& e, FieldList fields) {
  if (fields.count == 0) return nullptr;
  // Lists are recognised by address and length, not content. Request and response fields live in
  // event_fields, while trailers stay in the decoder's storage, which the next test covers.
  if (fields.fields == e.event_fields.data() && fields.count == e.event_origins.size()) return e.event_origins.data();
  if (fields.fields == e.hpack.fields.data() && fields.count == e.hpack.origins.size())
    return hpack_decoded_origins(e.hpack);
  return nullptr;
}

}  // namespace vask
