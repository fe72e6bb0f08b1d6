// The per-connection HTTP/3 state beside one QUIC connection: receive records
// of request/response streams, send bookkeeping of local streams, the QPACK
// decoder and encoder, what is known of the peer's unidirectional streams and
// SETTINGS, GOAWAY and MAX_PUSH_ID state, and the event queue with the arena
// that holds event payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/engine_event.h"
#include "common/field.h"
#include "common/slice.h"
#include "common/vec.h"
#include "http3/h3_field_validation.h"
#include "http3/h3_frame.h"
#include "http3/h3_transport.h"
#include "http3/qpack_decoder.h"
#include "http3/qpack_encoder.h"
#include "quic/range_set.h"

namespace vask::http3 {

// Map from a 62-bit stream ID to a trivially copyable value, held inline.
// Invariant: entries are sorted by ID, IDs are distinct. Pointers returned by
// find()/insert() are valid until the next insert() or erase().
template <typename V>
class StreamIdMap {
 public:
  struct Entry {
    uint64_t id;
    V value;
  };

  size_t size() const { return entries_.size(); }
  Entry& at(size_t i) { return entries_[i]; }
  const Entry& at(size_t i) const { return entries_[i]; }

  V* find(uint64_t id) {
    size_t i = lower_bound(id);
    return (i < entries_.size() && entries_[i].id == id) ? &entries_[i].value : nullptr;
  }
  const V* find(uint64_t id) const { return const_cast<StreamIdMap*>(this)->find(id); }

  // Inserts `value` under `id` unless present; *out points at the stored
  // value either way. OutOfMemory leaves the map unchanged.
  EngineError insert(uint64_t id, const V& value, V** out) {
    size_t i = lower_bound(id);
    if (i < entries_.size() && entries_[i].id == id) {
      *out = &entries_[i].value;
      return EngineError::Ok;
    }
    EngineError e = entries_.push_back(Entry{id, value});
    if (!ok(e)) return e;
    Entry* d = entries_.data();
    std::memmove(static_cast<void*>(d + i + 1), d + i, (entries_.size() - 1 - i) * sizeof(Entry));
    d[i] = Entry{id, value};
    *out = &d[i].value;
    return EngineError::Ok;
  }

  void erase(uint64_t id) {
    size_t i = lower_bound(id);
    if (i < entries_.size() && entries_[i].id == id) entries_.erase(i);
  }

 private:
  size_t lower_bound(uint64_t id) const {
    size_t lo = 0, hi = entries_.size();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (entries_[mid].id < id) lo = mid + 1; else hi = mid;
    }
    return lo;
  }
  Vec<Entry> entries_;
};

// Bump allocator for event payloads. Blocks never move, so slices into them
// stay valid until reset(), which keeps the blocks for reuse.
// Invariant: blocks_[0, current_) are full or skipped; used <= cap per block.
class ByteArena {
 public:
  ByteArena() = default;
  ~ByteArena();
  ByteArena(const ByteArena&) = delete;
  ByteArena& operator=(const ByteArena&) = delete;

  // `n` bytes aligned to 8, valid until reset(), or null on OutOfMemory.
  void* allocate(size_t n) { return allocate_with_room(n, 0); }
  // The same, in a block that keeps at least `room` free bytes after them
  // for extend.
  void* allocate_with_room(size_t n, size_t room);
  // Grows the latest allocation, p of len bytes, by extra bytes in place;
  // false (nothing changed) when p is not the latest allocation or its block
  // lacks the room.
  bool extend(const void* p, size_t len, size_t extra);
  // Forgets every allocation; the memory stays for reuse.
  void reset();
  size_t bytes_reserved() const;

 private:
  struct Block {
    uint8_t* data;
    size_t cap;
    size_t used;
  };
  Vec<Block> blocks_;
  size_t current_ = 0;
};

// Send-side record of one local request/response stream.
struct H3SendRecord {
  uint64_t declared_length;  // with has_declared_length
  uint64_t data_sent;        // DATA payload sent, counted only with a declared length
  uint8_t state;             // 0 nothing sent, 1 head sent, 2 closed
  bool has_declared_length;
  bool bodyless;  // the outgoing message may carry no body (HEAD request, 204, 304)
};

namespace h3_stream_state {
enum : uint8_t { AwaitingHead = 0, HeadSeen = 1, TrailersSeen = 2, Ended = 3, Aborted = 4 };
}

// Receive record of one request/response stream. A zeroed record is a new
// one. Owned memory (parked block, trailers) is freed by free_h3_stream.
struct H3Stream {
  uint64_t content_length;  // declared by the peer's head, with has_content_length
  uint64_t data_received;   // DATA payload received
  uint64_t unconsumed;      // DATA payload handed out, not yet given back by consume
  uint64_t data_remaining;  // payload of a DATA frame whose header was read, still to come
  uint8_t* parked_block;    // owned copy of a section waiting for inserts, or null
  size_t parked_len;
  Field* trailers;          // owned: field array followed by the bytes, or null
  size_t trailer_count;
  uint8_t state;            // h3_stream_state
  bool has_content_length;
  bool bodyless;            // client: the response carries no body
  bool request_was_head;    // client: the request sent on it was HEAD
  bool reset_reported;      // the RstStream event for a peer reset is queued
  bool qpack_ack_owed;      // a dynamic-table section awaits its ack or cancel
  bool parked_is_trailers;
  bool end_in_head;         // server: the request ended with its head
  bool data_piece_sent;     // a piece of the DATA frame still arriving was handed out
};

