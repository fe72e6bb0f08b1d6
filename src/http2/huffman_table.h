// Tables of the HPACK Huffman code (RFC 7541 Appendix B), shared by the
// HPACK and QPACK string readers through huffman_decode.
#pragma once

#include <array>
#include <cstdint>

namespace vask {

// One symbol's code, aligned to the least significant bit, and its length
// (5..30 bits). Index 256 is EOS.
struct HuffmanCode {
  uint32_t code;
  uint8_t bits;
};
extern const HuffmanCode kHuffmanCodes[257];

// Decoder state machine consuming 4 bits per step. A state is an internal
// node of the code tree (0 = root, i.e. no bits pending since the last
// symbol); at most one symbol completes per step because every code is at
// least 5 bits long.
enum HuffmanStepFlags : uint8_t {
  kHuffmanEmit = 1,    // `symbol` completed during this step
  kHuffmanFail = 2,    // EOS completed during this step: the string is invalid
  kHuffmanAccept = 4,  // the state reached may end a string: at most 7 pending bits, all ones
};
struct HuffmanStep {
  uint8_t next_state;
  uint8_t flags;
  uint8_t symbol;
};
inline constexpr int kHuffmanStates = 256;
// kHuffmanSteps[state][nibble], nibble taken most significant first.
using HuffmanStepTable = std::array<std::array<HuffmanStep, 16>, kHuffmanStates>;
extern const HuffmanStepTable kHuffmanSteps;

// A faster decoder reads codes off the next bits of the input:
// kHuffmanPeek[v], for v the next kHuffmanPeekBits bits (most significant
// first), gives the symbol and length of the code of at most that many bits
// that begins there, or length 0 when a longer code (or padding) begins.
inline constexpr int kHuffmanPeekBits = 10;
struct HuffmanPeek {
  uint8_t symbol;
  uint8_t bits;
};
extern const std::array<HuffmanPeek, 1 << kHuffmanPeekBits> kHuffmanPeek;

// Every code by length: the code is canonical, so the codes of one length
// are consecutive numbers, and a code's symbol (256 for EOS) is
// kHuffmanLengths.symbol[start[length] + code -
// first_code[length]] when code - first_code[length] < count[length].
struct HuffmanLengths {
  uint32_t first_code[31];
  uint16_t count[31];
  uint16_t start[31];
  uint16_t symbol[257];
};
extern const HuffmanLengths kHuffmanLengths;

}  // namespace vask
