// The tests/data readers: a file that is missing or damaged fails the test
// that reads it, with its path, instead of handing it wrong bytes.
#include "test_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vask::test {
namespace {

// An open failure is recorded with EXPECT and the path is still returned, because an ASSERT needs
// a function returning void. Binary mode keeps line ends exactly as given.
std::string write_temp(const std::string& name, const std::string& text) {
  std::string path = ::testing::TempDir() + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr) << path;
  if (f) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  return path;
}

TEST(TestData, HexFiles) {
  struct Case {
    const char* what;
    const char* text;
    bool ok;
    const char* message;  // the failure names the path and this
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"two lines and a comment", "# from somewhere\n0a0B\n  ff\n", true, "", {0x0a, 0x0b, 0xff}},
      {"an odd digit count", "0a0\n", false, ":1: not an even count", {}},
      {"a stray character", "0a\nzz\n", false, ":2: not an even count", {}},
      {"only a comment", "# nothing\n", false, ": holds no data", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each row its own file name, so one row cannot read another's leftovers.
    std::string path = write_temp("vask_test_data_" + std::to_string(n++) + ".hex", c.text);
    std::vector<uint8_t> out;
    ::testing::AssertionResult r = read_hex_at(path, &out);
    EXPECT_EQ(bool(r), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.what;
    } else {
      // The message must contain the path directly followed by the row's text. For "zz" on the
      // second line that is the path and then ":2: not an even count", which ties the failure to
      // its line.
      EXPECT_NE(std::string(r.message()).find(path + c.message), std::string::npos) << c.what << ": " << r.message();
    }
    std::remove(path.c_str());
  }
  std::vector<uint8_t> out;
  ::testing::AssertionResult missing = read_data_hex("no/such/file.hex", &out);
  EXPECT_FALSE(missing);
  EXPECT_EQ(std::string(missing.message()), data_path("no/such/file.hex") + ": cannot be read");
}

TEST(TestData, Fields) {
  // A trailing tab ends one field and starts another, so two tabs give three fields, the last one
  // empty.
  EXPECT_EQ(tab_fields("a\tb\t"), (std::vector<std::string>{"a", "b", ""}));
  uint64_t v = 0;
  EXPECT_TRUE(parse_uint("3fffffff", 16, &v));
  EXPECT_EQ(v, 0x3fffffffu);
  for (const char* bad : {"", "12x", "-1", " 1"}) EXPECT_FALSE(parse_uint(bad, 10, &v)) << '"' << bad << '"';
}

}  // namespace
}  // namespace vask::test