// A unidirectional stream the peer opened.
struct PeerUniStream {
  uint64_t stream_type;  // valid once type_known
  bool type_known;
  bool settings_seen;  // control stream: its SETTINGS frame was applied
};

inline constexpr size_t kH3EventLimit = 1024;
// More blocked streams than this (what our SETTINGS allow) close the connection.
inline constexpr size_t kH3MaxParkedStreams = 16;
// Parked streams retried per run of retry_blocked_streams.
inline constexpr size_t kH3RetryBatch = 64;

struct H3Session {
  H3Transport* transport;  // not owned
  bool client;

  // Event queue: events[event_read_index, size) are unread.
  Vec<EngineEvent> events;
  size_t event_read_index = 0;
  size_t event_limit = kH3EventLimit;
  ByteArena arena;

  StreamIdMap<H3Stream> streams;
  StreamIdMap<H3SendRecord> sends;
  // Sequence numbers (ID / 4) of request streams over in both directions,
  // whose records are freed.
  quic::RangeSet finished_requests;
  StreamIdMap<PeerUniStream> peer_uni_streams;
  size_t parked_count = 0;  // streams whose parked_block is set
  // Request streams that arrived before the peer's SETTINGS, in arrival
  // order, each once.
  Vec<uint64_t> held_streams;
  uint64_t next_request_id = 0;

  QpackDecoder decoder;
  QpackEncoder encoder;

  uint64_t peer_control_id = 0, peer_encoder_id = 0, peer_decoder_id = 0;
  bool peer_control_known = false, peer_encoder_known = false, peer_decoder_known = false;

  uint64_t peer_max_table_capacity = 0;
  uint64_t peer_max_field_section_size = UINT64_MAX;
  uint64_t peer_blocked_streams = 0;
  bool peer_max_table_capacity_present = false;
  bool peer_max_field_section_size_present = false;
  bool peer_blocked_streams_present = false;
  bool peer_settings_received = false;

  uint64_t goaway_sent_id = 0, goaway_received_id = 0, max_push_id = 0;
  bool goaway_sent = false, goaway_received = false, max_push_id_received = false;

  bool control_opened = false;
  bool decoder_stream_opened = false;
  bool encoder_stream_opened = false;

  // Scratch reused across calls so the hot paths do not allocate.
  Vec<uint64_t> received_ids;
  Vec<uint64_t> retry_ids;
  ByteBuffer frame_scratch;
  ByteBuffer section_scratch;
  ByteBuffer encoder_scratch;
  ByteBuffer instruction_scratch;
  FieldVec field_scratch;
  FieldVec header_scratch;
  H3RequestHead request_head;
  H3ResponseHead response_head;
  H3Settings settings_scratch;
};

// Allocates and initialises a session over `transport` (not owned), which
// must outlive it. OutOfMemory.
EngineError create_h3_session(H3Transport* transport, H3Session** out);
// Frees the session with every stream record and event byte; null is ignored.
void destroy_h3_session(H3Session* session);

// Appends one event whose slices point into the arena. OutOfMemory leaves the
// queue unchanged.
EngineError push_h3_event(H3Session& s, const EngineEvent& event);
// Copies bytes into the arena, keeping `room` free bytes behind them in its
// block (ByteArena::extend can grow them there); empty input gives an empty
// slice. OutOfMemory.
EngineError dupe_event_bytes(H3Session& s, ByteSlice bytes, ByteSlice* out, size_t room = 0);
// Copies a field list (array, names and values) into the arena. OutOfMemory.
EngineError dupe_event_fields(H3Session& s, FieldList fields, FieldList* out);
// Moves the stream's owned trailers into the arena and frees them; an empty
// list when it has none. OutOfMemory (the trailers are then kept).
EngineError copy_field_list(H3Session& s, H3Stream& stream, FieldList* out);
// Stores an owned copy of `fields` as the stream's trailers. OutOfMemory.
EngineError set_stream_trailers(H3Stream& stream, FieldList fields);

// Removes and frees the receive record of `id`, and its send record when our
// side has ended too; unknown IDs are ignored.
void drop_h3_stream(H3Session& s, uint64_t id);
// Frees the send record of a request stream over in both directions and
// remembers the stream as finished. Without memory for that the record
// stays.
void finish_h3_stream(H3Session& s, uint64_t id);
// Whether finish_h3_stream freed the records of `id`.
bool h3_stream_finished(const H3Session& s, uint64_t id);
// Frees the record's parked block and trailers (the record stays).
void free_h3_stream(H3Stream& stream);
// Frees the parked block only, keeping parked_count in step.
void clear_parked_block(H3Session& s, H3Stream& stream);

// Number of events not yet handed out.
inline size_t h3_unread_events(const H3Session& s) { return s.events.size() - s.event_read_index; }
// Whether input must be refused until the application drains events.
inline bool h3_events_backpressured(const H3Session& s) { return h3_unread_events(s) >= s.event_limit; }

// Hands out the next event. When none is left the queue and arena are
// emptied (earlier payload slices become invalid) and *out is a
// ConnectionClosed event when the transport is closed, else NeedData.
void h3_next_event(H3Session& s, EngineEvent* out);

// Sends the application CONNECTION_CLOSE with `code` and `reason` and
// returns H3Error, for the one-line error paths.
EngineError h3_connection_error(H3Session& s, uint64_t code, const char* reason);

}  // namespace vask::http3
