// The HPACK Huffman code (RFC 7541 Appendix B, transcribed from the RFC
// text) and the 4-bit decoder state machine derived from it at compile time.
#include "http2/huffman_table.h"

namespace vask {

// Indexed by symbol, so '0' (48) has the 5-bit code 00000. The tables below are computed from this
// array during compilation; changing an entry changes them too, and the static_asserts stop the
// build if the tree's node count or the canonical order breaks.
constexpr HuffmanCode kHuffmanCodes[257] = {
    {0x1ff8u, 13},
    {0x7fffd8u, 23},
    {0xfffffe2u, 28},
    {0xfffffe3u, 28},
    {0xfffffe4u, 28},
    {0xfffffe5u, 28},
    {0xfffffe6u, 28},
    {0xfffffe7u, 28},
    {0xfffffe8u, 28},
    {0xffffeau, 24},
    {0x3ffffffcu, 30},
    {0xfffffe9u, 28},
    {0xfffffeau, 28},
    {0x3ffffffdu, 30},
    {0xfffffebu, 28},
    {0xfffffecu, 28},
    {0xfffffedu, 28},
    {0xfffffeeu, 28},
    {0xfffffefu, 28},
    {0xffffff0u, 28},
    {0xffffff1u, 28},
    {0xffffff2u, 28},
    {0x3ffffffeu, 30},
    {0xffffff3u, 28},
    {0xffffff4u, 28},
    {0xffffff5u, 28},
    {0xffffff6u, 28},
    {0xffffff7u, 28},
    {0xffffff8u, 28},
    {0xffffff9u, 28},
    {0xffffffau, 28},
    {0xffffffbu, 28},
    {0x14u, 6},
    {0x3f8u, 10},
    {0x3f9u, 10},
    {0xffau, 12},
    {0x1ff9u, 13},
    {0x15u, 6},
    {0xf8u, 8},
    {0x7fau, 11},
    {0x3fau, 10},
    {0x3fbu, 10},
    {0xf9u, 8},
    {0x7fbu, 11},
    {0xfau, 8},
    {0x16u, 6},
    {0x17u, 6},
    {0x18u, 6},
    {0x0u, 5},
    {0x1u, 5},
    {0x2u, 5},
    {0x19u, 6},
    {0x1au, 6},
    {0x1bu, 6},
    {0x1cu, 6},
    {0x1du, 6},
    {0x1eu, 6},
    {0x1fu, 6},
    {0x5cu, 7},
    {0xfbu, 8},
    {0x7ffcu, 15},
    {0x20u, 6},
    {0xffbu, 12},
    {0x3fcu, 10},
    {0x1ffau, 13},
    {0x21u, 6},
    {0x5du, 7},
    {0x5eu, 7},
    {0x5fu, 7},
    {0x60u, 7},
    {0x61u, 7},
    {0x62u, 7},
    {0x63u, 7},
    {0x64u, 7},
    {0x65u, 7},
    {0x66u, 7},
    {0x67u, 7},
    {0x68u, 7},
    {0x69u, 7},
    {0x6au, 7},
    {0x6bu, 7},
    {0x6cu, 7},
    {0x6du, 7},
    {0x6eu, 7},
    {0x6fu, 7},
    {0x70u, 7},
    {0x71u, 7},
    {0x72u, 7},
    {0xfcu, 8},
    {0x73u, 7},
    {0xfdu, 8},
    {0x1ffbu, 13},
    {0x7fff0u, 19},
    {0x1ffcu, 13},
    {0x3ffcu, 14},
    {0x22u, 6},
    {0x7ffdu, 15},
    {0x3u, 5},
    {0x23u, 6},
    {0x4u, 5},
    {0x24u, 6},
    {0x5u, 5},
    {0x25u, 6},
    {0x26u, 6},
    {0x27u, 6},
    {0x6u, 5},
    {0x74u, 7},
    {0x75u, 7},
    {0x28u, 6},
    {0x29u, 6},
    {0x2au, 6},
    {0x7u, 5},
    {0x2bu, 6},
    {0x76u, 7},
    {0x2cu, 6},
    {0x8u, 5},
    {0x9u, 5},
    {0x2du, 6},
    {0x77u, 7},
    {0x78u, 7},
    {0x79u, 7},
    {0x7au, 7},
    {0x7bu, 7},
    {0x7ffeu, 15},
    {0x7fcu, 11},
    {0x3ffdu, 14},
    {0x1ffdu, 13},
    {0xffffffcu, 28},
    {0xfffe6u, 20},
    {0x3fffd2u, 22},
    {0xfffe7u, 20},
    {0xfffe8u, 20},
    {0x3fffd3u, 22},
    {0x3fffd4u, 22},
    {0x3fffd5u, 22},
    {0x7fffd9u, 23},
    {0x3fffd6u, 22},
    {0x7fffdau, 23},
    {0x7fffdbu, 23},
    {0x7fffdcu, 23},
    {0x7fffddu, 23},
    {0x7fffdeu, 23},
    {0xffffebu, 24},
    {0x7fffdfu, 23},
    {0xffffecu, 24},
    {0xffffedu, 24},
    {0x3fffd7u, 22},
    {0x7fffe0u, 23},
    {0xffffeeu, 24},
    {0x7fffe1u, 23},
    {0x7fffe2u, 23},
    {0x7fffe3u, 23},
    {0x7fffe4u, 23},
    {0x1fffdcu, 21},
    {0x3fffd8u, 22},
    {0x7fffe5u, 23},
    {0x3fffd9u, 22},
    {0x7fffe6u, 23},
    {0x7fffe7u, 23},
    {0xffffefu, 24},
    {0x3fffdau, 22},
    {0x1fffddu, 21},
    {0xfffe9u, 20},
    {0x3fffdbu, 22},
    {0x3fffdcu, 22},
    {0x7fffe8u, 23},
    {0x7fffe9u, 23},
    {0x1fffdeu, 21},
    {0x7fffeau, 23},
    {0x3fffddu, 22},
    {0x3fffdeu, 22},
    {0xfffff0u, 24},
    {0x1fffdfu, 21},
    {0x3fffdfu, 22},
    {0x7fffebu, 23},
    {0x7fffecu, 23},
    {0x1fffe0u, 21},
    {0x1fffe1u, 21},
    {0x3fffe0u, 22},
    {0x1fffe2u, 21},
    {0x7fffedu, 23},
    {0x3fffe1u, 22},
    {0x7fffeeu, 23},
    {0x7fffefu, 23},
    {0xfffeau, 20},
    {0x3fffe2u, 22},
    {0x3fffe3u, 22},
    {0x3fffe4u, 22},
    {0x7ffff0u, 23},
    {0x3fffe5u, 22},
    {0x3fffe6u, 22},
    {0x7ffff1u, 23},
    {0x3ffffe0u, 26},
    {0x3ffffe1u, 26},
    {0xfffebu, 20},
    {0x7fff1u, 19},
    {0x3fffe7u, 22},
    {0x7ffff2u, 23},
    {0x3fffe8u, 22},
    {0x1ffffecu, 25},
    {0x3ffffe2u, 26},
    {0x3ffffe3u, 26},
    {0x3ffffe4u, 26},
    {0x7ffffdeu, 27},
    {0x7ffffdfu, 27},
    {0x3ffffe5u, 26},
    {0xfffff1u, 24},
    {0x1ffffedu, 25},
    {0x7fff2u, 19},
    {0x1fffe3u, 21},
    {0x3ffffe6u, 26},
    {0x7ffffe0u, 27},
    {0x7ffffe1u, 27},
    {0x3ffffe7u, 26},
    {0x7ffffe2u, 27},
    {0xfffff2u, 24},
    {0x1fffe4u, 21},
    {0x1fffe5u, 21},
    {0x3ffffe8u, 26},
    {0x3ffffe9u, 26},
    {0xffffffdu, 28},
    {0x7ffffe3u, 27},
    {0x7ffffe4u, 27},
    {0x7ffffe5u, 27},
    {0xfffecu, 20},
    {0xfffff3u, 24},
    {0xfffedu, 20},
    {0x1fffe6u, 21},
    {0x3fffe9u, 22},
    {0x1fffe7u, 21},
    {0x1fffe8u, 21},
    {0x7ffff3u, 23},
    {0x3fffeau, 22},
    {0x3fffebu, 22},
    {0x1ffffeeu, 25},
    {0x1ffffefu, 25},
    {0xfffff4u, 24},
    {0xfffff5u, 24},
    {0x3ffffeau, 26},
    {0x7ffff4u, 23},
    {0x3ffffebu, 26},
    {0x7ffffe6u, 27},
    {0x3ffffecu, 26},
    {0x3ffffedu, 26},
    {0x7ffffe7u, 27},
    {0x7ffffe8u, 27},
    {0x7ffffe9u, 27},
    {0x7ffffeau, 27},
    {0x7ffffebu, 27},
    {0xffffffeu, 28},
    {0x7ffffecu, 27},
    {0x7ffffedu, 27},
    {0x7ffffeeu, 27},
    {0x7ffffefu, 27},
    {0x7fffff0u, 27},
    {0x3ffffeeu, 26},
    {0x3fffffffu, 30},
};

namespace {

// The code tree: node 0 is the root; a child >= 0 is an internal node, a
// child < 0 is the leaf of symbol -(child + 1).
struct CodeTree {
  // 0 marks a child not yet set, which is unambiguous because the root is nobody's child.
  int16_t child[kHuffmanStates][2] = {};
  int16_t depth[kHuffmanStates] = {};
  // True when the path from the root has only 1 bits, as padding must.
  bool all_ones[kHuffmanStates] = {};
  int nodes = 1;
};

// Inserts each code from its top bit down, adding the internal nodes it needs; the last bit gets
// the leaf. Symbol 0 has 13 bits and comes first, so it creates nodes 1 to 12 and sets
// child[12][0] to -1.
constexpr CodeTree build_tree() {
  CodeTree t;
  t.all_ones[0] = true;
  for (int s = 0; s < 257; ++s) {
    int node = 0;
    for (int b = kHuffmanCodes[s].bits - 1; b >= 0; --b) {
      int bit = (kHuffmanCodes[s].code >> b) & 1;
      if (b == 0) {
        // The + 1 keeps symbol 0 apart from the 0 that marks an unset child.
        t.child[node][bit] = int16_t(-(s + 1));
      } else {
        if (t.child[node][bit] == 0) {
          int id = t.nodes++;
          t.child[node][bit] = int16_t(id);
          t.depth[id] = int16_t(t.depth[node] + 1);
          t.all_ones[id] = t.all_ones[node] && bit == 1;
        }
        node = t.child[node][bit];
      }
    }
  }
  return t;
}

// Walks four bits from each state and records where they end. With '0' coded 00000, nibble 0 from
// the root stops at depth 4; a following nibble 0 emits '0' on its first bit and spends the other
// three on the next code.
constexpr HuffmanStepTable build_steps() {
  CodeTree t = build_tree();
  HuffmanStepTable steps{};
  for (int state = 0; state < t.nodes; ++state) {
    for (int nibble = 0; nibble < 16; ++nibble) {
      int node = state;
      uint8_t flags = 0;
      uint8_t symbol = 0;
      for (int b = 3; b >= 0; --b) {
        // Never an unset child: 255 nodes besides the root and 257 leaves fill all 512 slots, so a
        // walk can't fall back to the root by accident.
        int next = t.child[node][(nibble >> b) & 1];
        if (next < 0) {
          int sym = -(next + 1);
          if (sym == 256) flags |= kHuffmanFail;
          else {
            flags |= kHuffmanEmit;
            symbol = uint8_t(sym);
          }
          node = 0;
        } else {
          node = next;
        }
      }
      // Judged at the node reached after all four bits. The root qualifies with depth 0; from it
      // one nibble of ones stops at depth 4 and is accepted, a second stops at depth 8 and is not.
      if (t.all_ones[node] && t.depth[node] <= 7) flags |= kHuffmanAccept;
      steps[state][nibble] = HuffmanStep{uint8_t(node), flags, symbol};
    }
  }
  return steps;
}

constexpr CodeTree kTree = build_tree();
// 257 leaves make exactly 256 internal nodes: every state index is used.
static_assert(kTree.nodes == kHuffmanStates);

}  // namespace

// The extern declaration in the header gives this constexpr object external linkage; without it
// the name would be local to this file.
constexpr HuffmanStepTable kHuffmanSteps = build_steps();

namespace {

// Gives each code of at most 10 bits every index that begins with it. 'a' is 00011, so `first` is
// 3 << 5 = 96 and entries 96 to 127 all say 'a', 5 bits.
constexpr std::array<HuffmanPeek, 1 << kHuffmanPeekBits> build_peek() {
  std::array<HuffmanPeek, 1 << kHuffmanPeekBits> t{};
  for (int s = 0; s < 256; ++s) {
    const int bits = kHuffmanCodes[s].bits;
    // Indexes that begin a longer code keep bits 0, which sends decode_unchecked to the length
    // tables. EOS, left out of the loop, has 30 bits and belongs there too.
    if (bits > kHuffmanPeekBits) continue;
    const uint32_t first = kHuffmanCodes[s].code << (kHuffmanPeekBits - bits);
    for (uint32_t fill = 0; fill < (1u << (kHuffmanPeekBits - bits)); ++fill)
      t[first | fill] = HuffmanPeek{uint8_t(s), uint8_t(bits)};
  }
  return t;
}

// Fills the tables and checks that the code is canonical (the codes of
// each length consecutive, in symbol order); an empty `ok` fails the build.
struct LengthTables {
  HuffmanLengths t{};
  bool ok = true;

