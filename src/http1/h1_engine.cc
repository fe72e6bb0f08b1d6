/*
 * Prepares, recycles and empties the connection record that the parser works on, and pairs each
 * response a client reads with the method of the request it answers. Methods go into a queue when
 * a request is sent and leave it oldest first, at each final response head. A cursor marks the
 * oldest entry, so taking one moves no memory, and the storage is emptied once the cursor reaches
 * its end.
 */
#include "http1/h1_engine.h"

#include <cstring>

namespace vask {

void init_h1_engine(H1Engine& e, bool is_client) {
  e.max_line = 16384;
  e.max_headers = 100;
  e.max_head = 65536;
  e.max_trailers = 100;
  e.max_trailer_bytes = 65536;
  e.max_buffer = 8388608;
  e.strict = true;
  e.recv_buf.reset();
  e.consumed = 0;
  e.scan_pos = 0;
  e.line_start = 0;
  e.line_count = 0;
  e.headers.reset();
  e.trailers.reset();
  e.trailer_bytes.reset();
  e.trailer_spans.reset();
  e.trailer_size = 0;
  e.body_remaining = 0;
  reset_chunk_decoder(e.chunk, e.max_line, e.strict);
  e.sent_method_len = 0;
  e.upgrade_value = ByteSlice();
  e.message_close = false;
  e.error = EngineError::ProtocolError;
  e.is_client = is_client;
  e.state = H1ReceiveState::Head;
  std::memset(e.sent_method, 0, sizeof e.sent_method);
  e.head_pending = false;
  e.eof = false;
  e.writer = nullptr;
  e.method_len = 0;
  std::memset(e.method, 0, sizeof e.method);
  e.request_http10 = false;
  e.method_known = false;
  e.should_close = false;
  e.held = HeldInput();
  e.pending_methods.reset();
  e.pending_head = 0;
}

void deinit_h1_engine(H1Engine& e) {
  e.recv_buf.reset();
  e.headers.reset();
  e.trailers.reset();
  e.trailer_bytes.reset();
  e.trailer_spans.reset();
  e.consumed = 0;
  e.scan_pos = 0;
  e.line_start = 0;
  e.line_count = 0;
  e.upgrade_value = ByteSlice();
  e.pending_methods.reset();
  e.pending_head = 0;
}

// Unread bytes stay in recv_buf, so a message that arrived behind the previous one is parsed next.
// pending_methods and pending_head also stay, because requests sent ahead still await their
// responses.
void reset_h1_cycle(H1Engine& e) {
  e.state = H1ReceiveState::Head;
  e.scan_pos = 0;
  e.line_start = 0;
  e.line_count = 0;
  e.headers.clear();
  e.trailers.clear();
  e.trailer_bytes.clear();
  e.trailer_spans.clear();
  e.trailer_size = 0;
  e.body_remaining = 0;
  reset_chunk_decoder(e.chunk, 16384, true);
  e.sent_method_len = 0;
  e.upgrade_value = ByteSlice();
  e.message_close = false;
  e.head_pending = false;
  e.method_known = false;
  e.should_close = false;
}

static void record_into(uint8_t* dst, uint64_t* len, ByteSlice m) {
  // A truncated method could pass for a different one, so 17 bytes or more leave length 0 and dst
  // untouched.
  if (m.len > kH1MethodCapacity) {
    *len = 0;
    return;
  }
  if (m.len) std::memcpy(dst, m.ptr, m.len);
  *len = m.len;
}

void record_h1_method(H1Engine& e, ByteSlice m) { record_into(e.method, &e.method_len, m); }
void record_h1_sent_method(H1Engine& e, ByteSlice m) { record_into(e.sent_method, &e.sent_method_len, m); }

EngineError push_h1_request_method(H1Engine& e, ByteSlice m) {
  if (!e.is_client) return EngineError::Ok;  // a server's responses answer requests it parsed
  PendingMethod pm{};
  uint64_t len = 0;
  record_into(pm.bytes, &len, m);
  pm.len = static_cast<uint8_t>(len);
  // Unpushing can leave only taken entries: with two queued, one taken and the other unpushed,
  // size and pending_head are both 1. Clearing here drops that used entry before the new one is
  // added.
  if (e.pending_head == e.pending_methods.size()) {
    e.pending_methods.clear();
    e.pending_head = 0;
  }
  return e.pending_methods.push_back(pm);
}

void unpush_h1_request_method(H1Engine& e) {
  // Entries below pending_head were already taken, so popping one would leave pending_head beyond
  // the end.
  if (e.pending_methods.size() > e.pending_head) e.pending_methods.pop_back();
}

void take_h1_response_method(H1Engine& e) {
  if (e.pending_head == e.pending_methods.size()) return;
  const PendingMethod& pm = e.pending_methods[e.pending_head++];
  // pm refers to an element of the queue, so its bytes are copied out before the clear below.
  record_into(e.sent_method, &e.sent_method_len, ByteSlice(pm.bytes, pm.len));
  if (e.pending_head == e.pending_methods.size()) {
    e.pending_methods.clear();
    e.pending_head = 0;
  }
}

}  // namespace vask
