// The HTTP/2 stream table: one H2Stream record per live stream, keyed by
// the 31-bit stream ID. Records are heap-allocated one by one, so a pointer
// to a record stays valid until that record is erased, whatever else the
// table does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/vec.h"

namespace vask {

// RFC 9113 section 5.1, in its order. Records are created open; idle and
// the reserved states never occur in a live record.
enum class H2StreamState : uint8_t {
  Idle = 0,
  ReservedLocal = 1,
  ReservedRemote = 2,
  Open = 3,
  HalfClosedLocal = 4,
  HalfClosedRemote = 5,
  Closed = 6,
};

inline bool is_active(H2StreamState s) {
  return s == H2StreamState::Open || s == H2StreamState::HalfClosedLocal || s == H2StreamState::HalfClosedRemote;
}

struct H2Stream {
  uint64_t content_length = 0;  // meaningful when has_content_length
  bool has_content_length = false;
  uint64_t body_received = 0;  // DATA payload bytes, pad bytes excluded
  ByteBuffer parked_body;      // queued body bytes, in order; unsent from parked_sent on
  size_t parked_sent = 0;      // bytes at the front of parked_body already sent
  ByteBuffer parked_trailers;  // encoded trailer block waiting behind parked_body
  bool has_parked_trailers = false;
  uint32_t id = 0;
  int32_t receive_window = 65535;
  int32_t send_window = 65535;  // may go negative after a SETTINGS decrease
  uint32_t bytes_owed = 0;      // received DATA bytes not yet credited back
  H2StreamState state = H2StreamState::Open;
  bool bodyless = false;  // HEAD sent, or 204/304 received: no body may arrive
  bool head_received = false;
  bool response_head_sent = false;
  bool end_stream_received = false;
  bool fin_parked = false;  // our END_STREAM waits behind parked bytes or trailers

  // Nothing of ours waits to be sent on this stream.
  bool nothing_parked() const { return !has_parked_body() && !has_parked_trailers && !fin_parked; }
  bool has_parked_body() const { return parked_sent < parked_body.size(); }
  size_t parked_body_len() const { return parked_body.size() - parked_sent; }
  // Makes room for `extra` more parked bytes. The sent front is dropped
  // only here, when the buffer would otherwise grow: a body parked at once
  // then leaves without ever being moved, and one fed while it leaves is
  // moved at most once per growth. OutOfMemory leaves the bytes in place.
  EngineError reserve_parked(size_t extra) {
    if (parked_sent > 0 && extra > parked_body.capacity() - parked_body.size()) {
      parked_body.consume_front(parked_sent);
      parked_sent = 0;
    }
    return parked_body.reserve_extra(extra);
  }
  // Marks n more parked bytes as sent.
  void consume_parked(size_t n) {
    parked_sent += n;
    if (parked_sent == parked_body.size()) {
      parked_body.clear();
      parked_sent = 0;
    }
  }
};

// Invariant: records_ is sorted by id, ascending, without duplicates.
class H2StreamTable {
 public:
  H2StreamTable() = default;
  ~H2StreamTable() { reset(); }
  H2StreamTable(const H2StreamTable&) = delete;
  H2StreamTable& operator=(const H2StreamTable&) = delete;

  // The record of `id`, or null.
  H2Stream* find(uint32_t id) const;
  // Inserts a fresh record for an absent `id` (default values, state open)
  // and returns it; null when memory runs out (the table is unchanged).
  H2Stream* insert(uint32_t id);
  // Removes and frees the record of `id`, if present.
  void erase(uint32_t id);
  // Frees every record (and the spare memory).
  void reset();

  size_t size() const { return records_.size(); }
  // The i-th record in ascending ID order (i < size()).
  H2Stream* at(size_t i) const { return records_[i]; }

 private:
  size_t lower_bound(uint32_t id) const;
  Vec<H2Stream*> records_;
  // The record find returned last: a run of calls for one stream finds it
  // at once. Cleared when that record is erased.
  mutable H2Stream* last_found_ = nullptr;
  // Memory of erased records kept for the next insert (a stream ends and
  // the next begins all the time), linked through their first bytes.
  static constexpr size_t kMaxSpares = 8;
  void* spares_ = nullptr;
  size_t spare_count_ = 0;
};

}  // namespace vask
