#include "http2/huffman.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "http2/rfc7541_data.h"

namespace vask {
namespace {

using test::BitWriter;

std::array<test::RfcHuffmanCode, 257> g_codes;
const std::array<test::RfcHuffmanCode, 257>& codes() { return g_codes; }

// Every case builds its input from the RFC's code table, so none runs
// without it.
class Huffman : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::read_huffman_codes(&g_codes)); }
};

std::string encode(const std::string& s) {
  BitWriter w;
  for (unsigned char ch : s) w.put(codes()[ch].code, codes()[ch].bits);
  return w.finish_with_ones();
}

struct Decoded {
  EngineError error;
  std::string text;
};

// Measures, then decodes into a buffer of exactly the measured length, as
// the string readers do.
Decoded decode(const std::string& in) {
  ByteSlice s(in);
  HuffmanResult m = huffman_decode(s, nullptr, 0);
  if (!ok(m.error)) return {m.error, {}};
  std::string out(m.length, '\0');
  HuffmanResult d = huffman_decode(s, reinterpret_cast<uint8_t*>(out.data()), out.size());
  EXPECT_EQ(d.error, EngineError::Ok);
  EXPECT_EQ(d.length, m.length);
  return {d.error, out};
}

TEST_F(Huffman, RfcTableIsComplete) {
  // Guards the test's own source of truth: every symbol was read.
  for (int s = 0; s < 257; ++s) ASSERT_GE(codes()[s].bits, 5) << "symbol " << s;
  EXPECT_EQ(codes()[256].bits, 30);
}

TEST_F(Huffman, EveryByteValueAloneAndTogether) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    std::string one(1, char(b));
    Decoded d = decode(encode(one));
    ASSERT_EQ(d.error, EngineError::Ok) << "byte " << b;
    ASSERT_EQ(d.text, one) << "byte " << b;
    all.push_back(char(b));
  }
  // All symbols back to back, then reversed, so every code also starts at
  // every bit offset a neighbour leaves.
  std::string rev(all.rbegin(), all.rend());
  for (const std::string& s : {all, rev, all + rev + all}) {
    Decoded d = decode(encode(s));
    ASSERT_EQ(d.error, EngineError::Ok);
    EXPECT_EQ(d.text, s);
  }
}

TEST_F(Huffman, RfcExampleStrings) {
  struct Case {
    const char* hex_name;
    std::string encoded;
    std::string text;
  };
  const Case cases[] = {
      {"www.example.com", "\xf1\xe3\xc2\xe5\xf2\x3a\x6b\xa0\xab\x90\xf4\xff", "www.example.com"},
      {"no-cache", "\xa8\xeb\x10\x64\x9c\xbf", "no-cache"},
      {"custom-value", "\x25\xa8\x49\xe9\x5b\xb8\xe8\xb4\xbf", "custom-value"},
      {"date", std::string("\xd0\x7a\xbe\x94\x10\x54\xd4\x44\xa8\x20\x05\x95\x04\x0b\x81\x66\xe0\x82\xa6\x2d\x1b\xff", 22),
       "Mon, 21 Oct 2013 20:13:21 GMT"},
  };
  for (const Case& c : cases) {
    Decoded d = decode(c.encoded);
    EXPECT_EQ(d.error, EngineError::Ok) << c.hex_name;
    EXPECT_EQ(d.text, c.text) << c.hex_name;
  }
}

TEST_F(Huffman, Padding) {
  // 'a' has a 5-bit code: the count of symbols sets the pad length.
  struct Case {
    const char* what;
    std::string bits_text;  // symbols to encode
    int pad_bits;           // pad bits appended after the symbols
    int pad_value;          // 1 = ones, 0 = zeros
    EngineError want;
  };
  const Case cases[] = {
      {"no padding (8 five-bit codes = 40 bits)", "aaaaaaaa", 0, 1, EngineError::Ok},
      {"3 one-bits", "a", 3, 1, EngineError::Ok},
      {"5 one-bits", "aaaaaaa", 5, 1, EngineError::Ok},
      {"7 one-bits", "aaaaa", 7, 1, EngineError::Ok},
      {"zero bits as padding", "a", 3, 0, EngineError::InvalidPadding},
      {"mixed padding bits", "aaa", 1, 0, EngineError::InvalidPadding},
  };
  for (const Case& c : cases) {
    BitWriter w;
    for (unsigned char ch : c.bits_text) w.put(codes()[ch].code, codes()[ch].bits);
    ASSERT_EQ((8 - w.pending_bits()) % 8, c.pad_bits) << c.what;
    std::string enc = w.finish_with(c.pad_value);
    Decoded d = decode(enc);
    EXPECT_EQ(d.error, c.want) << c.what;
    if (ok(c.want)) { EXPECT_EQ(d.text, c.bits_text) << c.what; }
  }
}

