// Reassembly on both sides of a stream against a model. Receive side: random
// STREAM pieces, FINs, resets and reads; every byte handed to the reader must
// be the byte sent at that offset, final-size violations must be refused and
// the held segments stay within their limit and hold each byte once. Send side: random sends,
// acknowledgements and losses of the pieces in flight; every piece must carry
// the queued bytes of its offsets, and the acknowledged offset must be the
// first byte not acknowledged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quic/recv_stream.h"
#include "quic/send_stream.h"

using namespace vask;
using namespace vask::quic;

namespace {

constexpr uint64_t kSpace = 1 << 16;  // offsets the fuzzer reaches

// The byte the peer sends at each offset: retransmissions repeat it.
uint8_t byte_at(uint64_t offset) { return uint8_t((offset * 131) ^ (offset >> 7)); }

struct Model {
  bool received[kSpace] = {};
  uint64_t highest = 0;
  bool final_known = false;
  uint64_t final_size = 0;
  bool reset = false;
  uint64_t read = 0;

  uint64_t contiguous() const {
    uint64_t i = 0;
    while (i < kSpace && received[i]) ++i;
    return i;
  }
};

struct Reader {
  const uint8_t* p;
  size_t n;
  uint64_t take(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v <<= 8;
      if (n) {
        v |= *p++;
        --n;
      }
    }
    return v;
  }
};

void check(bool cond) {
  if (!cond) std::abort();
}

}  // namespace

