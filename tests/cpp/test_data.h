// Readers for the files under tests/data (RFC tables and examples extracted
// by scripts/extract-rfc-data). Each returns an AssertionResult whose failure
// names the file, and the line where one is at fault, so a missing or damaged
// file fails its test with a message rather than a wrong vector or a crash.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace vask::test {

inline std::string data_path(const std::string& name) { return std::string(VASK_TEST_DATA_DIR) + "/" + name; }

struct DataLine {
  int number;  // 1-based, for messages
  std::string text;
};

// A fault in a record of `file` (a path as given to the reader).
inline ::testing::AssertionResult data_fault(const std::string& file, int line, const std::string& why) {
  return ::testing::AssertionFailure() << file << ":" << line << ": " << why;
}

// The lines of a file at `path`, without blank lines and '#' comments.
inline ::testing::AssertionResult read_lines_at(const std::string& path, std::vector<DataLine>* out) {
  out->clear();
  std::ifstream in(path);
  if (!in) return ::testing::AssertionFailure() << path << ": cannot be read";
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    out->push_back({n, line});
  }
  if (out->empty()) return ::testing::AssertionFailure() << path << ": holds no data";
  return ::testing::AssertionSuccess();
}

inline bool parse_hex(const std::string& text, std::vector<uint8_t>* out) {
  int hi = -1;
  for (char ch : text) {
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else if (ch == ' ' || ch == '\t' || ch == '\r') continue;
    else return false;
    if (hi < 0) {
      hi = v;
    } else {
      out->push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return hi < 0;
}

// A file at `path` that holds one byte string as hex, over any number of lines.
inline ::testing::AssertionResult read_hex_at(const std::string& path, std::vector<uint8_t>* out) {
  std::vector<DataLine> lines;
  if (auto r = read_lines_at(path, &lines); !r) return r;
  out->clear();
  for (const DataLine& l : lines)
    if (!parse_hex(l.text, out)) return data_fault(path, l.number, "not an even count of hex digits");
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult read_data_lines(const std::string& name, std::vector<DataLine>* out) {
  return read_lines_at(data_path(name), out);
}

inline ::testing::AssertionResult read_data_hex(const std::string& name, std::vector<uint8_t>* out) {
  return read_hex_at(data_path(name), out);
}

// A whole string as an unsigned number in `base`.
inline bool parse_uint(const std::string& text, int base, uint64_t* out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out, base);
  return !text.empty() && ec == std::errc() && p == end;
}

// Splits a record at tabs.
inline std::vector<std::string> tab_fields(const std::string& text) {
  std::vector<std::string> out(1);
  for (char ch : text) {
    if (ch == '\t') out.emplace_back();
    else out.back().push_back(ch);
  }
  return out;
}

}  // namespace vask::test
