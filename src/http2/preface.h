// The start of this side's HTTP/2 output (RFC 9113 section 3.4): a client's
// 24-byte preface, then the SETTINGS frame with the local limits.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/engine_error.h"
#include "http2/frame.h"

namespace vask {

inline constexpr std::string_view kH2ClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The limits this side announces (the H2Engine's local limits).
struct H2LocalLimits {
  uint32_t max_concurrent_streams = 128;
  uint32_t max_header_list_size = 65536;
  uint32_t header_table_size = 4096;
  uint32_t max_frame_size = 16384;
};

// Appends, for a client, the preface bytes, then one SETTINGS frame with
// MAX_CONCURRENT_STREAMS, MAX_HEADER_LIST_SIZE, HEADER_TABLE_SIZE and
// MAX_FRAME_SIZE from `limits`, in that order; a client adds
// ENABLE_PUSH = 0 (it accepts no server push), a server adds
// ENABLE_CONNECT_PROTOCOL = 1. Both payloads are 30 bytes.
// INITIAL_WINDOW_SIZE is never sent. Errors: OutOfMemory, with nothing
// appended.
EngineError write_preface(H2Writer& w, const H2LocalLimits& limits);

}  // namespace vask