namespace {

struct InFlight {
  uint64_t offset, length;
  bool fin;
};

void run_send_side(Reader in) {
  static bool acked[kSpace];
  static InFlight flight[256];
  std::memset(acked, 0, sizeof acked);
  size_t in_flight = 0;
  QuicStream s;
  static uint8_t piece[4096];
  uint64_t queued = 0;
  bool fin_acked_model = false;
  while (in.n) {
    uint64_t op = in.take(1);
    switch (op % 4) {
      case 0: {  // the application writes
        uint64_t length = in.take(2) % 2048;
        if (queued + length >= kSpace) length = 0;
        bool fin = op & 0x10;
        for (uint64_t i = 0; i < length; ++i) piece[i] = byte_at(queued + i);
        EngineError e = queue_stream_data(s, ByteSlice(piece, length), fin);
        if (ok(e)) queued += length;
        else check(e == EngineError::FinalSizeError && s.fin_queued);
        break;
      }
      case 1: {  // the flush sends a piece
        uint64_t max = in.take(2) % 3000;
        SendChunk c = next_send_chunk(s, max);
        if (!c.present) break;
        check(c.length <= max && c.offset + c.length <= queued);
        check(c.offset >= s.acked_offset);
        for (uint64_t i = 0; i < c.length; ++i) check(c.data.ptr[i] == byte_at(c.offset + i));
        if (c.fin) check(c.offset + c.length == queued && s.fin_queued);
        mark_chunk_sent(s, c.offset, c.length, c.fin);
        if (in_flight < 256) flight[in_flight++] = InFlight{c.offset, c.length, c.fin};
        break;
      }
      case 2:
      case 3: {  // a packet in flight is acknowledged, lost, or probed
        if (!in_flight) break;
        size_t i = in.take(1) % in_flight;
        InFlight f = flight[i];
        // A probe timeout resends a packet's data while the packet itself
        // stays in flight and may still be acknowledged.
        bool probe = op % 4 == 3 && (op & 0x20);
        if (!probe) flight[i] = flight[--in_flight];
        if (op % 4 == 2) {
          check(ok(ack_stream_range(s, f.offset, f.length, f.fin)));
          for (uint64_t k = f.offset; k < f.offset + f.length; ++k) acked[k] = true;
          if (f.fin) fin_acked_model = true;
        } else {
          check(ok(requeue_stream_range(s, f.offset, f.length, f.fin)));
        }
        break;
      }
    }
    uint64_t first_unacked = 0;
    while (first_unacked < queued && acked[first_unacked]) ++first_unacked;
    check(s.acked_offset == first_unacked);
    check(s.end_offset() == queued);
    check(s.send_offset <= queued);
    for (size_t i = 0; i < s.retransmit.size(); ++i)
      check(s.retransmit[i].offset >= s.acked_offset && s.retransmit[i].end() <= queued);
    check(s.fin_acked == fin_acked_model);
    if (send_stream_finished(s)) check(first_unacked == queued && (!s.fin_queued || fin_acked_model));
  }
  send_stream_release(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size && (data[0] & 1)) {
    run_send_side(Reader{data + 1, size - 1});
    return 0;
  }
  static Model model;
  model = Model{};
  QuicRecvStream s;
  static uint8_t piece[4096];
  Reader in{data, size};
  while (in.n) {
    uint64_t op = in.take(1);
    switch (op % 4) {
      case 0:
      case 1: {  // STREAM piece
        uint64_t offset = in.take(2) % (kSpace - 4096);
        uint64_t length = in.take(2) % 4096;
        bool fin = op & 0x10;
        for (uint64_t i = 0; i < length; ++i) piece[i] = byte_at(offset + i);
        uint64_t end = offset + length;
        bool final_error = (model.final_known && (end > model.final_size || (fin && end != model.final_size))) ||
                           (fin && end < model.highest);
        size_t segments = s.segments.size();
        uint64_t contiguous = s.contiguous_offset;
        RecvResult r = receive_stream_data(s, offset, ByteSlice(piece, length), fin);
        if (final_error) {
          check(r.error == EngineError::FinalSizeError);
          break;
        }
        if (r.error == EngineError::StreamBufferExceeded) {
          // Refused only when the bytes no segment holds yet need more
          // segments than are left.
          size_t gaps = 0;
          for (uint64_t i = offset; i < end; ++i)
            if (!model.received[i] && (i == offset || model.received[i - 1])) ++gaps;
          check(offset > contiguous && gaps > 0 && segments + gaps > kMaxStreamSegments);
          break;
        }
        check(ok(r.error));
        uint64_t new_highest = end > model.highest ? end : model.highest;
        check(r.newly_counted == new_highest - model.highest);
        model.highest = new_highest;
        for (uint64_t i = offset; i < end; ++i) model.received[i] = true;
        if (fin) {
          model.final_known = true;
          model.final_size = end;
        }
        break;
      }
      case 2: {  // RESET_STREAM
        uint64_t final_size = in.take(2) % kSpace;
        bool bad = model.final_known ? final_size != model.final_size : final_size < model.highest;
        RecvResult r = reset_receive_stream(s, 1, final_size);
        if (bad) {
          check(r.error == EngineError::FinalSizeError);
          break;
        }
        check(ok(r.error));
        model.final_known = true;
        model.final_size = final_size;
        if (final_size > model.highest) model.highest = final_size;
        model.reset = true;
        break;
      }
      case 3: {  // the reader takes bytes
        uint64_t n = in.take(2);
        ByteSlice u = unread_bytes(s);
        uint64_t avail = u.len;
        uint64_t take = n < avail ? n : avail;
        for (uint64_t i = 0; i < take; ++i) check(u.ptr[i] == byte_at(model.read + i));
        consume_stream_bytes(s, n);
        model.read += take;
        break;
      }
    }
    // Invariants after every step.
    check(s.segments.size() <= kMaxStreamSegments);
    check(s.highest_received == model.highest);
    check(s.contiguous_offset == model.contiguous());
    check(s.read_offset == model.read);
    check(s.read_offset + unread_count(s) == s.contiguous_offset);
    check(!model.final_known || s.contiguous_offset <= model.final_size);
    // Segments are ordered, never overlap and hold each byte above the
    // contiguous offset exactly once.
    uint64_t held = 0;
    for (size_t i = 0; i < s.segments.size(); ++i) {
      const RecvSegment& seg = s.segments[i];
      if (i > 0) check(s.segments[i - 1].offset + s.segments[i - 1].length <= seg.offset);
      for (size_t k = 0; k < seg.length; ++k) check(seg.data[k] == byte_at(seg.offset + k));
      held += seg.length;
    }
    uint64_t above = 0;
    for (uint64_t i = s.contiguous_offset; i < model.highest && i < kSpace; ++i) above += model.received[i];
    check(held == above);
    if (model.reset) check(s.state == RecvState::ResetReceived || s.state == RecvState::DataRead);
    if (s.state == RecvState::DataRead)
      check(model.final_known && s.read_offset == model.final_size);
  }
  recv_stream_release(s);
  return 0;
}
