// The fixed-size tagged record an engine hands to the event builders. Its
// byte slices borrow the producing engine's buffers until the next call
// into that engine.
#pragma once

#include <cstdint>

#include "common/field.h"
#include "common/slice.h"

namespace vask {

// Kind numbering differs per protocol; the builders map it by protocol.
namespace h1_kind {
enum : uint8_t { Request = 0, Response = 1, Data = 2, EndOfMessage = 3, ConnectionClosed = 4, NeedData = 5 };
}
namespace h2_kind {
enum : uint8_t {
  Request = 0, Response = 1, Data = 2, EndOfMessage = 3, NeedData = 4,
  RstStream = 5, GoAway = 6, Settings = 7, Ping = 8, WindowUpdate = 9,
};
}
namespace h3_kind {
enum : uint8_t {
  Request = 0, Response = 1, Data = 2, EndOfMessage = 3, ConnectionClosed = 4,
  NeedData = 5, Settings = 6, GoAway = 7, RstStream = 8,
};
}

struct SettingPair {
  uint64_t identifier;
  uint64_t value;
};

struct RequestPayload {
  ByteSlice method;
  ByteSlice target;
  ByteSlice path;
  ByteSlice query;
  ByteSlice protocol;
  bool has_protocol;  // absent is distinct from empty
  ByteSlice version;
  FieldList fields;
  uint64_t stream_id;
  bool expect_continue;
  bool end_stream;
};

struct ResponsePayload {
  ByteSlice reason;
  ByteSlice version;
  FieldList fields;
  uint64_t stream_id;
  uint16_t status;
};

struct DataPayload {
  ByteSlice bytes;
  uint64_t stream_id;
};

struct EndOfMessagePayload {
  FieldList trailers;
  uint64_t stream_id;
};

struct GoAwayPayload {
  uint64_t last_stream_id;
  ByteSlice debug;
  uint32_t error_code;
};

struct SettingsPayload {
  const SettingPair* pairs;
  size_t count;
};

struct RstStreamPayload {
  uint64_t stream_id;   // 31 bits on HTTP/2, 62 on HTTP/3
  uint64_t error_code;  // 32 bits on HTTP/2, 62 on HTTP/3
};

struct PingPayload {
  uint8_t ack;  // bit 0
  uint8_t data[8];
};

struct WindowUpdatePayload {
  uint32_t stream_id;
  uint32_t increment;
};

struct EngineEvent {
  union {
    RequestPayload request;
    ResponsePayload response;
    DataPayload data;
    EndOfMessagePayload end_of_message;
    GoAwayPayload goaway;
    SettingsPayload settings;
    RstStreamPayload rst_stream;
    PingPayload ping;
    WindowUpdatePayload window_update;
  };
  uint8_t kind;

  EngineEvent() : request{}, kind(0) {}
};

}  // namespace vask