TEST_F(Huffman, PadLengthsZeroToSevenAccepted) {
  // 'a' has a 5-bit code: k = 1..8 copies leave pad lengths 3 6 1 4 7 2 5 0.
  bool seen[8] = {};
  for (int k = 1; k <= 8; ++k) {
    std::string s(size_t(k), 'a');
    BitWriter w;
    for (unsigned char ch : s) w.put(codes()[ch].code, codes()[ch].bits);
    seen[(8 - w.pending_bits()) % 8] = true;
    Decoded d = decode(w.finish_with_ones());
    EXPECT_EQ(d.error, EngineError::Ok) << k;
    EXPECT_EQ(d.text, s) << k;
  }
  for (int p = 0; p < 8; ++p) EXPECT_TRUE(seen[p]) << "pad length " << p;
}

TEST_F(Huffman, Rejections) {
  BitWriter eos_only;
  eos_only.put(codes()[256].code, 30);
  BitWriter eos_inside;
  eos_inside.put(codes()['a'].code, 5);
  eos_inside.put(codes()[256].code, 30);
  eos_inside.put(codes()['a'].code, 5);
  struct Case {
    const char* what;
    std::string encoded;
  };
  const Case cases[] = {
      {"a whole byte of padding", std::string("\xff", 1)},
      {"a symbol then 8 one-bits", encode("X") + std::string("\xff", 1)},
      {"EOS alone", eos_only.finish_with_ones()},
      {"EOS between symbols", eos_inside.finish_with_ones()},
      {"a truncated 30-bit code", std::string("\xff\xff\xff", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(huffman_decode(ByteSlice(c.encoded), nullptr, 0).error, EngineError::InvalidPadding) << c.what;
    uint8_t buf[64];
    EXPECT_EQ(huffman_decode(ByteSlice(c.encoded), buf, sizeof buf).error, EngineError::InvalidPadding) << c.what;
  }
}

TEST_F(Huffman, LongestCodes) {
  // Symbols with 30-bit codes (10, 13, 22) decode, alone and packed.
  for (int sym : {10, 13, 22}) ASSERT_EQ(codes()[sym].bits, 30) << sym;
  std::string s = "\n\r\x16\n";
  Decoded d = decode(encode(s));
  EXPECT_EQ(d.error, EngineError::Ok);
  EXPECT_EQ(d.text, s);
}

TEST_F(Huffman, OutputCapacity) {
  std::string enc = encode("hello");
  uint8_t buf[8];
  EXPECT_EQ(huffman_decode(ByteSlice(enc), buf, 4).error, EngineError::TooLong);
  HuffmanResult r = huffman_decode(ByteSlice(enc), buf, 5);
  EXPECT_EQ(r.error, EngineError::Ok);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.length), "hello");
  EXPECT_EQ(huffman_decode(ByteSlice(), buf, 0).length, 0u);
}

std::string hex_of(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

TEST_F(Huffman, WideBufferDecodesAsTheExactOne) {
  // With room to spare huffman_decode takes its fast path; it must agree
  // with the bounded decoder on every input, valid or not: encoded strings
  // of every kind of symbol with each padding, and random bytes.
  std::mt19937 rng(1234);
  auto check = [](const std::string& in) {
    uint8_t wide[256];
    HuffmanResult fast = huffman_decode(ByteSlice(in), wide, sizeof wide);
    HuffmanResult measured = huffman_decode(ByteSlice(in), nullptr, 0);
    ASSERT_EQ(fast.error, measured.error) << hex_of(in);
    if (!ok(fast.error)) return;
    std::string exact(measured.length, '\0');
    HuffmanResult bounded = huffman_decode(ByteSlice(in), reinterpret_cast<uint8_t*>(exact.data()), exact.size());
    ASSERT_EQ(bounded.error, EngineError::Ok);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(wide), fast.length), exact) << hex_of(in);
  };
  for (int round = 0; round < 4000; ++round) {
    std::string text(rng() % 40, '\0');
    for (char& c : text) c = char(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 26);
    BitWriter w;
    for (unsigned char ch : text) w.put(codes()[ch].code, codes()[ch].bits);
    std::string encoded = w.finish_with(rng() % 2);
    check(encoded);
    if (!encoded.empty()) {
      encoded[rng() % encoded.size()] ^= char(1 << (rng() % 8));
      check(encoded);
      check(encoded.substr(0, encoded.size() - 1));
    }
    std::string noise(rng() % 20, '\0');
    for (char& c : noise) c = char(rng() % 4 == 0 ? 0xff : rng() % 256);
    check(noise);
  }
}

}  // namespace
}  // namespace vask
