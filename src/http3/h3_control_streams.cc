/*
 * Sorts a peer's unidirectional stream by the type varint at its front and handles its bytes
 * accordingly: critical streams (control, QPACK encoder, QPACK decoder) are parsed, push streams
 * are refused once their push id is readable, and unknown types are discarded. The type is kept in
 * the stream's record between calls. For critical streams, a call consumes the complete frames or
 * instructions at hand and releases just those bytes, so a partial one is seen again on the next
 * call. Results land in the session as events, peer limits and QPACK state, and new table entries
 * lead to a retry of blocked streams.
 */
#include "http3/h3_control_streams.h"

#include "http3/h3_frame.h"
#include "http3/h3_send.h"
#include "http3/h3_stream_processor.h"
#include "http3/qpack_decoder.h"
#include "http3/qpack_encoder.h"

namespace vask::http3 {

namespace {

constexpr uint64_t kTypeControl = uint64_t(H3StreamType::Control);
constexpr uint64_t kTypePush = uint64_t(H3StreamType::Push);
constexpr uint64_t kTypeEncoder = uint64_t(H3StreamType::QpackEncoder);
constexpr uint64_t kTypeDecoder = uint64_t(H3StreamType::QpackDecoder);

// These streams have to stay open as long as the connection does; process_h3_uni_stream turns
// their end or reset into a connection error.
bool is_critical(uint64_t type) { return type == kTypeControl || type == kTypeEncoder || type == kTypeDecoder; }

// The record may be removed by the caller's retire; the stream is finished.
void retire_uni(H3Session& s, uint64_t id) {
  // The record goes only when the transport's retire returns true. A PeerUniStream pointer taken
  // earlier must not be used after this call.
  if (s.transport->retire(id)) s.peer_uni_streams.erase(id);
}

// Called while the stream's type is still unknown. The known flags make a second control, encoder
// or decoder stream an error, while push and unknown types may occur repeatedly and leave no mark
// in the session.
EngineError register_type(H3Session& s, uint64_t id, uint64_t type) {
  switch (type) {
    case kTypeControl:
      if (s.peer_control_known) return h3_connection_error(s, h3_error::kStreamCreationError, "a second control stream");
      s.peer_control_known = true;
      s.peer_control_id = id;
      return EngineError::Ok;
    case kTypePush:
      if (!s.client) return h3_connection_error(s, h3_error::kStreamCreationError, "client opened a push stream");
      return EngineError::Ok;
    case kTypeEncoder:
      if (s.peer_encoder_known)
        return h3_connection_error(s, h3_error::kStreamCreationError, "a second QPACK encoder stream");
      s.peer_encoder_known = true;
      s.peer_encoder_id = id;
      return EngineError::Ok;
    case kTypeDecoder:
      if (s.peer_decoder_known)
        return h3_connection_error(s, h3_error::kStreamCreationError, "a second QPACK decoder stream");
      s.peer_decoder_known = true;
      s.peer_decoder_id = id;
      return EngineError::Ok;
    default:
      return EngineError::Ok;
  }
}

// The event is queued before the session's peer values change, so when memory runs out those
// values and peer_settings_received are still as they were.
EngineError apply_settings(H3Session& s, ByteSlice payload) {
  H3Settings& parsed = s.settings_scratch;
  parsed = H3Settings{};
  if (parse_h3_settings(payload, &parsed) != EngineError::Ok)
    return h3_connection_error(s, h3_error::kSettingsError, "malformed SETTINGS");
  EngineEvent ev;
  ev.kind = h3_kind::Settings;
  ev.settings.count = parsed.count;
  ev.settings.pairs = nullptr;
  if (parsed.count > 0) {
    // The event carries only a pointer, and settings_scratch is overwritten by the next parse, so
    // the pairs are copied into the session's arena. With no pairs nothing is allocated and the
    // pointer stays null.
    auto* pairs = static_cast<SettingPair*>(s.arena.allocate(parsed.count * sizeof(SettingPair)));
    if (!pairs) return EngineError::OutOfMemory;
    for (size_t i = 0; i < parsed.count; ++i) pairs[i] = parsed.pairs[i];
    ev.settings.pairs = pairs;
  }
  EngineError e = push_h3_event(s, ev);
  if (!ok(e)) return e;
  s.peer_max_table_capacity = parsed.max_table_capacity;
  s.peer_max_field_section_size = parsed.max_field_section_size;
  s.peer_blocked_streams = parsed.blocked_streams;
  s.peer_max_table_capacity_present = parsed.max_table_capacity_present;
  s.peer_max_field_section_size_present = parsed.max_field_section_size_present;
  s.peer_blocked_streams_present = parsed.blocked_streams_present;
  s.peer_settings_received = true;
  return EngineError::Ok;
}

EngineError handle_goaway(H3Session& s, ByteSlice payload) {
  uint64_t id;
  switch (parse_h3_id_payload(payload, &id)) {
    case H3IdPayload::Incomplete: return h3_connection_error(s, h3_error::kFrameError, "malformed GOAWAY");
    case H3IdPayload::TrailingBytes: return h3_connection_error(s, h3_error::kFrameError, "GOAWAY has trailing bytes");
    case H3IdPayload::Ok: break;
  }
  // Request streams opened by a client have 00 in the two low bits of their id, so 0, 4 and 8 pass
  // while 5 is refused. A server skips this test because a client's GOAWAY carries a push id
  // instead.
  if (s.client && (id & 3) != 0)
    return h3_connection_error(s, h3_error::kIdError, "server GOAWAY id is not a client request stream");
  // The id may repeat or fall, but not rise: after 8, another 8 or a 4 is accepted and 12 is an
  // error.
  if (s.goaway_received && id > s.goaway_received_id)
    return h3_connection_error(s, h3_error::kIdError, "GOAWAY id increased");
  EngineEvent ev;
  ev.kind = h3_kind::GoAway;
  ev.goaway.last_stream_id = id;
  ev.goaway.error_code = 0;
  ev.goaway.debug = ByteSlice();
  EngineError e = push_h3_event(s, ev);
  if (!ok(e)) return e;
  s.goaway_received = true;
  s.goaway_received_id = id;
  return EngineError::Ok;
}

EngineError handle_max_push_id(H3Session& s, ByteSlice payload) {
  uint64_t id;
  switch (parse_h3_id_payload(payload, &id)) {
    case H3IdPayload::Incomplete: return h3_connection_error(s, h3_error::kFrameError, "malformed MAX_PUSH_ID");
    case H3IdPayload::TrailingBytes:
      return h3_connection_error(s, h3_error::kFrameError, "MAX_PUSH_ID has trailing bytes");
    case H3IdPayload::Ok: break;
  }
  // The role is checked after the payload is parsed, so a malformed frame is reported as
  // kFrameError on a client too.
  if (s.client) return h3_connection_error(s, h3_error::kFrameUnexpected, "server sent MAX_PUSH_ID");
  // The limit may repeat or rise: after 5, another 5 or a 9 is accepted and 4 is an error.
  if (s.max_push_id_received && id < s.max_push_id)
    return h3_connection_error(s, h3_error::kIdError, "MAX_PUSH_ID decreased");
  s.max_push_id = id;
  s.max_push_id_received = true;
  return EngineError::Ok;
}

// Reads the frames of the control stream from bytes[*pos, end).
EngineError read_control_frames(H3Session& s, PeerUniStream& pu, ByteSlice bytes, size_t* pos) {
  while (*pos < bytes.len) {
    H3Frame f;
    // A header that does not parse is taken as a frame still arriving. *pos stays at its start,
    // and the caller decides whether the stream has ended in the middle of it.
    if (parse_h3_frame_header(bytes.from(*pos), &f) != EngineError::Ok) return EngineError::Ok;
    EngineError e = EngineError::Ok;
    // The order of these tests selects the error code. SETTINGS comes first because it has to open
    // the stream; an HTTP/2-only type is kFrameUnexpected even as the first frame, whereas DATA as
    // the first frame is kMissingSettings and becomes kFrameUnexpected only after SETTINGS.
    if (f.type == h3_frame::kSettings) {
      if (pu.settings_seen) return h3_connection_error(s, h3_error::kFrameUnexpected, "second SETTINGS");
      e = apply_settings(s, f.payload);
      if (ok(e)) pu.settings_seen = true;
    } else if (is_h2_only_frame_type(f.type)) {
      return h3_connection_error(s, h3_error::kFrameUnexpected, "HTTP/2-only frame type");
    } else if (!pu.settings_seen) {
      return h3_connection_error(s, h3_error::kMissingSettings, "control stream did not begin with SETTINGS");
    } else if (f.type == h3_frame::kData || f.type == h3_frame::kHeaders || f.type == h3_frame::kPushPromise) {
      return h3_connection_error(s, h3_error::kFrameUnexpected, "frame not allowed on the control stream");
    } else if (f.type == h3_frame::kCancelPush) {
      uint64_t id;
      switch (parse_h3_id_payload(f.payload, &id)) {
        case H3IdPayload::Incomplete: return h3_connection_error(s, h3_error::kFrameError, "malformed CANCEL_PUSH");
        case H3IdPayload::TrailingBytes:
          return h3_connection_error(s, h3_error::kFrameError, "CANCEL_PUSH has trailing bytes");
        case H3IdPayload::Ok:
          return h3_connection_error(s, h3_error::kIdError, "CANCEL_PUSH for an unpromised push");
      }
    } else if (f.type == h3_frame::kGoaway) {
      e = handle_goaway(s, f.payload);
    } else if (f.type == h3_frame::kMaxPushId) {
      e = handle_max_push_id(s, f.payload);
    }
    // A frame type without a branch above leaves e at Ok and is skipped whole by its total size.
    if (!ok(e)) return e;
    *pos += f.total_size;
  }
  return EngineError::Ok;
}

}  // namespace

EngineError process_h3_uni_stream(H3Session& s, uint64_t id) {
  H3Transport* t = s.transport;
  PeerUniStream* pu;
  EngineError e = s.peer_uni_streams.insert(id, PeerUniStream{}, &pu);
  if (!ok(e)) return e;
  const ByteSlice bytes = t->readable(id);
  const bool complete = t->receive_complete(id);
  uint64_t reset_code;
  const bool reset = t->reset_received(id, &reset_code);

  // Both offsets are non-zero only on the call that decodes the type. Its bytes are then released,
  // so later calls start directly at the stream's content.
  size_t pos = 0;
  size_t type_len = 0;
  if (!pu->type_known) {
    uint64_t type;
    if (read_quic_varint(bytes, &type, &type_len) != EngineError::Ok) {
      // A stream that ends or is reset before its type can be read is dropped without an error;
      // otherwise the bytes wait for the rest of the varint.
      if (complete || reset) {
        t->release(id, bytes.len);
        retire_uni(s, id);
      }
      return EngineError::Ok;
    }
    e = register_type(s, id, type);
    if (!ok(e)) return e;
    pu->type_known = true;
    pu->stream_type = type;
    pos = type_len;
  }
  const uint64_t type = pu->stream_type;

  if (type == kTypePush) {
    // Push is never enabled (we send no MAX_PUSH_ID), so a push stream can
    // only carry its header before it ends.
    uint64_t push_id;
    size_t n;
    if (pos < bytes.len && read_quic_varint(bytes.from(pos), &push_id, &n) == EngineError::Ok)
      return h3_connection_error(s, h3_error::kIdError, "server push is not enabled");
    if (complete) return h3_connection_error(s, h3_error::kFrameError, "truncated push stream header");
    if (reset) {
      t->release(id, bytes.len);
      retire_uni(s, id);
    } else {
      // Only the type is given back here. A partial push id stays buffered, so the next call can
      // read it from its first byte.
      t->release(id, type_len);
    }
    return EngineError::Ok;
  }
  if (!is_critical(type)) {
    // Content of an unknown type is released unread, and such a stream may end or be reset without
    // harm to the connection.
    t->release(id, bytes.len);
    if (complete || reset) retire_uni(s, id);
    return EngineError::Ok;
  }

  // Counts the table entries added by this call; it stays 0 for the control and decoder streams.
  uint64_t inserted = 0;
  if (type == kTypeControl) {
    e = read_control_frames(s, *pu, bytes, &pos);
    if (!ok(e)) return e;
  } else if (type == kTypeEncoder) {
    QpackEncoderStreamResult r = qpack_apply_encoder_stream(s.decoder, bytes.from(pos));
    if (r.error != EngineError::Ok)
      return h3_connection_error(s, h3_error::kQpackEncoderStreamError, "bad QPACK encoder stream");
    pos += r.consumed;
    inserted = r.inserted;
  } else {
    QpackDecoderStreamResult r = qpack_apply_decoder_stream(s.encoder, bytes.from(pos));
    if (r.error != EngineError::Ok)
      return h3_connection_error(s, h3_error::kQpackDecoderStreamError, "bad QPACK decoder stream");
    pos += r.consumed;
  }

  // Tested before the closure error below, so a stream that ends inside a frame or instruction
  // gets the more specific code. A reset without a complete stream skips this test and is reported
  // as a closure.
  if (complete && pos < bytes.len) {
    if (type == kTypeControl)
      return h3_connection_error(s, h3_error::kFrameError, "control stream ended with a truncated HTTP/3 frame");
    if (type == kTypeEncoder)
      return h3_connection_error(s, h3_error::kQpackEncoderStreamError,
                                 "QPACK encoder stream ended with a truncated instruction");
    return h3_connection_error(s, h3_error::kQpackDecoderStreamError,
                               "QPACK decoder stream ended with a truncated instruction");
  }
  if (complete || reset)
    return h3_connection_error(s, h3_error::kClosedCriticalStream, "critical unidirectional stream was closed");
  t->release(id, pos);

  // One increment covers the whole call: three inserts are acknowledged with a single 3. It is
  // written before the blocked streams are retried, since those may now find the entries they were
  // waiting for.
  if (inserted > 0) {
    s.instruction_scratch.clear();
    e = qpack_insert_count_increment(s.instruction_scratch, inserted);
    if (ok(e)) e = write_qpack_decoder_stream(s, s.instruction_scratch.slice());
    if (!ok(e)) return e;
    return retry_blocked_streams(s);
  }
  return EngineError::Ok;
}

}  // namespace vask::http3
