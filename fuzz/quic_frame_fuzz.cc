// Decodes a packet payload frame by frame as the receive path does, and walks
// every ACK frame's ranges. Any input must end in a clean error or in frames
// that stay inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quic/frame.h"

using namespace vask;
using namespace vask::quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSlice rest(data, size);
  while (!rest.empty()) {
    QuicFrame f = decode_frame(rest);
    if (!ok(f.error)) break;
    if (f.length == 0 || f.length > rest.len) std::abort();
    auto inside = [&](ByteSlice s) {
      if (s.len && (s.ptr < rest.ptr || s.ptr + s.len > rest.ptr + f.length)) std::abort();
    };
    inside(f.data);
    inside(f.token);
    inside(f.connection_id);
    inside(f.reason);
    inside(f.ack_ranges);
    if (f.kind == FrameKind::Ack) {
      Reader r(f.ack_ranges);
      uint64_t gap, len, pairs = 0;
      while (read_ack_range(r, &gap, &len)) ++pairs;
      if (pairs != f.ack_range_count) std::abort();
    }
    if ((f.kind == FrameKind::Stream || f.kind == FrameKind::Crypto) && f.offset + f.data.len > kVarintMax)
      std::abort();
    rest = rest.from(f.length);
  }
  return 0;
}
