/*
 * Translates between wire bytes and frame headers, checks and strips received payloads, and
 * appends outgoing frames. On receipt the header is parsed first, then its length checked, then
 * the content extracted; outgoing frames, GOAWAY included, go through write_frame, which reserves
 * header and payload together so that no partial frame is left.
 */
#include "http2/frame.h"

#include <cstring>

namespace vask {

H2FrameHeader parse_h2_frame_header(const uint8_t* p) {
  H2FrameHeader h;
  h.length = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  h.type = p[3];
  h.flags = p[4];
  h.stream_id = read_u32_be(p + 5) & kH2StreamIdMask;
  return h;
}

void encode_h2_frame_header(uint8_t* p, uint32_t length, uint8_t type, uint8_t flags,
                            uint32_t stream_id) {
  p[0] = uint8_t(length >> 16);
  p[1] = uint8_t(length >> 8);
  p[2] = uint8_t(length);
  p[3] = type;
  p[4] = flags;
  write_u32_be(p + 5, stream_id & kH2StreamIdMask);
}

EngineError check_h2_frame_length(const H2FrameHeader& h) {
  bool fits;
  switch (h.type) {
    case kH2Priority: fits = h.length == 5; break;
    case kH2RstStream: fits = h.length == 4; break;
    // ACK shares bit 0x1 with END_STREAM, so the flag has this meaning only under the matching
    // frame type.
    case kH2Settings: fits = (h.flags & kH2FlagAck) ? h.length == 0 : h.length % 6 == 0; break;
    case kH2Ping: fits = h.length == 8; break;
    case kH2Goaway: fits = h.length >= 8; break;
    case kH2WindowUpdate: fits = h.length == 4; break;
    case kH2Data:
    case kH2Headers: fits = !(h.flags & kH2FlagPadded) || h.length >= 1; break;
    default: fits = true; break;
  }
  return fits ? EngineError::Ok : EngineError::FrameSizeError;
}

EngineError h2_frame_content(const H2FrameHeader& h, ByteSlice payload, ByteSlice* content) {
  ByteSlice c = payload;
  // Padding comes off first because the pad-length byte precedes the priority bytes. A 10-byte
  // HEADERS payload with PADDED, PRIORITY and a pad length of 3 shrinks to 6 bytes, then to 1. A
  // pad length equal to c.len - 1 is valid and leaves nothing.
  if (h.flags & kH2FlagPadded) {
    if (c.len == 0) return EngineError::FrameSizeError;
    size_t pad = c.ptr[0];
    if (pad > c.len - 1) return EngineError::ProtocolError;
    c = ByteSlice(c.ptr + 1, c.len - 1 - pad);
  }
  if (h.type == kH2Headers && (h.flags & kH2FlagPriority)) {
    if (c.len < 5) return EngineError::FrameSizeError;
    c = c.from(5);
  }
  *content = c;
  return EngineError::Ok;
}

EngineError write_frame(H2Writer& w, uint8_t type, uint8_t flags, uint32_t stream_id,
                        ByteSlice payload) {
  // Tested before the buffer grows, so a refusal appends nothing; the encoder would otherwise drop
  // the length's upper bits.
  if (payload.len > kH2MaxPayloadLength) return EngineError::LocalProtocol;
  uint8_t* p = w.out.grow_uninit(kH2FrameHeaderSize + payload.len);
  if (!p) return EngineError::OutOfMemory;
  encode_h2_frame_header(p, uint32_t(payload.len), type, flags, stream_id);
  if (payload.len) std::memcpy(p + kH2FrameHeaderSize, payload.ptr, payload.len);
  return EngineError::Ok;
}

EngineError write_goaway(H2Writer& w, uint32_t last_stream_id, uint32_t error_code) {
  uint8_t payload[8];
  write_u32_be(payload, last_stream_id & kH2StreamIdMask);
  write_u32_be(payload + 4, error_code);
  return write_frame(w, kH2Goaway, 0, 0, ByteSlice(payload, sizeof payload));
}

}  // namespace vask
