// HTTP/2 frame layer (RFC 9113 section 4): the 9-byte frame header, the
// per-type payload length rules applied on receipt, and the writer that
// appends whole frames to a connection's output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/slice.h"

namespace vask {

enum H2FrameType : uint8_t {
  kH2Data = 0x0,
  kH2Headers = 0x1,
  kH2Priority = 0x2,
  kH2RstStream = 0x3,
  kH2Settings = 0x4,
  kH2PushPromise = 0x5,
  kH2Ping = 0x6,
  kH2Goaway = 0x7,
  kH2WindowUpdate = 0x8,
  kH2Continuation = 0x9,
};

enum H2FrameFlags : uint8_t {
  kH2FlagEndStream = 0x1,  // DATA, HEADERS
  kH2FlagAck = 0x1,        // SETTINGS, PING
  kH2FlagEndHeaders = 0x4,  // HEADERS, CONTINUATION
  kH2FlagPadded = 0x8,      // DATA, HEADERS
  kH2FlagPriority = 0x20,   // HEADERS
};

enum H2ErrorCode : uint32_t {
  kH2NoError = 0x0,
  kH2ProtocolError = 0x1,
  kH2InternalError = 0x2,
  kH2FlowControlError = 0x3,
  kH2SettingsTimeout = 0x4,
  kH2StreamClosed = 0x5,
  kH2FrameSizeError = 0x6,
  kH2RefusedStream = 0x7,
  kH2Cancel = 0x8,
  kH2CompressionError = 0x9,
  kH2ConnectError = 0xa,
  kH2EnhanceYourCalm = 0xb,
  kH2InadequateSecurity = 0xc,
  kH2Http11Required = 0xd,
};

inline constexpr size_t kH2FrameHeaderSize = 9;
inline constexpr uint32_t kH2MaxPayloadLength = 0xffffff;  // 24-bit length field
inline constexpr uint32_t kH2DefaultMaxFrameSize = 16384;
inline constexpr uint32_t kH2StreamIdMask = 0x7fffffff;
inline constexpr uint32_t kH2MaxStreamId = kH2StreamIdMask;  // stream IDs are 31 bits (RFC 9113 5.1.1)

struct H2FrameHeader {
  uint32_t length;     // 24 bits
  uint8_t type;
  uint8_t flags;
  uint32_t stream_id;  // 31 bits; the reserved bit is dropped
};

// Reads a frame header from 9 bytes at `p` (the caller has checked there
// are 9). The reserved bit of the stream identifier is ignored.
H2FrameHeader parse_h2_frame_header(const uint8_t* p);

// Writes the 9 header bytes to `p`; the reserved bit is written as 0 and the
// length must already fit in 24 bits.
void encode_h2_frame_header(uint8_t* p, uint32_t length, uint8_t type, uint8_t flags,
                            uint32_t stream_id);

// The payload length rules for PRIORITY (5), RST_STREAM (4), SETTINGS with
// ACK (0) and without (multiple of 6), PING (8), GOAWAY (at least 8),
// WINDOW_UPDATE (4), and DATA or HEADERS with PADDED (at least 1). The
// caller has already compared the length with its maximum frame size.
// Errors: FrameSizeError.
EngineError check_h2_frame_length(const H2FrameHeader& h);

// The content of a DATA or HEADERS payload: without the pad-length byte,
// the pad bytes and (HEADERS with PRIORITY) the 5 priority bytes.
// Errors: FrameSizeError for PADDED with an empty payload or HEADERS with
// PRIORITY and fewer than 5 bytes left after the padding is removed;
// ProtocolError for a pad length above the payload length - 1.
EngineError h2_frame_content(const H2FrameHeader& h, ByteSlice payload, ByteSlice* content);

// The frame writer of one connection. Invariant: `out` holds only whole
// frames (and the client preface).
struct H2Writer {
  ByteBuffer out;  // encoded frames not yet taken by data_to_send, on the C allocator
  uint32_t next_local_stream_id;  // the next send_request's stream: 1 client, 2 server
  // Largest DATA, HEADERS or CONTINUATION payload this side sends; stays
  // 16384 whatever the peer announces. Readers treat 0 as 1.
  uint32_t peer_max_frame_size = kH2DefaultMaxFrameSize;
  bool is_client;

  explicit H2Writer(bool client) : next_local_stream_id(client ? 1 : 2), is_client(client) {}
};

// Appends one whole frame to `w.out`; the reserved bit is cleared from the
// stream ID. Errors: LocalProtocol for a payload over 2^24 - 1 bytes,
// OutOfMemory when the buffer cannot grow; in both cases nothing is
// appended.
EngineError write_frame(H2Writer& w, uint8_t type, uint8_t flags, uint32_t stream_id,
                        ByteSlice payload);

// Appends GOAWAY (stream 0) naming `last_stream_id` (masked to 31 bits)
// and `error_code`, without debug data. Errors: OutOfMemory.
EngineError write_goaway(H2Writer& w, uint32_t last_stream_id, uint32_t error_code);

// Big-endian helpers for frame payloads.
inline uint32_t read_u32_be(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t read_u16_be(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void write_u32_be(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void write_u16_be(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

}  // namespace vask