  // Takes lengths in rising order and symbols in rising order within each. Length 5 has ten codes,
  // 0 to 9, so its start is 0 and length 6 starts at 10 with first code 0x14.
  constexpr LengthTables() {
    uint16_t at = 0;
    for (int len = 5; len <= 30; ++len) {
      // A length without codes, such as 16, keeps count 0, so no lookup can match it.
      t.start[len] = at;
      bool first = true;
      for (int s = 0; s < 257; ++s) {
        if (kHuffmanCodes[s].bits != len) continue;
        if (first) t.first_code[len] = kHuffmanCodes[s].code;
        else if (kHuffmanCodes[s].code != t.first_code[len] + t.count[len]) ok = false;
        first = false;
        t.symbol[at++] = uint16_t(s);
        t.count[len] += 1;
      }
    }
    // Falls short if an entry's length lies outside 5 to 30.
    if (at != 257) ok = false;
  }
};

constexpr LengthTables kLengthTables{};
static_assert(kLengthTables.ok, "the HPACK Huffman code is canonical");

}  // namespace

constexpr std::array<HuffmanPeek, 1 << kHuffmanPeekBits> kHuffmanPeek = build_peek();
constexpr HuffmanLengths kHuffmanLengths = kLengthTables.t;

}  // namespace vask
