// What this side has promised about each outgoing HTTP/2 message: whether
// it may carry a body at all and how long a declared content-length says
// it is. The stream table records only what the peer sent; these records
// let the send operations refuse a message the peer would reject.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/vec.h"
#include "http2/h2_engine.h"

namespace vask {

struct H2SendRecord {
  uint64_t content_length = 0;  // meaningful when has_content_length
  uint64_t body_queued = 0;     // body bytes accepted by send_data so far
  uint32_t id = 0;
  bool has_content_length = false;
  bool bodyless = false;  // a response to HEAD, or a 204/304 was sent: no body may follow
};

// Invariant: records_ is sorted by id, ascending, without duplicates; a
// record whose stream has left the engine's table is stale and is removed
// by the next prune.
class H2SendTable {
 public:
  // The record of `id`, or null.
  H2SendRecord* find(uint32_t id);
  // The record of `id`, inserted with defaults when absent; null when
  // memory runs out. Stale records are swept first once they could
  // outnumber the live streams of `e`.
  H2SendRecord* ensure(const H2Engine& e, uint32_t id);
  // Removes the record of `id`, if present.
  void erase(uint32_t id);
  size_t size() const { return records_.size(); }
  void reset() { records_.reset(); }

 private:
  void prune(const H2Engine& e);
  size_t lower_bound(uint32_t id) const;
  Vec<H2SendRecord> records_;
};

// Per-connection send-side state beside the H2Engine and H2Writer.
struct H2SendState {
  H2SendTable records;
  ByteBuffer scratch;  // header-block encoding, reused across sends
};

H2SendState* create_h2_send_state();
void destroy_h2_send_state(H2SendState* s);

// A server received a HEAD request on `id`: its response carries no body.
// Errors: OutOfMemory.
EngineError note_head_request(H2SendState& s, const H2Engine& e, uint32_t id);

}  // namespace vask
