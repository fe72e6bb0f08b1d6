#include "http2/send_operations.h"

#include <algorithm>
#include <array>

#include "common/checked.h"
#include "common/field_syntax.h"
#include "http2/flow_control.h"
#include "http2/hpack_encoder.h"

namespace vask {

namespace {

constexpr uint32_t kMaxStreamId = 0x7fffffff;

// What an outgoing value may hold: no control byte (HTAB included), no 0x7F.
constexpr ByteClass kSendValueByte = detail::make_range(0x20, 0x7e, false, true);

bool value_ok(ByteSlice v) {
  if (v.empty()) return true;
  if (v[0] == ' ' || v[v.len - 1] == ' ') return false;
  return span_of(kSendValueByte, v.ptr, v.len) == v.len;
}

// The content-length an outgoing head declares. False for a value that is
// not decimal digits fitting 64 bits, or for two different values.
bool declared_content_length(FieldList fields, bool* has, uint64_t* length) {
  *has = false;
  *length = 0;
  for (const Field& f : fields) {
    if (!f.name_slice().equals("content-length")) continue;
    uint64_t n = 0;
    if (!parse_content_length(f.value_slice(), &n)) return false;
    if (*has && n != *length) return false;
    *has = true;
    *length = n;
  }
  return true;
}

// A live stream whose side this end may still send on.
H2Stream* sendable_stream(H2Engine& e, uint32_t id) {
  H2Stream* st = e.streams.find(id);
  if (st == nullptr || st->fin_parked || st->state == H2StreamState::HalfClosedLocal ||
      st->state == H2StreamState::Closed)
    return nullptr;
  return st;
}

// Refusals shared by body and end of message: a live stream, and on a
// server a final response head already sent.
H2Stream* body_stream(H2Engine& e, uint32_t id) {
  H2Stream* st = sendable_stream(e, id);
  if (st == nullptr || (!e.is_client && !st->response_head_sent)) return nullptr;
  return st;
}

// Refusals shared by interim and final response heads.
H2Stream* response_stream(H2Engine& e, uint32_t id, long status) {
  if (e.is_client || status < 100 || status > 599 || status == 101) return nullptr;
  H2Stream* st = sendable_stream(e, id);
  if (st == nullptr || st->response_head_sent) return nullptr;
  return st;
}

struct StatusField {
  uint8_t digits[3];
  Field field;
  explicit StatusField(long status) {
    digits[0] = uint8_t('0' + status / 100);
    digits[1] = uint8_t('0' + status / 10 % 10);
    digits[2] = uint8_t('0' + status % 10);
    field = Field::of(ByteSlice(":status"), ByteSlice(digits, 3));
  }
  StatusField(const StatusField&) = delete;
  FieldList list() const { return FieldList{&field, 1}; }
};

}  // namespace

EngineError check_h2_send_field(const Field& f) {
  ByteSlice name = f.name_slice();
  if (!is_lower_token(name)) return EngineError::InvalidField;
  if (!value_ok(f.value_slice())) return EngineError::InvalidField;
  if (is_connection_specific(name)) return EngineError::LocalProtocol;
  if (name.equals("te") && !equals_ignore_case(f.value_slice(), "trailers")) return EngineError::LocalProtocol;
  return EngineError::Ok;
}

EngineError send_header_block(H2Writer& w, ByteBuffer& scratch, uint32_t id, FieldList pseudo, FieldList regular,
                              bool end_stream) {
  // Every field is checked before anything is written, and the room for
  // the whole block is reserved at once.
  size_t max = 0;
  bool fits = true;
  for (const Field& f : pseudo) {
    if (!value_ok(f.value_slice())) return EngineError::InvalidField;
    size_t n;
    fits = fits && hpack_field_max_size(f, &n) && checked_add(max, n, &max);
  }
  for (const Field& f : regular) {
    EngineError err = check_h2_send_field(f);
    if (!ok(err)) return err;
    size_t n;
    fits = fits && hpack_field_max_size(f, &n) && checked_add(max, n, &max);
  }
  if (!fits) return EngineError::OutOfMemory;
  auto write_fields = [&](uint8_t* p) {
    for (const Field& f : pseudo) p = hpack_write_field(p, f);
    for (const Field& f : regular) p = hpack_write_field(p, f);
    return p;
  };
  if (max <= h2_frame_limit(w)) {
    // One HEADERS frame, encoded in place after its frame header.
    const size_t mark = w.out.size();
    uint8_t* frame = w.out.grow_uninit(kH2FrameHeaderSize + max);
    if (frame == nullptr) return EngineError::OutOfMemory;
    uint8_t* payload = frame + kH2FrameHeaderSize;
    const size_t length = size_t(write_fields(payload) - payload);
    encode_h2_frame_header(frame, uint32_t(length), kH2Headers,
                           uint8_t(kH2FlagEndHeaders | (end_stream ? kH2FlagEndStream : 0)), id);
    w.out.truncate(mark + kH2FrameHeaderSize + length);
    return EngineError::Ok;
  }
  scratch.clear();
  if (!ok(scratch.reserve(max))) return EngineError::OutOfMemory;
  scratch.commit(size_t(write_fields(scratch.data()) - scratch.data()));
  EngineError err = write_header_block_frames(w, id, scratch.slice(), end_stream);
  // A huge block must not pin its memory for the rest of the connection.
  if (scratch.capacity() > 65536) scratch.reset();
  return err;
}

H2RequestResult send_request_h2(H2Engine& e, H2Writer& w, H2SendState& s, ByteSlice method, ByteSlice target,
                                ByteSlice authority, FieldList fields) {
  if (!e.is_client || w.next_local_stream_id > kMaxStreamId) return {EngineError::LocalProtocol, 0};
  const uint32_t id = w.next_local_stream_id;
  w.next_local_stream_id += 2;
  // A receiver treats a request whose method is not a token, or whose
  // path is empty, as malformed.
  if (!is_token(method) || target.empty()) return {EngineError::LocalProtocol, 0};
  bool has_cl = false;
  uint64_t cl = 0;
  if (!declared_content_length(fields, &has_cl, &cl)) return {EngineError::LocalProtocol, 0};
  Field pseudo[4];
  size_t n = 0;
  pseudo[n++] = Field::of(ByteSlice(":method"), method);
  pseudo[n++] = Field::of(ByteSlice(":scheme"), ByteSlice("https"));
  // A request without a host names no authority rather than an empty one.
  if (!authority.empty()) pseudo[n++] = Field::of(ByteSlice(":authority"), authority);
  pseudo[n++] = Field::of(ByteSlice(":path"), target);
  // The stream record exists before its HEADERS are written, so a head
  // that is out never lacks its stream; a failed head takes it back.
  const uint32_t previous_highest = e.highest_local_stream_id;
  const bool opened = e.streams.find(id) == nullptr && is_idle_stream_id(e, id);
  if (opened) {
    if (!ok(open_h2_stream(e, id))) return {EngineError::OutOfMemory, 0};
    e.highest_local_stream_id = id;
  }
  H2SendRecord* r = has_cl ? s.records.ensure(e, id) : nullptr;
  EngineError err = has_cl && r == nullptr ? EngineError::OutOfMemory
                                           : send_header_block(w, s.scratch, id, FieldList{pseudo, n}, fields, false);
  if (!ok(err)) {
    if (opened) {
      drop_h2_stream(e, id);
      e.highest_local_stream_id = previous_highest;
    }
    s.records.erase(id);
    return {err, 0};
  }
  if (r != nullptr) {
    r->has_content_length = true;
    r->content_length = cl;
  }
  if (method.len == 4 && equals_ignore_case(method, "head")) mark_stream_bodyless(e, id);
  return {EngineError::Ok, id};
}

EngineError send_response_h2(H2Engine& e, H2Writer& w, H2SendState& s, uint32_t id, long status, FieldList fields,
                             bool end_stream) {
  H2Stream* st = response_stream(e, id, status);
  if (st == nullptr) return EngineError::LocalProtocol;
  const bool final_head = status >= 200;
  if (end_stream && !final_head) return EngineError::LocalProtocol;
  bool has_cl = false;
  uint64_t cl = 0;
  if (!declared_content_length(fields, &has_cl, &cl)) return EngineError::LocalProtocol;
  H2SendRecord* r = s.records.ensure(e, id);
  if (r == nullptr) return EngineError::OutOfMemory;
  const bool bodyless = r->bodyless || status == 204 || status == 304;
  if (final_head && end_stream && has_cl && cl != 0 && !bodyless) return EngineError::LocalProtocol;
  StatusField st_field(status);
  EngineError err = send_header_block(w, s.scratch, id, st_field.list(), fields, end_stream);
  if (!ok(err)) return err;
  if (!final_head) return EngineError::Ok;
  r->bodyless = bodyless;
  r->has_content_length = has_cl;
  r->content_length = cl;
  if (end_stream) {
    advance_on_end_stream_sent(*st);
    if (st->state == H2StreamState::Closed && st->nothing_parked()) {
      drop_h2_stream(e, id);
      s.records.erase(id);
    }
  } else {
    st->response_head_sent = true;
  }
  return EngineError::Ok;
}

EngineError send_informational_h2(H2Engine& e, H2Writer& w, H2SendState& s, uint32_t id, long status,
                                  FieldList fields) {
  if (status >= 200) return EngineError::LocalProtocol;
  return send_response_h2(e, w, s, id, status, fields, false);
}

EngineError send_data_h2(H2Engine& e, H2Writer& w, H2SendState& s, uint32_t id, ByteSlice data) {
  H2Stream* st = body_stream(e, id);
  if (st == nullptr) return EngineError::LocalProtocol;
  H2SendRecord* r = s.records.find(id);
  if (r != nullptr) {
    if (r->bodyless && !data.empty()) return EngineError::LocalProtocol;
    if (r->has_content_length && data.len > r->content_length - r->body_queued) return EngineError::LocalProtocol;
  }
  // Nothing waiting ahead and room in both windows for one frame: the
  // bytes leave at once, as parking and flushing them would send them.
  if (!data.empty() && !st->has_parked_body() && data.len <= h2_frame_limit(w) &&
      int64_t(data.len) <= int64_t(std::min(st->send_window, e.connection_send_window)) &&
      ok(write_frame(w, kH2Data, 0, id, data))) {
    st->send_window -= int32_t(data.len);
    e.connection_send_window -= int32_t(data.len);
    if (r != nullptr) r->body_queued += data.len;
    return EngineError::Ok;
  }
  // With the room reserved the bytes are parked for certain, so a failed
  // frame write below still leaves them counted as queued.
  if (!ok(st->reserve_parked(data.len))) return EngineError::OutOfMemory;
  if (r != nullptr) r->body_queued += data.len;
  return queue_stream_body(e, w, id, data, false);
}

EngineError end_message_h2(H2Engine& e, H2Writer& w, H2SendState& s, uint32_t id, FieldList trailers) {
  H2Stream* st = body_stream(e, id);
  if (st == nullptr) return EngineError::LocalProtocol;
  if (H2SendRecord* r = s.records.find(id)) {
    if (r->has_content_length && !r->bodyless && r->body_queued != r->content_length)
      return EngineError::LocalProtocol;
  }
  if (trailers.empty()) return queue_stream_body(e, w, id, ByteSlice(), true);
  for (const Field& f : trailers) {
    EngineError err = check_h2_send_field(f);
    if (!ok(err)) return err;
    if (!is_trailer_field_allowed(f.name_slice())) return EngineError::LocalProtocol;
  }
  ByteBuffer& block = st->parked_trailers;
  block.clear();
  for (const Field& f : trailers) {
    if (!ok(hpack_encode_field(block, f))) {
      block.reset();
      return EngineError::OutOfMemory;
    }
  }
  st->has_parked_trailers = true;
  st->fin_parked = true;
  return flush_stream(e, w, id);
}

EngineError reset_h2_stream(H2Engine& e, H2Writer& w, H2SendState& s, uint32_t id, uint32_t code) {
  if (!h2_stream_was_opened(e, id)) return EngineError::LocalProtocol;
  EngineError err = reset_stream_locally(e, w, id, code);
  if (ok(err)) s.records.erase(id);
  return err;
}

bool any_stream_pending(const H2Engine& e) {
  for (size_t i = 0; i < e.streams.size(); ++i) {
    const H2Stream* st = e.streams.at(i);
    if (st->has_parked_body() || st->fin_parked) return true;
  }
  return false;
}

bool h2_stream_was_opened(const H2Engine& e, uint32_t id) {
  if (id == 0 || id > kMaxStreamId) return false;
  if (e.streams.find(id) != nullptr) return true;
  const bool odd = (id & 1) != 0;
  const bool local = odd == e.is_client;
  return id <= (local ? e.highest_local_stream_id : e.highest_peer_stream_id);
}

}  // namespace vask
