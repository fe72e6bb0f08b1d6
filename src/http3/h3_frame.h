// The HTTP/3 wire vocabulary: frame header and the frame types the engine
// knows, unidirectional stream types, this endpoint's own stream IDs, stream
// classification, error codes, and the payload codecs of the control frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/engine_event.h"
#include "common/slice.h"

namespace vask::http3 {

namespace h3_frame {
inline constexpr uint64_t kData = 0x00;
inline constexpr uint64_t kHeaders = 0x01;
inline constexpr uint64_t kCancelPush = 0x03;
inline constexpr uint64_t kSettings = 0x04;
inline constexpr uint64_t kPushPromise = 0x05;
inline constexpr uint64_t kGoaway = 0x07;
inline constexpr uint64_t kMaxPushId = 0x0d;
}  // namespace h3_frame

// Frame types HTTP/2 defines and HTTP/3 reserves (PRIORITY, PING,
// WINDOW_UPDATE, CONTINUATION): a connection error on any stream.
inline constexpr bool is_h2_only_frame_type(uint64_t type) {
  return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09;
}

// The first integer of a unidirectional stream; other values are unknown
// types whose streams are read and discarded.
enum class H3StreamType : uint64_t { Control = 0x00, Push = 0x01, QpackEncoder = 0x02, QpackDecoder = 0x03 };

namespace h3_error {
inline constexpr uint64_t kNoError = 0x100;
inline constexpr uint64_t kStreamCreationError = 0x103;
inline constexpr uint64_t kClosedCriticalStream = 0x104;
inline constexpr uint64_t kFrameUnexpected = 0x105;
inline constexpr uint64_t kFrameError = 0x106;
inline constexpr uint64_t kIdError = 0x108;
inline constexpr uint64_t kSettingsError = 0x109;
inline constexpr uint64_t kMissingSettings = 0x10a;
inline constexpr uint64_t kRequestRejected = 0x10b;
inline constexpr uint64_t kRequestCancelled = 0x10c;
inline constexpr uint64_t kRequestIncomplete = 0x10d;
inline constexpr uint64_t kMessageError = 0x10e;
inline constexpr uint64_t kQpackDecompressionFailed = 0x200;
inline constexpr uint64_t kQpackEncoderStreamError = 0x201;
inline constexpr uint64_t kQpackDecoderStreamError = 0x202;
}  // namespace h3_error

// This endpoint's unidirectional streams, by role.
inline constexpr uint64_t h3_control_stream_id(bool client) { return client ? 2 : 3; }
inline constexpr uint64_t h3_qpack_decoder_stream_id(bool client) { return client ? 6 : 7; }
inline constexpr uint64_t h3_qpack_encoder_stream_id(bool client) { return client ? 10 : 11; }

enum class H3StreamClass : uint8_t {
  RequestResponse,  // client-initiated bidirectional
  PeerUni,          // a unidirectional stream the peer opened
  Ignored,          // server-initiated bidirectional, or one of our own
};

// What a stream with new data is, by the low two bits of its ID.
inline constexpr H3StreamClass classify_h3_stream(bool client, uint64_t stream_id) {
  switch (stream_id & 3) {
    case 0: return H3StreamClass::RequestResponse;
    case 2: return client ? H3StreamClass::Ignored : H3StreamClass::PeerUni;
    case 3: return client ? H3StreamClass::PeerUni : H3StreamClass::Ignored;
    default: return H3StreamClass::Ignored;
  }
}

// One complete frame; `payload` borrows the bytes that were parsed.
struct H3Frame {
  uint64_t type;
  ByteSlice payload;
  size_t total_size;  // type, length and payload
};

// Reads the frame at the start of `bytes`. NeedData unless the whole frame
// is present (empty input, an incomplete type or length, nothing after the
// type, a short payload, or a length whose sum overflows).
EngineError parse_h3_frame_header(ByteSlice bytes, H3Frame* frame);

// Reads one QUIC variable-length integer at the start of `bytes`: its value
// and its length (1, 2, 4 or 8). NeedData when the slice is shorter.
EngineError read_quic_varint(ByteSlice bytes, uint64_t* value, size_t* length);

// Appends type, payload length (shortest forms) and payload. OutOfMemory;
// TooLarge for a type above 2^62-1.
EngineError append_h3_frame(ByteBuffer& out, uint64_t type, ByteSlice payload);

// How a payload that must be exactly one integer (CANCEL_PUSH, GOAWAY,
// MAX_PUSH_ID) reads.
enum class H3IdPayload : uint8_t { Ok, Incomplete, TrailingBytes };
H3IdPayload parse_h3_id_payload(ByteSlice payload, uint64_t* id);

// Appends a GOAWAY frame carrying `id`. OutOfMemory; TooLarge above 2^62-1.
EngineError append_h3_goaway(ByteBuffer& out, uint64_t id);

namespace h3_setting {
inline constexpr uint64_t kQpackMaxTableCapacity = 0x01;
inline constexpr uint64_t kMaxFieldSectionSize = 0x06;
inline constexpr uint64_t kQpackBlockedStreams = 0x07;
}  // namespace h3_setting

inline constexpr size_t kH3MaxSettings = 128;

// A validated SETTINGS payload: every pair in order (identifiers this
// endpoint does not use included) and the three it does.
// Invariant: count <= kH3MaxSettings; identifiers are distinct.
struct H3Settings {
  SettingPair pairs[kH3MaxSettings];
  size_t count = 0;
  uint64_t max_table_capacity = 0;
  uint64_t max_field_section_size = UINT64_MAX;
  uint64_t blocked_streams = 0;
  bool max_table_capacity_present = false;
  bool max_field_section_size_present = false;
  bool blocked_streams_present = false;
};

// Parses a SETTINGS payload into *out. H3Error (H3_SETTINGS_ERROR,
// "malformed SETTINGS") for an incomplete identifier or value, an identifier
// without a value, a repeated identifier, more than 128 identifiers, or an
// HTTP/2 setting (0x02 to 0x05). An empty payload is valid.
EngineError parse_h3_settings(ByteSlice payload, H3Settings* out);

// The SETTINGS this endpoint sends: QPACK_MAX_TABLE_CAPACITY 4096,
// QPACK_BLOCKED_STREAMS 16, MAX_FIELD_SECTION_SIZE 65536, as one frame.
// OutOfMemory.
EngineError append_local_settings_frame(ByteBuffer& out);

}  // namespace vask::http3
