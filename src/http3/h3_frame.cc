/*
 * Turns HTTP/3 frames into slices and back, on top of the QUIC varint reader and writer. The
 * parsers borrow the input slice and keep no state, so a caller that gets NeedData tries again
 * from the same start with more bytes. The frame writers end in append_h3_frame, which reserves
 * all its room before writing, so a failed append commits nothing to the buffer.
 */
#include "http3/h3_frame.h"

#include <cstring>

#include "common/checked.h"
#include "http3/qpack_decoder.h"
#include "quic/varint.h"

namespace vask::http3 {

EngineError read_quic_varint(ByteSlice bytes, uint64_t* value, size_t* length) {
  quic::Reader r(bytes);
  if (!ok(quic::read_varint(r, value))) return EngineError::NeedData;
  *length = r.pos;
  return EngineError::Ok;
}

EngineError parse_h3_frame_header(ByteSlice bytes, H3Frame* frame) {
  quic::Reader r(bytes);
  uint64_t type, length;
  if (!ok(quic::read_varint(r, &type)) || !ok(quic::read_varint(r, &length))) return EngineError::NeedData;
  size_t header = r.pos;
  // Compared with what is left, not added to the header, so a huge length cannot wrap; it also
  // keeps the size_t casts below lossless. For the bytes 00 05 61 62 the header is 2 and the
  // length 5, but 2 bytes remain: NeedData.
  if (length > r.remaining()) return EngineError::NeedData;
  frame->type = type;
  frame->payload = bytes.sub(header, size_t(length));
  frame->total_size = header + size_t(length);
  return EngineError::Ok;
}

EngineError append_h3_frame(ByteBuffer& out, uint64_t type, ByteSlice payload) {
  if (type > quic::kVarintMax || payload.len > quic::kVarintMax) return EngineError::TooLarge;
  size_t header = quic::varint_size(type) + quic::varint_size(payload.len);
  size_t total;
  if (!checked_add(header, payload.len, &total)) return EngineError::OutOfMemory;
  EngineError e = out.reserve_extra(total);
  if (!ok(e)) return e;
  // Taken only after the reserve, since growing a buffer can move its storage.
  uint8_t* p = out.data() + out.size();
  size_t n = quic::write_varint(p, type);
  n += quic::write_varint(p + n, payload.len);
  // memcpy must not be given a null pointer even for zero bytes, and an empty payload may carry
  // one.
  if (payload.len) std::memcpy(p + n, payload.ptr, payload.len);
  out.commit(total);
  return EngineError::Ok;
}

H3IdPayload parse_h3_id_payload(ByteSlice payload, uint64_t* id) {
  quic::Reader r(payload);
  if (!ok(quic::read_varint(r, id))) return H3IdPayload::Incomplete;
  return r.at_end() ? H3IdPayload::Ok : H3IdPayload::TrailingBytes;
}

EngineError append_h3_goaway(ByteBuffer& out, uint64_t id) {
  if (id > quic::kVarintMax) return EngineError::TooLarge;
  // Eight bytes hold the longest QUIC varint, and the check above keeps the id encodable.
  uint8_t payload[8];
  size_t n = quic::write_varint(payload, id);
  return append_h3_frame(out, h3_frame::kGoaway, ByteSlice(payload, n));
}

EngineError parse_h3_settings(ByteSlice payload, H3Settings* out) {
  *out = H3Settings{};
  quic::Reader r(payload);
  while (!r.at_end()) {
    uint64_t id, value;
    if (!ok(quic::read_varint(r, &id)) || !ok(quic::read_varint(r, &value))) return EngineError::H3Error;
    if (id >= 0x02 && id <= 0x05) return EngineError::H3Error;
    // Tested before the store, so a 129th pair is refused, not written past the array.
    if (out->count == kH3MaxSettings) return EngineError::H3Error;
    for (size_t i = 0; i < out->count; ++i)
      if (out->pairs[i].identifier == id) return EngineError::H3Error;
    out->pairs[out->count++] = SettingPair{id, value};
    switch (id) {
      case h3_setting::kQpackMaxTableCapacity:
        out->max_table_capacity = value;
        out->max_table_capacity_present = true;
        break;
      case h3_setting::kMaxFieldSectionSize:
        out->max_field_section_size = value;
        out->max_field_section_size_present = true;
        break;
      case h3_setting::kQpackBlockedStreams:
        out->blocked_streams = value;
        out->blocked_streams_present = true;
        break;
      default:
        break;
    }
  }
  return EngineError::Ok;
}

EngineError append_local_settings_frame(ByteBuffer& out) {
  // A pair needs at most 9 bytes: one for an identifier below 64 and up to eight for its value.
  uint8_t payload[3 * 9];
  size_t n = 0;
  const uint64_t pairs[3][2] = {
      {h3_setting::kQpackMaxTableCapacity, kQpackMaxTableCapacity},
      {h3_setting::kQpackBlockedStreams, kQpackMaxBlockedStreams},
      {h3_setting::kMaxFieldSectionSize, kQpackSectionLimit},
  };
  for (const auto& p : pairs) {
    n += quic::write_varint(payload + n, p[0]);
    n += quic::write_varint(payload + n, p[1]);
  }
  return append_h3_frame(out, h3_frame::kSettings, ByteSlice(payload, n));
}

}  // namespace vask::http3
