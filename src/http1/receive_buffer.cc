/*
 * Keeps received bytes in one buffer where `consumed` marks how far parsing has come; the bytes
 * before it are dead space until the buffer is cleared or compacted. New input is measured against
 * the limit before it is appended. A failure is stored in the engine, and later input calls return
 * that same error.
 */
#include "http1/receive_buffer.h"

#include <cstring>

#include "common/invariant.h"

namespace vask {
namespace {

EngineError fail(H1Engine& e, EngineError err) {
  e.state = H1ReceiveState::Failed;
  e.error = err;
  return err;
}

uint64_t unconsumed(const H1Engine& e) { return e.recv_buf.size() - e.consumed; }

}  // namespace

EngineError buffer_h1_input(H1Engine& e, ByteSlice in) {
  if (e.state == H1ReceiveState::Failed) return e.error;
  if (in.len == 0) {
    e.eof = true;
    return EngineError::Ok;
  }
  if (e.eof) return fail(e, EngineError::ProtocolError);
  if (e.max_buffer != 0) {
    uint64_t u = unconsumed(e);
    // Testing u first keeps the subtraction from wrapping, and the sum u + in.len, which could
    // overflow, is never formed.
    if (u > e.max_buffer || in.len > e.max_buffer - u) return fail(e, EngineError::MessageTooLong);
  }
  // With nothing left to parse, the buffer restarts at offset 0 without moving a tail.
  if (e.consumed != 0 && e.consumed == e.recv_buf.size()) {
    e.recv_buf.clear();
    e.consumed = 0;
  }
  if (!ok(e.recv_buf.append(in))) return fail(e, EngineError::MessageTooLong);
  return EngineError::Ok;
}

EngineError check_h1_input_limit(H1Engine& e, uint64_t n) {
  if (e.state == H1ReceiveState::Failed) return e.error;
  if (e.max_buffer == 0) return EngineError::Ok;
  uint64_t u = unconsumed(e);
  if (u > e.max_buffer || n > e.max_buffer - u) return fail(e, EngineError::MessageTooLong);
  return EngineError::Ok;
}

void consume_h1_body(H1Engine& e, uint64_t n) {
  VASK_INVARIANT(e.state == H1ReceiveState::ContentLength && n <= e.body_remaining);
  e.body_remaining -= n;
  if (e.body_remaining == 0) e.state = H1ReceiveState::EndOfMessage;
}

int64_t find_end_of_head(ByteSlice b) {
  size_t pos = 0;
  while (pos < b.len) {
    const void* lf = std::memchr(b.ptr + pos, '\n', b.len - pos);
    if (!lf) return -1;
    size_t i = static_cast<const uint8_t*>(lf) - b.ptr;
    if (i + 1 < b.len && b[i + 1] == '\n') return int64_t(i + 2);
    // In "A\r\n\r\n" the first LF is at 2 and CR LF follows it, so the result is 5.
    if (i + 2 < b.len && b[i + 1] == '\r' && b[i + 2] == '\n') return int64_t(i + 3);
    pos = i + 1;
  }
  return -1;
}

void compact_h1_buffer(H1Engine& e) {
  // The half rule keeps the moved tail no longer than the part dropped, so copying stays in
  // proportion to the bytes consumed.
  if (e.consumed > 65535 && 2 * e.consumed >= e.recv_buf.size()) {
    e.recv_buf.consume_front(e.consumed);
    e.consumed = 0;
  }
}

ByteSlice h1_unparsed_input(const H1Engine& e) {
  return ByteSlice(e.recv_buf.data() + e.consumed, e.recv_buf.size() - e.consumed);
}

}  // namespace vask
