// Reads RFC 7541 from the shared RFC folder for tests that check the codec
// against the RFC's own tables and examples rather than against our copy.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vask::test {

inline std::vector<std::string> rfc7541_lines() {
  std::ifstream in(std::string(VASK_RFC_DIR) + "/rfc7541.txt");
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Page footers and headers interrupt tables and examples.
    if (line.rfind("Peon & Ruellan", 0) == 0 || line.rfind("RFC 7541  ", 0) == 0) continue;
    if (!line.empty() && line[0] == '\f') line.erase(0, 1);
    lines.push_back(line);
  }
  return lines;
}

struct RfcHuffmanCode {
  uint32_t code = 0;
  int bits = 0;
};

// The Huffman code as Appendix B prints it: symbol -> (code, length).
inline std::array<RfcHuffmanCode, 257> rfc7541_huffman_codes() {
  std::array<RfcHuffmanCode, 257> codes{};
  static const std::regex row(R"(^\s+(?:'.'\s+|\S+\s+)?\(\s*(\d+)\)\s+\|[01|]+\s+([0-9a-f]+)\s+\[\s*(\d+)\])");
  for (const std::string& l : rfc7541_lines()) {
    std::smatch m;
    if (std::regex_search(l, m, row)) {
      int sym = std::stoi(m[1]);
      codes.at(size_t(sym)) = {uint32_t(std::stoul(m[2], nullptr, 16)), std::stoi(m[3])};
    }
  }
  return codes;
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
