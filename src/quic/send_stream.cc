/*
 * Buffers a stream's outgoing bytes until they are acknowledged and chooses what to send next.
 * next_send_chunk only proposes a chunk, borrowing its bytes from the buffer; mark_chunk_sent
 * records it once sent, and the stream must not change in between. Lost ranges return through
 * requeue_stream_range and go out ahead of new data, while ack_stream_range advances the
 * acknowledged offset and frees the buffer's front.
 */
#include "quic/send_stream.h"

#include <algorithm>
#include <cstring>

namespace vask::quic {

namespace {

inline constexpr uint64_t kCompactThreshold = 65536;

// The byte at acked_offset sits at index acked_prefix, since acknowledged bytes may linger in
// front. With acked_offset 1000 and acked_prefix 200, offset 1050 is at index 250. An offset below
// acked_offset may already be gone.
ByteSlice view_at(const QuicStream& s, uint64_t offset, uint64_t length) {
  uint64_t index = offset - s.acked_offset + s.acked_prefix;
  return ByteSlice(s.buffer.data() + index, size_t(length));
}

}  // namespace

EngineError queue_stream_data(QuicStream& s, ByteSlice bytes, bool fin) {
  if (s.reset && !bytes.empty()) return EngineError::FinalSizeError;
  // After the FIN the size is fixed: repeating a bare FIN is harmless, anything else is an error.
  if (s.fin_queued) return (!bytes.empty() || !fin) ? EngineError::FinalSizeError : EngineError::Ok;
  if (!bytes.empty()) {
    EngineError e = s.buffer.append(bytes);
    if (!ok(e)) return e;
  }
  if (fin) s.fin_queued = true;
  return EngineError::Ok;
}

SendChunk next_send_chunk(const QuicStream& s, uint64_t max) {
  SendChunk c;
  uint64_t end = s.end_offset();
  // Without room for data, only a bare FIN can go, and only once every byte has been sent.
  if (max == 0) {
    if (s.fin_queued && !s.fin_acked && (!s.fin_sent || s.fin_to_resend) && s.send_offset == end) {
      c.offset = s.send_offset;
      c.fin = true;
      c.present = true;
    }
    return c;
  }
  if (!s.retransmit.empty()) {
    const ByteRange& r = s.retransmit[0];
    c.offset = r.offset;
    c.length = std::min(max, r.length);
    c.data = view_at(s, r.offset, c.length);
    // A resent FIN rides along only when this chunk finishes the range and the range ends the
    // stream.
    c.fin = s.fin_to_resend && max >= r.length && r.end() == end;
    c.present = true;
    return c;
  }
  if (s.fin_to_resend && s.send_offset == end) {
    c.offset = s.send_offset;
    c.fin = true;
    c.present = true;
    return c;
  }
  uint64_t unsent = end - s.send_offset;
  bool fin_candidate = s.fin_queued && !s.fin_acked && (!s.fin_sent || s.fin_to_resend);
  if (unsent == 0 && !fin_candidate) return c;
  c.offset = s.send_offset;
  c.length = std::min(max, unsent);
  c.data = view_at(s, s.send_offset, c.length);
  // With 3000 bytes unsent and max 1200, the chunks are 1200, 1200 and 600 long, and only the last
  // carries the FIN.
  c.fin = fin_candidate && max >= unsent;
  c.present = true;
  return c;
}

void mark_chunk_sent(QuicStream& s, uint64_t offset, uint64_t length, bool fin) {
  // A matching offset identifies a resend, which shrinks the lost range and leaves send_offset
  // alone: 300 bytes sent from 1000..1500 leave 1300..1500.
  if (!s.retransmit.empty() && s.retransmit[0].offset == offset) {
    ByteRange& r = s.retransmit[0];
    uint64_t n = std::min(length, r.length);
    r.offset += n;
    r.length -= n;
    if (r.length == 0) s.retransmit.erase(0);
    if (fin) s.fin_to_resend = false;
    return;
  }
  s.send_offset += length;
  if (fin) {
    s.fin_sent = true;
    s.fin_to_resend = false;
  }
}

EngineError ack_stream_range(QuicStream& s, uint64_t offset, uint64_t length, bool fin) {
  uint64_t a = offset;
  uint64_t e = offset + length;
  if (fin) {
    s.fin_acked = true;
    s.fin_to_resend = false;
  }
  EngineError err = s.retransmit.remove(a, length);
  if (!ok(err)) return err;
  if (s.acked_offset >= e) return EngineError::Ok;
  // An acknowledgement above a gap is held until the gap closes: 1000..2000 waits, then 0..1000
  // arrives and the offset moves from 0 to 2000.
  if (s.acked_offset < a) return s.acked.insert(a, length);

  // The acknowledged region grows contiguously; swallow held ranges it reaches.
  while (!s.acked.empty() && s.acked[0].offset <= e) {
    e = std::max(e, s.acked[0].end());
    s.acked.erase(0);
  }
  // Never past what was queued: a peer acknowledging more is not trusted here.
  e = std::min(e, s.end_offset());
  if (e <= s.acked_offset) return EngineError::Ok;
  s.acked_prefix += e - s.acked_offset;
  s.acked_offset = e;
  s.send_offset = std::max(s.send_offset, e);
  // Retransmit ranges below the new acknowledged offset are no longer due.
  while (!s.retransmit.empty() && s.retransmit[0].offset < e) {
    ByteRange& r = s.retransmit[0];
    if (r.end() <= e) {
      s.retransmit.erase(0);
    } else {
      r.length = r.end() - e;
      r.offset = e;
    }
  }

  size_t len = s.buffer.size();
  // Dropping the front waits until the acknowledged part reaches the threshold and is at least as
  // large as what remains, which keeps removals rare. acked_prefix returns to zero with it, so
  // view_at still finds the same bytes.
  if (s.acked_prefix == len) {
    s.buffer.clear();
    s.acked_prefix = 0;
  } else if (s.acked_prefix >= kCompactThreshold && s.acked_prefix >= len - s.acked_prefix) {
    s.buffer.consume_front(size_t(s.acked_prefix));
    s.acked_prefix = 0;
  }
  return EngineError::Ok;
}

EngineError requeue_stream_range(QuicStream& s, uint64_t offset, uint64_t length, bool fin) {
  // Bytes acknowledged in the meantime are cut off: with acked_offset 500, a lost 300..800
  // requeues 500..800.
  uint64_t lo = std::max(offset, s.acked_offset);
  uint64_t hi = std::min(offset + length, s.end_offset());
  if (hi > lo) {
    EngineError e = s.retransmit.insert(lo, hi - lo);
    if (!ok(e)) return e;
  }
  if (fin && !s.fin_acked) s.fin_to_resend = true;
  return EngineError::Ok;
}

bool has_data_to_send(const QuicStream& s) {
  return !s.retransmit.empty() || s.fin_to_resend || s.send_offset < s.end_offset() ||
         (s.fin_queued && !s.fin_sent && !s.fin_acked);
}

// Also true for an open stream with nothing outstanding and no FIN queued, unlike
// send_stream_complete, which requires an acknowledged FIN.
bool send_stream_finished(const QuicStream& s) {
  if (s.reset) return s.reset_acked;
  return s.acked_prefix == s.buffer.size() && (!s.fin_queued || s.fin_acked);
}

bool send_stream_complete(const QuicStream& s) {
  if (s.reset) return s.reset_acked;
  return s.fin_queued && s.fin_acked && s.acked_prefix == s.buffer.size();
}

void reset_send_stream(QuicStream& s, uint64_t error_code) {
  if (s.reset) return;
  // Bytes queued but never sent do not count towards the final size. A second reset returns early,
  // keeping the first size and error code.
  s.final_size = s.send_offset;
  s.reset_error_code = error_code;
  s.reset = true;
}

void send_stream_release(QuicStream& s) {
  s.buffer.reset();
  s.retransmit.reset();
  s.acked.reset();
  s = QuicStream{};
}

}  // namespace vask::quic
