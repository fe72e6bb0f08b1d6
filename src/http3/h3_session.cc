/*
 * Holds the session's memory and stream bookkeeping: the arena behind queued events, the heap
 * blocks owned by each stream, and the record of finished requests. Event bytes and fields are
 * copied into the arena and stay valid until h3_next_event finds the queue empty and resets it.
 * Trailers and parked blocks live on the heap instead, because they must outlast such resets. A
 * request counts as finished once its stream entry is dropped and its send record is in state 2,
 * whichever comes last.
 */
#include "http3/h3_session.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/checked.h"
#include "common/invariant.h"

namespace vask::http3 {

namespace {

constexpr size_t kArenaBlock = 16384;

// Rounds up to a multiple of 8, so 13 becomes 16 and 16 stays 16. The sum wraps for n near
// SIZE_MAX, so callers check first.
size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

}  // namespace

ByteArena::~ByteArena() {
  for (Block& b : blocks_) std::free(b.data);
}

// `room` only influences which block is chosen and is not reserved: n = 13 with room = 100 needs
// 116 free bytes but uses up 16. A later extend can claim the rest if nothing else was allocated
// in between.
void* ByteArena::allocate_with_room(size_t n, size_t room) {
  if (n > SIZE_MAX - 8 || room > SIZE_MAX - 8 - align8(n)) return nullptr;
  const size_t need = align8(n);
  const size_t want = need + room;
  while (current_ < blocks_.size()) {
    Block& b = blocks_[current_];
    if (b.cap - b.used >= want) {
      void* p = b.data + b.used;
      b.used += need;
      return p;
    }
    // Space left in a skipped block stays unused until reset.
    ++current_;
  }
  const size_t cap = want > kArenaBlock ? want : kArenaBlock;
  uint8_t* data = static_cast<uint8_t*>(std::malloc(cap));
  if (!data) return nullptr;
  if (!ok(blocks_.push_back(Block{data, cap, need}))) {
    std::free(data);
    return nullptr;
  }
  current_ = blocks_.size() - 1;
  return data;
}

bool ByteArena::extend(const void* p, size_t len, size_t extra) {
  // current_ equals blocks_.size() before the first block exists and after a failed allocation, so
  // there may be no block to grow in.
  if (current_ >= blocks_.size() || len > SIZE_MAX - 8 || extra > SIZE_MAX - 8 - len) return false;
  Block& b = blocks_[current_];
  const uint8_t* at = static_cast<const uint8_t*>(p);
  const size_t used_before = align8(len);
  // Only the newest allocation in the current block can grow, since its rounded end must be
  // exactly b.used. Growing 13 bytes by 10 then takes align8(23) - 16 = 8 more.
  if (at < b.data || size_t(at - b.data) + used_before != b.used) return false;
  const size_t more = align8(len + extra) - used_before;
  if (b.cap - b.used < more) return false;
  b.used += more;
  return true;
}

void ByteArena::reset() {
  // Blocks are kept for reuse, while every pointer handed out earlier becomes invalid.
  for (Block& b : blocks_) b.used = 0;
  current_ = 0;
}

size_t ByteArena::bytes_reserved() const {
  size_t total = 0;
  for (const Block& b : blocks_) total += b.cap;
  return total;
}

EngineError create_h3_session(H3Transport* transport, H3Session** out) {
  void* mem = std::malloc(sizeof(H3Session));
  if (!mem) return EngineError::OutOfMemory;
  // Built with placement new in malloc memory, so destroy_h3_session has to run the destructor
  // itself and then call free.
  H3Session* s = new (mem) H3Session();
  s->transport = transport;
  s->client = transport->is_client();
  s->decoder.max_capacity = kQpackMaxTableCapacity;
  s->decoder.section_limit = kQpackSectionLimit;
  *out = s;
  return EngineError::Ok;
}

void destroy_h3_session(H3Session* s) {
  if (!s) return;
  for (size_t i = 0; i < s->streams.size(); ++i) free_h3_stream(s->streams.at(i).value);
  s->~H3Session();
  std::free(s);
}

EngineError push_h3_event(H3Session& s, const EngineEvent& event) { return s.events.push_back(event); }

EngineError dupe_event_bytes(H3Session& s, ByteSlice bytes, ByteSlice* out, size_t room) {
  if (bytes.empty()) {
    *out = ByteSlice();
    return EngineError::Ok;
  }
  void* p = s.arena.allocate_with_room(bytes.len, room);
  if (!p) return EngineError::OutOfMemory;
  std::memcpy(p, bytes.ptr, bytes.len);
  *out = ByteSlice(static_cast<const uint8_t*>(p), bytes.len);
  return EngineError::Ok;
}

EngineError dupe_event_fields(H3Session& s, FieldList fields, FieldList* out) {
  *out = FieldList{};
  if (fields.empty()) return EngineError::Ok;
  size_t bytes;
  if (!checked_mul(fields.count, sizeof(Field), &bytes)) return EngineError::OutOfMemory;
  Field* arr = static_cast<Field*>(s.arena.allocate(bytes));
  if (!arr) return EngineError::OutOfMemory;
  for (size_t i = 0; i < fields.count; ++i) {
    ByteSlice n, v;
    // If a copy fails, *out stays empty and the part already copied remains in the arena until its
    // reset.
    EngineError e = dupe_event_bytes(s, fields[i].name_slice(), &n);
    if (ok(e)) e = dupe_event_bytes(s, fields[i].value_slice(), &v);
    if (!ok(e)) return e;
    arr[i] = Field::of(n, v);
  }
  *out = FieldList{arr, fields.count};
  return EngineError::Ok;
}

EngineError set_stream_trailers(H3Stream& st, FieldList fields) {
  // One allocation: the field array, then every name and value.
  size_t total;
  if (!checked_mul(fields.count, sizeof(Field), &total)) return EngineError::OutOfMemory;
  for (const Field& f : fields)
    if (!checked_add(total, f.name_len, &total) || !checked_add(total, f.value_len, &total))
      return EngineError::OutOfMemory;
  // malloc(0) may return null, which would look like a failure. One byte also gives an empty
  // trailer list a non-null pointer.
  if (total == 0) total = 1;
  uint8_t* mem = static_cast<uint8_t*>(std::malloc(total));
  if (!mem) return EngineError::OutOfMemory;
  Field* arr = reinterpret_cast<Field*>(mem);
  uint8_t* bytes = mem + fields.count * sizeof(Field);
  for (size_t i = 0; i < fields.count; ++i) {
    const Field& f = fields[i];
    if (f.name_len) std::memcpy(bytes, f.name, f.name_len);
    arr[i].name = bytes;
    arr[i].name_len = f.name_len;
    bytes += f.name_len;
    if (f.value_len) std::memcpy(bytes, f.value, f.value_len);
    arr[i].value = bytes;
    arr[i].value_len = f.value_len;
    bytes += f.value_len;
  }
  // The old list is released only after copying, so a failed allocation leaves it intact.
  std::free(st.trailers);
  st.trailers = arr;
  st.trailer_count = fields.count;
  return EngineError::Ok;
}

EngineError copy_field_list(H3Session& s, H3Stream& st, FieldList* out) {
  *out = FieldList{};
  if (!st.trailers) return EngineError::Ok;
  EngineError e = dupe_event_fields(s, FieldList{st.trailers, st.trailer_count}, out);
  if (!ok(e)) return e;
  // Freed only after a successful copy; a second call then yields an empty list.
  std::free(st.trailers);
  st.trailers = nullptr;
  st.trailer_count = 0;
  return EngineError::Ok;
}

void clear_parked_block(H3Session& s, H3Stream& st) {
  if (!st.parked_block) return;
  std::free(st.parked_block);
  st.parked_block = nullptr;
  st.parked_len = 0;
  st.parked_is_trailers = false;
  VASK_INVARIANT(s.parked_count > 0);
  // s.parked_count drops once per parked block, as the null check above ends a repeated call
  // early.
  --s.parked_count;
}

void free_h3_stream(H3Stream& st) {
  std::free(st.parked_block);
  st.parked_block = nullptr;
  st.parked_len = 0;
  std::free(st.trailers);
  st.trailers = nullptr;
  st.trailer_count = 0;
}

void drop_h3_stream(H3Session& s, uint64_t id) {
  H3Stream* st = s.streams.find(id);
  if (!st) return;
  // Must come before free_h3_stream, which frees the parked block without lowering s.parked_count.
  clear_parked_block(s, *st);
  free_h3_stream(*st);
  s.streams.erase(id);
  // Both directions are done once our side has ended too.
  if (const H3SendRecord* rec = s.sends.find(id); rec && rec->state == 2) finish_h3_stream(s, id);
}

void finish_h3_stream(H3Session& s, uint64_t id) {
  // IDs 0, 4 and 8 become 0, 1 and 2, so neighbouring requests form one range. If the insert
  // fails, the record stays and still shows state 2.
  if (ok(s.finished_requests.insert(id >> 2, 1))) s.sends.erase(id);
}

bool h3_stream_finished(const H3Session& s, uint64_t id) {
  if ((id & 3) != 0) return false;
  const uint64_t seq = id >> 2;
  const quic::RangeSet& r = s.finished_requests;
  // Relies on sorted, disjoint ranges. With [0,3) and [5,6), ID 16 is 4: the search stops at the
  // second range, whose offset 5 is above 4, so it is not finished.
  size_t lo = 0, hi = r.size();
  while (lo < hi) {  // the first range ending after seq
    size_t mid = lo + (hi - lo) / 2;
    if (r[mid].end() <= seq) lo = mid + 1; else hi = mid;
  }
  return lo < r.size() && r[lo].offset <= seq;
}

void h3_next_event(H3Session& s, EngineEvent* out) {
  if (s.event_read_index < s.events.size()) {
    *out = s.events[s.event_read_index++];
    return;
  }
  s.events.clear();
  s.event_read_index = 0;
  s.arena.reset();
  *out = EngineEvent();
  // Reached only with the queue drained, so pending events are delivered before a close is
  // reported.
  out->kind = s.transport->is_closed() ? h3_kind::ConnectionClosed : h3_kind::NeedData;
}

EngineError h3_connection_error(H3Session& s, uint64_t code, const char* reason) {
  s.transport->close_connection(code, ByteSlice(std::string_view(reason)));
  return EngineError::H3Error;
}

}  // namespace vask::http3
