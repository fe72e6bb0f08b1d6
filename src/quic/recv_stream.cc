/*
 * Reassembles a stream from pieces that arrive in any order. receive_stream_data checks the final
 * size, then either appends a piece to the contiguous buffer, pulling in held segments it now
 * reaches, or stores it as segments beyond a hole. contiguous_offset divides the two, while
 * highest_received yields the count of new bytes. Errors are returned before those offsets or the
 * final size change, so a refused piece leaves no trace in them.
 */
#include "quic/recv_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vask::quic {

namespace {

inline constexpr uint64_t kCompactThreshold = 65536;

// Runs after the piece is stored, as it reads the updated contiguous_offset. A state other than
// Receiving is left alone, so a repeated FIN changes nothing.
void set_state_after_fin(QuicRecvStream& s, uint64_t end) {
  if (s.state != RecvState::Receiving) return;
  if (s.contiguous_offset < end || unread_count(s) != 0)
    s.state = RecvState::SizeKnown;
  else
    s.state = RecvState::DataRead;
}

// Holds the bytes of [offset, offset + bytes.len) that no held segment
// covers yet, one new segment per uncovered gap, so each byte is stored once
// however often the peer repeats it. Nothing changes on an error.
EngineError store_segment(QuicRecvStream& s, uint64_t offset, ByteSlice bytes) {
  const uint64_t end = offset + bytes.len;
  // Segments never overlap, so their ends ascend with their offsets.
  size_t first = 0;
  while (first < s.segments.size() && s.segments[first].offset + s.segments[first].length <= offset) ++first;
  // Visits the uncovered parts in ascending order and stops when visit returns false. With [10,
  // 20) and [30, 40) held, a piece [5, 35) gives the gaps [5, 10) and [20, 30). It runs twice,
  // first to count and then to copy, so segments must not change in between.
  auto for_each_gap = [&](auto&& visit) {
    uint64_t cur = offset;
    for (size_t i = first; i < s.segments.size() && s.segments[i].offset < end && cur < end; ++i) {
      const RecvSegment& seg = s.segments[i];
      if (seg.offset > cur && !visit(cur, seg.offset)) return false;
      cur = std::max(cur, seg.offset + seg.length);
    }
    return cur >= end || visit(cur, end);
  };
  size_t gaps = 0;
  for_each_gap([&](uint64_t, uint64_t) { return ++gaps, true; });
  if (gaps == 0) return EngineError::Ok;
  if (s.segments.size() + gaps > kMaxStreamSegments) return EngineError::StreamBufferExceeded;
  // New pieces are gathered apart from the stream, so a failed malloc can free them all with the
  // held segments untouched.
  Vec<RecvSegment> pieces;
  EngineError e = pieces.reserve(gaps);
  if (ok(e)) e = s.segments.reserve(s.segments.size() + gaps);
  if (!ok(e)) return e;
  const bool made = for_each_gap([&](uint64_t lo, uint64_t hi) {
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size_t(hi - lo)));
    if (!copy) return false;
    std::memcpy(copy, bytes.ptr + (lo - offset), size_t(hi - lo));
    pieces.push_back(RecvSegment{lo, copy, size_t(hi - lo)});  // room reserved
    return true;
  });
  if (!made) {
    for (RecvSegment& p : pieces) std::free(p.data);
    return EngineError::OutOfMemory;
  }
  // Pieces and segments both ascend, so the insert position only moves forward and order is kept.
  size_t at = first;
  for (const RecvSegment& p : pieces) {
    while (at < s.segments.size() && s.segments[at].offset < p.offset) ++at;
    const size_t n = s.segments.size();
    s.segments.push_back(RecvSegment{});  // room reserved above
    std::memmove(s.segments.data() + at + 1, s.segments.data() + at, (n - at) * sizeof(RecvSegment));
    s.segments[at++] = p;
  }
  return EngineError::Ok;
}

