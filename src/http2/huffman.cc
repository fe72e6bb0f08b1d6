#include "http2/huffman.h"

#include "http2/huffman_table.h"

namespace vask {

namespace {

// Counts or writes with a bounds check per symbol; used when the caller's
// buffer may be too small.
template <bool Write>
HuffmanResult decode_checked(ByteSlice in, uint8_t* out, size_t capacity) {
  unsigned state = 0;
  uint8_t flags = kHuffmanAccept;
  size_t n = 0;
  for (size_t i = 0; i < in.len; ++i) {
    const uint8_t byte = in.ptr[i];
    for (int half = 0; half < 2; ++half) {
      const HuffmanStep& step = kHuffmanSteps[state][half == 0 ? byte >> 4 : byte & 0x0f];
      flags = step.flags;
      if (flags & kHuffmanFail) return {EngineError::InvalidPadding, 0};
      if (flags & kHuffmanEmit) {
        if constexpr (Write) {
          if (n == capacity) return {EngineError::TooLong, 0};
          out[n] = step.symbol;
        }
        ++n;
      }
      state = step.next_state;
    }
  }
  if (!(flags & kHuffmanAccept)) return {EngineError::InvalidPadding, 0};
  return {EngineError::Ok, n};
}

// Branch-free inner loop: every step stores its symbol byte and advances
// only when a symbol completed. Needs room for the longest possible output
// plus one byte (see huffman_decode).
HuffmanResult decode_unchecked(ByteSlice in, uint8_t* out) {
  unsigned state = 0;
  uint8_t seen = 0;
  uint8_t last = kHuffmanAccept;
  size_t n = 0;
  for (size_t i = 0; i < in.len; ++i) {
    const uint8_t byte = in.ptr[i];
    const HuffmanStep hi = kHuffmanSteps[state][byte >> 4];
    out[n] = hi.symbol;
    n += hi.flags & kHuffmanEmit;
    const HuffmanStep lo = kHuffmanSteps[hi.next_state][byte & 0x0f];
    out[n] = lo.symbol;
    n += lo.flags & kHuffmanEmit;
    seen |= hi.flags | lo.flags;
    last = lo.flags;
    state = lo.next_state;
  }
  if ((seen & kHuffmanFail) || !(last & kHuffmanAccept)) return {EngineError::InvalidPadding, 0};
  return {EngineError::Ok, n};
}

}  // namespace

size_t huffman_max_decoded_length(size_t encoded_length) {
  // Every code is at least 5 bits long.
  return encoded_length / 5 * 8 + (encoded_length % 5) * 8 / 5;
}

HuffmanResult huffman_decode(ByteSlice encoded, uint8_t* out, size_t capacity) {
  if (out == nullptr) return decode_checked<false>(encoded, nullptr, 0);
  if (capacity > huffman_max_decoded_length(encoded.len)) return decode_unchecked(encoded, out);
  return decode_checked<true>(encoded, out, capacity);
}

}  // namespace vask
