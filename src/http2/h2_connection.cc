/*
 * Ties the receive engine, frame writer and send state of a connection together and forwards each
 * command to the operation that does the work. Input goes into the engine, events come out of it,
 * and both paths can add replies to the same writer that the send commands fill; the caller reads
 * that output and then clears it. One preface_sent flag is shared by the receiving and sending
 * paths, so whichever needs the preface first writes it and the others skip it.
 */
#include "http2/h2_connection.h"

#include <cstdlib>
#include <new>

#include "http2/authority.h"
#include "http2/flow_control.h"
#include "http2/http2_settings_header.h"
#include "http2/send_operations.h"

namespace vask {

namespace {

EngineError ensure_preface(H2Connection& c) { return ensure_h2_preface(*c.engine, c.writer, &c.preface_sent); }

}  // namespace

// Allocates with malloc and placement new, so running out of memory gives null and not an
// exception. Destruction must therefore pair an explicit destructor call with free.
H2Connection* create_h2_connection(bool is_client) {
  void* mem = std::malloc(sizeof(H2Connection));
  if (mem == nullptr) return nullptr;
  H2Connection* c = new (mem) H2Connection(is_client);
  c->engine = create_h2_engine(is_client);
  // Left null when the engine could not be created, so the single test below covers both failures.
  c->sent = c->engine != nullptr ? create_h2_send_state() : nullptr;
  if (c->sent == nullptr) {
    // engine, sent or both may still be null here, so the two destroy functions called by
    // destroy_h2_connection have to accept null.
    destroy_h2_connection(c);
    return nullptr;
  }
  return c;
}

void destroy_h2_connection(H2Connection* c) {
  if (c == nullptr) return;
  destroy_h2_engine(c->engine);
  destroy_h2_send_state(c->sent);
  // Runs the writer's destructor, which free alone would skip.
  c->~H2Connection();
  std::free(c);
}

EngineError h2_receive(H2Connection& c, ByteSlice input) {
  return receive_h2_data(*c.engine, c.writer, &c.preface_sent, input);
}

H2EventResult h2_next_event(H2Connection& c) {
  H2EventResult r = next_h2_event(*c.engine, c.writer, &c.preface_sent);
  if (!ok(r.error)) return r;
  const EngineEvent& ev = r.event;
  if (ev.kind == h2_kind::Request && !c.engine->is_client && ev.request.method.equals("HEAD")) {
    // Remembered before the event leaves: the response may follow at once.
    if (!ok(note_head_request(*c.sent, *c.engine, static_cast<uint32_t>(ev.request.stream_id)))) {
      // The event has already been taken from the engine and stays in r, but the error tells the
      // caller not to treat it as delivered.
      r.error = EngineError::OutOfMemory;
      r.raise = H2Raise::Memory;
    }
  }
  return r;
}

ByteSlice h2_pending_output(const H2Connection& c) { return c.writer.out.slice(); }

void h2_output_taken(H2Connection& c) { c.writer.out.clear(); }

// The preface goes first, so it stays in the output even if the hosts then conflict. In that case
// `*count` keeps its old value while the array may already be partly compacted, so the caller must
// not reuse the fields. On success the FieldList is built from the updated count.
H2OpenResult h2_send_request(H2Connection& c, ByteSlice method, ByteSlice target, Field* fields, size_t* count) {
  if (!ok(ensure_preface(c))) return {EngineError::OutOfMemory, 0};
  ByteSlice authority;
  if (!ok(split_host_authority(fields, count, &authority))) return {EngineError::ConflictingHost, 0};
  H2RequestResult r =
      send_request_h2(*c.engine, c.writer, *c.sent, method, target, authority, FieldList{fields, *count});
  return {r.error, r.stream_id};
}

EngineError h2_send_response(H2Connection& c, uint32_t id, long status, FieldList fields, bool end_stream) {
  if (!ok(ensure_preface(c))) return EngineError::OutOfMemory;
  return send_response_h2(*c.engine, c.writer, *c.sent, id, status, fields, end_stream);
}

EngineError h2_send_informational(H2Connection& c, uint32_t id, long status, FieldList fields) {
  if (!ok(ensure_preface(c))) return EngineError::OutOfMemory;
  return send_informational_h2(*c.engine, c.writer, *c.sent, id, status, fields);
}

EngineError h2_send_data(H2Connection& c, uint32_t id, ByteSlice data) {
  return send_data_h2(*c.engine, c.writer, *c.sent, id, data);
}

EngineError h2_end_message(H2Connection& c, uint32_t id, FieldList trailers) {
  return end_message_h2(*c.engine, c.writer, *c.sent, id, trailers);
}

EngineError h2_reset(H2Connection& c, uint32_t id, uint32_t code) {
  if (!ok(ensure_preface(c))) return EngineError::OutOfMemory;
  return reset_h2_stream(*c.engine, c.writer, *c.sent, id, code);
}

EngineError h2_initiate_connection(H2Connection& c) { return ensure_preface(c); }

EngineError h2_close(H2Connection& c, uint32_t code, bool has_last, uint32_t last_stream_id) {
  uint32_t last = has_last ? last_stream_id : c.engine->highest_peer_stream_id;
  if (!ok(ensure_preface(c))) return EngineError::OutOfMemory;
  // The ID passed here is an upper bound: after an earlier GOAWAY, write_engine_goaway lowers a
  // larger value without reporting an error.
  return write_engine_goaway(*c.engine, c.writer, last, code);
}

bool h2_has_pending_send(const H2Connection& c) { return any_stream_pending(*c.engine); }

int32_t h2_connection_send_window(const H2Connection& c) { return c.engine->connection_send_window; }

// On false `*window` is left untouched. The value can be negative, and the bytes that can leave
// now are also bounded by the connection window.
bool h2_stream_send_window(const H2Connection& c, uint32_t id, int32_t* window) {
  const H2Stream* s = c.engine->streams.find(id);
  if (s == nullptr) return false;
  *window = s->send_window;
  return true;
}

// Counts body bytes only, so it can give 0 while h2_has_pending_send is true because of a parked
// FIN.
bool h2_stream_pending_bytes(const H2Connection& c, uint32_t id, size_t* bytes) {
  const H2Stream* s = c.engine->streams.find(id);
  if (s == nullptr) return false;
  *bytes = s->parked_body_len();
  return true;
}

// Decodes the settings before touching the fields, so a bad value leaves the caller's array as it
// was. Unlike the send commands, it does not write the preface itself.
H2UpgradeResult h2_initiate_upgrade(H2Connection& c, ByteSlice method, ByteSlice target, Field* fields,
                                    size_t* count, bool has_settings, ByteSlice settings_text) {
  Http2SettingsHeaderPayload payload;
  // Makes payload.slice() empty when the caller has no settings value.
  payload.length = 0;
  if (has_settings) {
    EngineError err = decode_http2_settings_header(settings_text, &payload);
    // Only TooLarge has a stage of its own; other decoding errors are reported as
    // SettingsEncoding.
    if (err == EngineError::TooLarge) return {false, H2UpgradeStage::SettingsTooLarge};
    if (!ok(err)) return {false, H2UpgradeStage::SettingsEncoding};
  }
  ByteSlice authority;
  if (!ok(split_host_authority(fields, count, &authority))) return {false, H2UpgradeStage::ConflictingHost};
  return seed_upgrade_request(*c.engine, *c.sent, method, target, authority, FieldList{fields, *count},
                              payload.slice());
}

}  // namespace vask
