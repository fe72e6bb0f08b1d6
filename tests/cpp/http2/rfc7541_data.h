// RFC 7541's own tables and examples, read from tests/data, for tests that
// check the codec against the RFC rather than against our copy.
#pragma once

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "test_data.h"

namespace vask::test {

struct RfcHuffmanCode {
  uint32_t code = 0;
  int bits = 0;
};

// The Huffman code of Appendix B: symbol -> (code, length), all 257 symbols.
inline ::testing::AssertionResult read_huffman_codes(std::array<RfcHuffmanCode, 257>* codes) {
  const std::string name = "rfc7541/huffman-code.txt";
  std::vector<DataLine> lines;
  if (auto r = read_data_lines(name, &lines); !r) return r;
  *codes = {};
  for (const DataLine& l : lines) {
    std::istringstream in(l.text);
    std::string sym_text, code_text, bits_text, extra;
    uint64_t sym, code, bits;
    if (!(in >> sym_text >> code_text >> bits_text) || (in >> extra) || !parse_uint(sym_text, 10, &sym) ||
        !parse_uint(code_text, 16, &code) || !parse_uint(bits_text, 10, &bits))
      return data_fault(data_path(name), l.number, "expected: symbol code-hex bits");
    if (sym > 256 || bits < 5 || bits > 30 || code >> bits)
      return data_fault(data_path(name), l.number, "symbol, code or length out of range");
    if ((*codes)[sym].bits) return data_fault(data_path(name), l.number, "symbol given twice");
    (*codes)[sym] = {uint32_t(code), int(bits)};
  }
  for (size_t s = 0; s < codes->size(); ++s)
    if (!(*codes)[s].bits)
      return ::testing::AssertionFailure() << data_path(name) << ": symbol " << s << " is missing";
  return ::testing::AssertionSuccess();
}

// A minimal bit writer for building Huffman strings in tests.
class BitWriter {
 public:
  void put(uint32_t code, int bits) {
    for (int b = bits - 1; b >= 0; --b) {
      cur_ = uint8_t(cur_ << 1 | ((code >> b) & 1));
      if (++used_ == 8) {
        out_.push_back(cur_);
        cur_ = 0;
        used_ = 0;
      }
    }
  }
  int pending_bits() const { return used_; }
  // Pads the last byte with ones (the EOS prefix) and returns the bytes.
  std::string finish_with_ones() {
    if (used_) put(0xff, 8 - used_);
    return out_;
  }
  // Returns the bytes with the last byte padded by `bit` values.
  std::string finish_with(int bit) {
    while (used_) put(uint32_t(bit), 1);
    return out_;
  }

 private:
  std::string out_;
  uint8_t cur_ = 0;
  int used_ = 0;
};

}  // namespace vask::test
