/*
 * Turns a transport parameter block into a checked record, encodes configured values into such a
 * block, and moves a peer's limits onto the connection. A parse failure travels in the record's
 * error field, which both apply functions test before they change the connection. A resuming
 * client may first apply remembered parameters, but only until its Handshake read keys are ready;
 * the peer's own record later replaces them whole. Both paths go through adopt_limits, so the
 * connection's send limit and stream limits stay in step with peer_params.
 */
#include "quic/transport_parameters.h"

#include <cstring>

#include "quic/connection.h"
#include "quic/varint.h"

namespace vask::quic {
namespace {

// Stream IDs spend two of their 62 bits on the stream type, so 2^60 streams of one type is the
// most that can be numbered.
constexpr uint64_t kMaxStreamCount = uint64_t{1} << 60;
// The parser clamps larger values to this cap, while the writer refuses them.
constexpr uint64_t kMaxIdleTimeoutCap = uint64_t{1} << 32;

// Returns a fresh record, so fields decoded before the failure are dropped.
TransportParameters malformed() {
  TransportParameters p;
  p.error = EngineError::Malformed;
  return p;
}

// An integer parameter's value must be exactly one variable-length integer.
bool read_integer_value(ByteSlice value, uint64_t* out) {
  // The at_end test rejects trailing bytes: 0x40 0x19 is one two-byte integer and gives 25, but
  // 0x19 0x00 is refused because a byte is left over.
  Reader r(value);
  return !value.empty() && ok(read_varint(r, out)) && r.at_end();
}

// A zero-length ID still sets present, which keeps "sent but empty" distinct from "not sent" for
// the checks in apply_peer_transport_params.
bool copy_cid(ByteSlice value, ParamConnectionId* out) {
  if (value.len > sizeof(out->bytes)) return false;
  if (value.len) std::memcpy(out->bytes, value.ptr, value.len);
  out->length = uint8_t(value.len);
  out->present = 1;
  return true;
}

// Width 0 picks the shortest encoding; any other width is used as given, so v must fit it.
EngineError append_integer(ByteBuffer& out, uint64_t id, uint64_t v, size_t width = 0) {
  uint8_t tmp[8];
  size_t n = width ? width : varint_size(v);
  write_varint_width(tmp, v, n);
  return append_transport_param(out, id, ByteSlice(tmp, n));
}

}  // namespace

TransportParameters parse_transport_params(ByteSlice block) {
  TransportParameters p;
  // A linear search finds repeats; the 64-entry cap bounds both this stack array and the cost of
  // the search.
  uint64_t seen[kMaxTransportParams];
  size_t seen_count = 0;
  Reader r(block);
  while (!r.at_end()) {
    uint64_t id, len;
    ByteSlice value;
    if (!ok(read_varint(r, &id)) || !ok(read_varint(r, &len)) || !ok(read_frame_bytes(r, len, &value)))
      return malformed();
    // Must come before the store into seen: the 64th parameter is accepted and a 65th fails here.
    if (seen_count == kMaxTransportParams) return malformed();
    for (size_t i = 0; i < seen_count; ++i)
      if (seen[i] == id) return malformed();
    seen[seen_count++] = id;

    uint64_t v = 0;
    // Handles the parameters whose value is not a plain integer; their continue moves on to the
    // next parameter. Only integer parameters break out and reach the second switch.
    switch (id) {
      case 0x00:
        if (!copy_cid(value, &p.original_destination_connection_id)) return malformed();
        continue;
      case 0x0f:
        if (!copy_cid(value, &p.initial_source_connection_id)) return malformed();
        continue;
      case 0x10:
        if (!copy_cid(value, &p.retry_source_connection_id)) return malformed();
        continue;
      case 0x02:
        if (value.len != 16) return malformed();
        std::memcpy(p.stateless_reset_token, value.ptr, 16);
        p.stateless_reset_token_present = 1;
        continue;
      case 0x0c:
        if (!value.empty()) return malformed();
        p.disable_active_migration = 1;
        continue;
      case 0x0d:
        continue;
      default:
        // Unknown ids are skipped only after the repeat check, so sending one twice still fails.
        if (id > 0x10) continue;
        break;
    }
    if (!read_integer_value(value, &v)) return malformed();
    switch (id) {
      case 0x01: p.max_idle_timeout = v < kMaxIdleTimeoutCap ? v : kMaxIdleTimeoutCap; break;
      case 0x03:
        if (v < 1200) return malformed();
        p.max_udp_payload_size = v;
        break;
      case 0x04: p.initial_max_data = v; break;
      case 0x05: p.initial_max_stream_data_bidi_local = v; break;
      case 0x06: p.initial_max_stream_data_bidi_remote = v; break;
      case 0x07: p.initial_max_stream_data_uni = v; break;
      case 0x08:
      case 0x09:
        if (v > kMaxStreamCount) return malformed();
        (id == 0x08 ? p.initial_max_streams_bidi : p.initial_max_streams_uni) = v;
        break;
      case 0x0a:
        if (v > 20) return malformed();
        p.ack_delay_exponent = v;
        break;
      case 0x0b: p.max_ack_delay = v < 16384 ? v : 16384; break;
      case 0x0e:
        if (v < 2) return malformed();
        p.active_connection_id_limit = v;
        break;
    }
  }
  return p;
}

EngineError append_transport_param(ByteBuffer& out, uint64_t id, ByteSlice value) {
  if (id > kVarintMax) return EngineError::TooLarge;
  // One growth covers id, length and value, so the writes below stay inside it: a one-byte id with
  // a 4-byte value needs 1 + 1 + 4 = 6 bytes.
  size_t need = varint_size(id) + varint_size(value.len) + value.len;
  uint8_t* p = out.grow_uninit(need);
  if (!p) return EngineError::OutOfMemory;
  p += write_varint(p, id);
  p += write_varint(p, value.len);
  if (value.len) std::memcpy(p, value.ptr, value.len);
  return EngineError::Ok;
}

EngineError write_transport_params(ByteBuffer& out, const TransportParamsInput& in) {
  EngineError e;
// Evaluates the append once and returns its error from the enclosing function.
#define VASK_TRY(expr) \
  if (!ok(e = (expr))) return e
  if (in.max_idle_timeout.present) {
    if (in.max_idle_timeout.value > kMaxIdleTimeoutCap) return EngineError::Malformed;
    VASK_TRY(append_integer(out, 0x01, in.max_idle_timeout.value));
  }
  if (in.stateless_reset_token_present) VASK_TRY(append_transport_param(out, 0x02, ByteSlice(in.stateless_reset_token, 16)));
  if (in.max_udp_payload_size.present) {
    uint64_t v = in.max_udp_payload_size.value;
    if (v < 1200 || v > 65527) return EngineError::Malformed;
    // Within the checked range this equals the shortest form: 1200 no longer fits one byte, and
    // 65527 fits four.
    VASK_TRY(append_integer(out, 0x03, v, v < 16384 ? 2 : 4));
  }
  // The array order must follow ids 0x04 to 0x07, because the id is computed from the index.
  const OptionalParam* data_limits[4] = {&in.initial_max_data, &in.initial_max_stream_data_bidi_local,
                                         &in.initial_max_stream_data_bidi_remote, &in.initial_max_stream_data_uni};
  for (int i = 0; i < 4; ++i) {
    if (!data_limits[i]->present) continue;
    if (data_limits[i]->value > kVarintMax) return EngineError::Malformed;
    VASK_TRY(append_integer(out, 0x04 + i, data_limits[i]->value));
  }
  // Same scheme: index 0 is id 0x08 and index 1 is id 0x09.
  const OptionalParam* counts[2] = {&in.initial_max_streams_bidi, &in.initial_max_streams_uni};
  for (int i = 0; i < 2; ++i) {
    if (!counts[i]->present) continue;
    if (counts[i]->value > kMaxStreamCount) return EngineError::Malformed;
    VASK_TRY(append_integer(out, 0x08 + i, counts[i]->value));
  }
  if (in.ack_delay_exponent.present) {
    if (in.ack_delay_exponent.value > 20) return EngineError::Malformed;
    // One byte is enough, since a value up to 20 fits its 6 bits.
    VASK_TRY(append_integer(out, 0x0a, in.ack_delay_exponent.value, 1));
  }
  if (in.max_ack_delay.present) {
    // Stricter than the parser, which accepts larger values and clamps them to 16384.
    if (in.max_ack_delay.value > 16383) return EngineError::Malformed;
    VASK_TRY(append_integer(out, 0x0b, in.max_ack_delay.value));
  }
  // The flag is carried by presence alone, and the parser rejects a non-empty value.
  if (in.disable_active_migration) VASK_TRY(append_transport_param(out, 0x0c, ByteSlice()));
  if (in.active_connection_id_limit.present) {
    if (in.active_connection_id_limit.value < 2) return EngineError::Malformed;
    VASK_TRY(append_integer(out, 0x0e, in.active_connection_id_limit.value));
  }
#undef VASK_TRY
  return EngineError::Ok;
}

namespace {

// The opened counts are left alone: streams a client opened under 0-RTT
// limits stay opened when the server's own parameters arrive.
void adopt_limits(QuicConnection& c, const TransportParameters& p) {
  // Per-stream data limits are not copied here; they remain in peer_params.
  c.send_limit = p.initial_max_data;
  c.peer_stream_limit_bidi.limit = p.initial_max_streams_bidi;
  c.peer_stream_limit_uni.limit = p.initial_max_streams_uni;
}

}  // namespace

EngineError apply_remembered_transport_params(QuicConnection& c, ByteSlice block) {
  if (!c.is_client || c.spaces[kHandshakeSpace].read_keys.ready) return EngineError::ProtocolViolation;
  TransportParameters p = parse_transport_params(block);
  if (!ok(p.error)) return EngineError::ProtocolViolation;
  p.error = EngineError::Ok;
  // Keeps the full record, including the fields left out of peer_params below.
  c.remembered_params = p;
  c.remembered_params_present = true;

  // Only values that describe the server's limits carry over; everything
  // tied to the earlier connection (its reset token, its connection IDs,
  // its ACK timing) stays at the default until the new handshake.
  TransportParameters adopted;
  adopted.initial_max_data = p.initial_max_data;
  adopted.initial_max_stream_data_bidi_local = p.initial_max_stream_data_bidi_local;
  adopted.initial_max_stream_data_bidi_remote = p.initial_max_stream_data_bidi_remote;
  adopted.initial_max_stream_data_uni = p.initial_max_stream_data_uni;
  adopted.initial_max_streams_bidi = p.initial_max_streams_bidi;
  adopted.initial_max_streams_uni = p.initial_max_streams_uni;
  adopted.max_idle_timeout = p.max_idle_timeout;
  adopted.max_udp_payload_size = p.max_udp_payload_size;
  adopted.disable_active_migration = p.disable_active_migration;
  c.peer_params = adopted;
  adopt_limits(c, adopted);
  // Unlike adopt_limits, this starts the counts afresh. If the client then opens 3 streams under
  // 0-RTT, the count of 3 survives the server's parameters.
  c.peer_stream_limit_bidi.opened = 0;
  c.peer_stream_limit_uni.opened = 0;
  return EngineError::Ok;
}

EngineError apply_peer_transport_params(QuicConnection& c, const TransportParameters& p) {
  // Every check runs before the first assignment, so a rejected record leaves the connection as it
  // was.
  if (!ok(p.error)) return EngineError::ProtocolViolation;
  ByteSlice dcid = c.destination_cid.slice();
  // The peer must repeat the connection ID this side already sends to, which ties the ID seen in
  // packet headers to the handshake.
  if (!p.initial_source_connection_id.present || !p.initial_source_connection_id.slice().equals(dcid))
    return EngineError::ProtocolViolation;
  if (!c.is_client) {
    if (p.stateless_reset_token_present || p.original_destination_connection_id.present ||
        p.retry_source_connection_id.present)
      return EngineError::ProtocolViolation;
  } else {
    if (!p.original_destination_connection_id.present ||
        !p.original_destination_connection_id.slice().equals(c.original_destination_cid.slice()))
      return EngineError::ProtocolViolation;
    // The Retry ID must be present and match when a Retry was received, and must be absent
    // otherwise, so a Retry that only one side knows of fails the handshake.
    if (c.retry_received) {
      if (!p.retry_source_connection_id.present ||
          !p.retry_source_connection_id.slice().equals(c.retry_source_cid.slice()))
        return EngineError::ProtocolViolation;
    } else if (p.retry_source_connection_id.present) {
      return EngineError::ProtocolViolation;
    }
  }
  // Replaces the whole record, so a remembered value does not linger where the server omitted a
  // parameter.
  c.peer_params = p;
  c.peer_params.error = EngineError::Ok;
  adopt_limits(c, p);
  return EngineError::Ok;
}

}  // namespace vask::quic