// Needs offset <= contiguous_offset < end. With contiguous_offset 100, a piece [90, 120) and held
// [110, 130) and [150, 160), reach becomes 130: 30 bytes are reserved, 10 repeated ones skipped,
// 20 appended, then the last 10 of the first segment. Reserving for everything first means no
// append can fail halfway.
EngineError append_in_order(QuicRecvStream& s, uint64_t offset, ByteSlice bytes, uint64_t end) {
  // How far the contiguous data will reach once held segments join it.
  uint64_t reach = end;
  for (const RecvSegment& seg : s.segments) {
    if (seg.offset > reach) break;
    reach = std::max(reach, seg.offset + seg.length);
  }
  EngineError e = s.buffer.reserve_extra(size_t(reach - s.contiguous_offset));
  if (!ok(e)) return e;
  uint64_t skip = s.contiguous_offset - offset;
  s.buffer.append(bytes.ptr + skip, bytes.len - skip);  // room reserved
  s.contiguous_offset = end;

  bool removed = true;
  while (removed) {
    removed = false;
    size_t i = 0;
    while (i < s.segments.size()) {
      RecvSegment seg = s.segments[i];
      uint64_t seg_end = seg.offset + seg.length;
      if (seg.offset > s.contiguous_offset) {
        ++i;
        continue;
      }
      if (seg_end > s.contiguous_offset) {
        uint64_t from = s.contiguous_offset - seg.offset;
        s.buffer.append(seg.data + from, seg.length - from);  // within reach
        s.contiguous_offset = seg_end;
      }
      // Reached also by a segment the new bytes covered completely, which adds nothing but must
      // still be freed.
      std::free(seg.data);
      s.segments.erase(i);
      removed = true;
    }
  }
  return EngineError::Ok;
}

}  // namespace

RecvResult receive_stream_data(QuicRecvStream& s, uint64_t offset, ByteSlice bytes, bool fin) {
  RecvResult r;
  uint64_t end;
  // An end beyond 2^64 - 1 cannot be represented, and a wrapped one would slip past the
  // comparisons below.
  if (__builtin_add_overflow(offset, uint64_t(bytes.len), &end)) {
    r.error = EngineError::FinalSizeError;
    return r;
  }
  if (s.final_size_known && (end > s.final_size || (fin && end != s.final_size))) {
    r.error = EngineError::FinalSizeError;
    return r;
  }
  // A final size below bytes already received would cut off data the peer sent.
  if (fin && end < s.highest_received) {
    r.error = EngineError::FinalSizeError;
    return r;
  }
  uint64_t old_highest = s.highest_received;
  uint64_t new_highest = std::max(old_highest, end);
  // An empty piece carries nothing to hold; only its FIN (below) matters.
  if (end > s.contiguous_offset && !bytes.empty()) {
    EngineError e = offset > s.contiguous_offset ? store_segment(s, offset, bytes)
                                                 : append_in_order(s, offset, bytes, end);
    if (!ok(e)) {
      r.error = e;
      return r;
    }
  }
  s.highest_received = new_highest;
  if (fin) {
    s.final_size = end;
    s.final_size_known = true;
    set_state_after_fin(s, end);
  }
  // Only growth of the highest offset counts: with 100 received, a piece [50, 120) yields 20, and
  // a pure repeat yields 0.
  r.newly_counted = new_highest - old_highest;
  return r;
}

RecvResult reset_receive_stream(QuicRecvStream& s, uint64_t error_code, uint64_t final_size) {
  RecvResult r;
  // A known final size may be repeated but not changed; otherwise it must not fall below what has
  // already arrived.
  if (s.final_size_known ? final_size != s.final_size : final_size < s.highest_received) {
    r.error = EngineError::FinalSizeError;
    return r;
  }
  s.final_size = final_size;
  s.final_size_known = true;
  uint64_t old_highest = s.highest_received;
  // Bytes that never arrived count as well: highest 100 and final size 150 yield 50, and the same
  // reset again yields 0.
  s.highest_received = std::max(old_highest, final_size);
  s.reset_error_code = error_code;
  s.reset_received = true;
  s.state = RecvState::ResetReceived;
  r.newly_counted = s.highest_received - old_highest;
  return r;
}

void consume_stream_bytes(QuicRecvStream& s, uint64_t n) {
  uint64_t m = std::min(n, unread_count(s));
  s.read_offset += m;
  s.read_position += m;
  size_t len = s.buffer.size();
  if (s.read_position == len) {
    s.buffer.clear();
    s.read_position = 0;
  } else if (s.read_position >= kCompactThreshold && s.read_position >= len - s.read_position) {
    s.buffer.consume_front(size_t(s.read_position));
    s.read_position = 0;
  }
  if (s.final_size_known && unread_count(s) == 0 && s.contiguous_offset >= s.final_size)
    s.state = RecvState::DataRead;
}

// Segment data is malloc-owned and freed by hand before the list goes; the stream ends in its
// default state.
void recv_stream_release(QuicRecvStream& s) {
  for (RecvSegment& seg : s.segments) std::free(seg.data);
  s.segments.reset();
  s.buffer.reset();
  s = QuicRecvStream{};
}

}  // namespace vask::quic
