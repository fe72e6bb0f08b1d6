/*
 * Turns an already parsed HTTP/1.1 request into the first stream of a server connection. The
 * request is rewritten as an HTTP/2 field list in engine-owned storage and passed through the same
 * validation as a received header block, then a stream is opened and a Request event queued. The
 * peer's settings have to be applied before the stream is opened, because its send window is taken
 * from them.
 */
#include "http2/h2c_upgrade.h"

#include "common/checked.h"
#include "http2/header_checks.h"
#include "http2/settings.h"

namespace vask {

namespace {

H2UpgradeResult fail(H2UpgradeStage stage) { return {false, stage}; }

// Appends `b` to `buf`, whose capacity was reserved beforehand so that
// earlier slices stay valid.
ByteSlice copy_in(ByteBuffer& buf, ByteSlice b) {
  // Taken before the append, this is where the first byte of `b` will land.
  const uint8_t* at = buf.data() + buf.size();
  buf.append(b);
  return ByteSlice(at, b.len);
}

}  // namespace

H2UpgradeResult seed_upgrade_request(H2Engine& e, H2SendState& s, ByteSlice method, ByteSlice target,
                                     ByteSlice authority, FieldList fields, ByteSlice settings_payload) {
  // A client seeding its own request as a peer stream would later open
  // stream 1 again with send_request.
  if (e.is_client) return fail(H2UpgradeStage::WrongRole);
  if (e.peer_streams_opened != 0 || e.highest_peer_stream_id != 0) return fail(H2UpgradeStage::Started);
  if (!ok(apply_settings_payload(e.peer_settings, settings_payload).error)) return fail(H2UpgradeStage::Settings);

  const ByteSlice kMethod(":method"), kPath(":path"), kScheme(":scheme"), kAuthority(":authority"), kHttp("http");
  // For GET and "/" this is 7 + 3 + 5 + 1 + 7 + 4 = 27 bytes, before the authority and the regular
  // fields.
  size_t total = kMethod.len + method.len + kPath.len + target.len + kScheme.len + kHttp.len;
  bool fits = true;
  if (!authority.empty()) fits = checked_add(total, kAuthority.len + authority.len, &total);
  for (const Field& f : fields) {
    fits = fits && checked_add(total, f.name_len, &total) && checked_add(total, f.value_len, &total);
  }
  e.upgrade_bytes.clear();
  e.upgrade_fields.clear();
  // The 4 extra places are for the pseudo-headers, of which :authority may be absent.
  if (!fits || !ok(e.upgrade_bytes.reserve(total)) || !ok(e.upgrade_fields.reserve(fields.count + 4)))
    return fail(H2UpgradeStage::Memory);
  ByteBuffer& b = e.upgrade_bytes;
  auto add = [&](ByteSlice n, ByteSlice v) {
    ByteSlice name = copy_in(b, n);
    e.upgrade_fields.push_back(Field::of(name, copy_in(b, v)));  // capacity reserved above
  };
  // Pseudo-headers go in first, since validation rejects one that follows a regular field.
  add(kMethod, method);
  add(kPath, target);
  add(kScheme, kHttp);
  if (!authority.empty()) add(kAuthority, authority);
  for (const Field& f : fields) add(f.name_slice(), f.value_slice());

  RequestPayload req;
  bool has_cl = false;
  uint64_t cl = 0;
  EngineError err = validate_h2_request_fields(e, view_of(e.upgrade_fields), nullptr, 1, &req, &has_cl, &cl);
  if (err == EngineError::OutOfMemory) return fail(H2UpgradeStage::Memory);
  // The stream opens with the peer's side already ended, so no body could follow; a declared
  // length of 0 is accepted.
  if (!ok(err) || (has_cl && cl != 0)) return fail(H2UpgradeStage::Request);

  if (!ok(accept_peer_stream(e, kUpgradeStreamId))) return fail(H2UpgradeStage::Memory);
  e.highest_peer_stream_id = kUpgradeStreamId;
  // The lookup cannot miss, as accept_peer_stream has just put the record in the table.
  H2Stream* st = e.streams.find(kUpgradeStreamId);
  st->head_received = true;
  st->has_content_length = has_cl;
  st->content_length = cl;
  advance_on_end_stream_received(*st);
  if (method.len == 4 && equals_ignore_case(method, "head") && !ok(note_head_request(s, e, kUpgradeStreamId)))
    return fail(H2UpgradeStage::Memory);

  EngineEvent ev;
  ev.kind = h2_kind::Request;
  ev.request = req;
  ev.request.stream_id = kUpgradeStreamId;
  ev.request.end_stream = true;
  push_h2_event(e, ev);
  return {true, H2UpgradeStage::Started, kUpgradeStreamId};
}

}  // namespace vask
