// How the body of a received HTTP/1.1 message is delimited (RFC 9112
// section 6), and the status rules the send side shares.
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "http1/head_parser.h"

namespace vask {

enum class BodyFramingKind : uint8_t { None = 0, ContentLength = 1, Chunked = 2, UntilClose = 3 };

struct BodyFraming {
  BodyFramingKind kind = BodyFramingKind::None;
  uint64_t length = 0;  // the Content-Length for kind ContentLength
};

struct FramingFlags {
  bool bodyless = false;
  bool forbids_transfer_encoding = false;
  bool is_response = false;
};

// Picks the framing of a message from its fields. InvalidFraming for
// Transfer-Encoding with Content-Length, Transfer-Encoding where forbidden,
// or a Transfer-Encoding whose last coding is not a single "chunked".
EngineError decide_body_framing(const FramingFacts& facts, FramingFlags flags, BodyFraming* out);

// True when a response to `method` with `status` has no body: 1xx, 204, 304,
// any answer to HEAD, and 2xx answers to CONNECT (methods ignore case).
bool response_has_no_body(ByteSlice method, unsigned status);

// True when such a response may not carry Transfer-Encoding: 1xx, 204, and
// 2xx answers to CONNECT.
bool response_forbids_transfer_encoding(ByteSlice method, unsigned status);

}  // namespace vask
