// The HTTP/1.1 receive buffer: how received bytes enter recv_buf, the
// buffer limit, end of input, and compaction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "http1/h1_engine.h"

namespace vask {

// Appends `in` to recv_buf; empty input marks end of input. In the failed
// state returns the stored error. Otherwise fails the engine (state Failed,
// error stored) and returns: ProtocolError for non-empty input after end of
// input; MessageTooLong when the unconsumed bytes would exceed max_buffer or
// growing the buffer fails.
EngineError buffer_h1_input(H1Engine& e, ByteSlice in);

// Ok when n more unconsumed bytes would still fit max_buffer. In the failed
// state returns the stored error; otherwise a too-large n fails the engine
// with MessageTooLong.
EngineError check_h1_input_limit(H1Engine& e, uint64_t n);

// Counts n Content-Length body bytes delivered from outside recv_buf (held
// input). Only valid in state ContentLength with n <= body_remaining; at 0
// remaining the state becomes EndOfMessage.
void consume_h1_body(H1Engine& e, uint64_t n);

// Offset just past the first blank line (LF LF or LF CR LF) of `bytes`, or
// -1 when there is none.
int64_t find_end_of_head(ByteSlice bytes);

// Moves the unconsumed tail to the front when more than 65535 bytes and at
// least half of the buffer are consumed. Invalidates earlier slices.
void compact_h1_buffer(H1Engine& e);

// Bytes received but not yet parsed (valid until the next engine call).
ByteSlice h1_unparsed_input(const H1Engine& e);

}  // namespace vask
