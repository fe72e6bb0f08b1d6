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

// Reads whole codes off a window of the next input bits, most significant
// first: a code of up to kHuffmanPeekBits bits in one table step, a longer
// one by its length. Needs room for the longest possible output (see
// huffman_decode).
HuffmanResult decode_unchecked(ByteSlice in, uint8_t* out) {
  uint64_t window = 0;  // the next `avail` input bits, from the top bit down
  int avail = 0;
  size_t i = 0;
  size_t n = 0;
  for (;;) {
    while (avail <= 56 && i < in.len) {
      window |= uint64_t(in.ptr[i++]) << (56 - avail);
      avail += 8;
    }
    if (avail == 0) break;
    const HuffmanPeek peek = kHuffmanPeek[window >> (64 - kHuffmanPeekBits)];
    int bits = peek.bits;
    uint8_t symbol = peek.symbol;
    if (bits == 0) {
      // The code is complete, so some code of at most 30 bits begins here
      // unless the input ends first.
      bits = kHuffmanPeekBits + 1;
      uint32_t k = 0;
      for (; bits <= 30 && bits <= avail; ++bits) {
        k = uint32_t(window >> (64 - bits)) - kHuffmanLengths.first_code[bits];
        if (k < kHuffmanLengths.count[bits]) break;
      }
      if (bits > 30 || bits > avail) break;
      const uint16_t s = kHuffmanLengths.symbol[kHuffmanLengths.start[bits] + k];
      if (s == 256) return {EngineError::InvalidPadding, 0};
      symbol = uint8_t(s);
    }
    // Only at the end of the input can a code run past the bits left.
    if (bits > avail) break;
    out[n++] = symbol;
    window <<= bits;
    avail -= bits;
  }
  // What is left is padding: at most 7 bits, all ones.
  if (avail > 7 || (avail > 0 && (window >> (64 - avail)) != (uint64_t{1} << avail) - 1))
    return {EngineError::InvalidPadding, 0};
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
