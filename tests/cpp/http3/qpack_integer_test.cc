/*
 * Checks the building blocks under QPACK: prefixed integers, string literals and the static table.
 * Integers are read from fixed bytes and then written and read back around the values where their
 * length changes. The static table is compared row by row with a data file, and its lookups are
 * checked for exact and name-only matches.
 */
#include "http3/qpack_integer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http3/h3_test_util.h"
#include "http3/qpack_static_table.h"
#include "test_data.h"

namespace vask::http3 {
namespace {

using test::hex;
using test::slice;
using test::to_hex;

TEST(QpackPrefixedInt, Reads) {
  struct Case {
    const char* name;
    unsigned prefix;
    // A value that fills the prefix continues in 7-bit groups, lowest first, which are added to
    // the prefix maximum. For 1f 9a 0a that is 31 + 26 + 10 * 128 = 1337. The tenth group starts
    // at bit 63, so it can hold only 0 or 1, and even then the final addition can pass 64 bits.
    const char* bytes;
    EngineError error;
    uint64_t value;
    size_t consumed;
  };
  const Case cases[] = {
      {"fits the prefix", 5, "0a", EngineError::Ok, 10, 1},
      {"bits above the prefix are not the value", 5, "ea", EngineError::Ok, 10, 1},
      {"1337 in a 5-bit prefix", 5, "1f 9a 0a", EngineError::Ok, 1337, 3},
      {"one below the prefix maximum", 3, "06", EngineError::Ok, 6, 1},
      {"prefix maximum needs a zero continuation", 3, "07 00", EngineError::Ok, 7, 2},
      {"8-bit prefix", 8, "2a", EngineError::Ok, 42, 1},
      {"redundant zero continuation groups", 5, "1f 80 80 00", EngineError::Ok, 31, 4},
      {"stops at the first byte with the high bit clear", 6, "3f 01 ff", EngineError::Ok, 64, 2},
      {"largest value: tenth byte carries bit 63", 8, "ff 80 fe ff ff ff ff ff ff ff 01", EngineError::Ok,
       UINT64_MAX, 11},
      {"tenth byte with more than bit 63", 8, "ff 80 80 80 80 80 80 80 80 80 02", EngineError::DecompressionFailed, 0,
       0},
      {"sum above 64 bits", 8, "ff ff ff ff ff ff ff ff ff ff 01", EngineError::DecompressionFailed, 0, 0},
      {"eleven continuation bytes", 5, "1f 80 80 80 80 80 80 80 80 80 80 00", EngineError::DecompressionFailed, 0, 0},
      {"ends inside the integer", 5, "1f 9a", EngineError::NeedData, 0, 0},
      {"ends after the prefix byte", 7, "7f", EngineError::NeedData, 0, 0},
      {"empty", 7, "", EngineError::NeedData, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = hex(c.bytes);
    Reader r(slice(b));
    uint64_t v = 0;
    ASSERT_EQ(qpack_read_prefixed_int(r, c.prefix, &v), c.error);
    if (ok(c.error)) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(r.pos, c.consumed);
    } else {
      // A failed read leaves the reader where it was, so after NeedData the caller can retry from
      // the same position once more bytes have arrived.
      EXPECT_EQ(r.pos, 0u);
    }
  }
}

TEST(QpackPrefixedInt, WritesWhatItReadsAtEveryPrefixBoundary) {
  for (unsigned prefix = 1; prefix <= 8; ++prefix) {
    const uint64_t max = (uint64_t{1} << prefix) - 1;
    // The length changes at these values: max - 1 is the last to fit in one byte, max needs a 00
    // after it, max + 127 is the last with one continuation byte and max + 128 needs two.
    for (uint64_t v : {uint64_t{0}, max - 1, max, max + 1, max + 127, max + 128, uint64_t{1} << 32, UINT64_MAX}) {
      SCOPED_TRACE(testing::Message() << "prefix " << prefix << " value " << v);
      ByteBuffer out;
      // The cast keeps the low eight bits: prefix 5 gives e0, and prefix 8 gives 0 because no flag
      // bits are left.
      const uint8_t flags = uint8_t(0xff << prefix);  // all bits above the prefix
      ASSERT_EQ(write_prefixed_int(out, v, prefix, flags), EngineError::Ok);
      EXPECT_EQ(out.data()[0] & flags, flags);
      EXPECT_EQ(out.size() == 1, v < max);
      Reader r(out.slice());
      uint64_t back = 0;
      ASSERT_EQ(qpack_read_prefixed_int(r, prefix, &back), EngineError::Ok);
      EXPECT_EQ(back, v);
      EXPECT_TRUE(r.at_end());
      // Every shorter piece, the empty one included, must ask for more data and not return a
      // partial value.
      for (size_t n = 0; n < out.size(); ++n) {
        std::vector<uint8_t> cut(out.data(), out.data() + n);
        Reader rc(slice(cut));
        EXPECT_EQ(qpack_read_prefixed_int(rc, prefix, &back), EngineError::NeedData) << "cut at " << n;
      }
    }
  }
}

TEST(QpackString, RawLiteral) {
  ByteBuffer out;
  // The bit just above the length prefix marks Huffman coding and stays clear for raw bytes. The
  // length 10 gives 0a with a 7-bit prefix, and 4a with a 5-bit prefix below the flag 40.
  ASSERT_EQ(qpack_write_string(out, 7, 0x00, ByteSlice("custom-key")), EngineError::Ok);
  EXPECT_EQ(to_hex(out.slice()), "0a637573746f6d2d6b6579");
  out.clear();
  ASSERT_EQ(qpack_write_string(out, 5, 0x40, ByteSlice("custom-key")), EngineError::Ok);
  EXPECT_EQ(to_hex(out.slice()), "4a637573746f6d2d6b6579");
}

// Every entry against the table as RFC 9204 Appendix A prints it.
TEST(QpackStaticTable, MatchesTheRfcTable) {
  const std::string name = "rfc9204/static-table.txt";
  std::vector<vask::test::DataLine> lines;
  ASSERT_TRUE(vask::test::read_data_lines(name, &lines));
  size_t rows = 0;
  for (const vask::test::DataLine& l : lines) {
    std::vector<std::string> f = vask::test::tab_fields(l.text);
    uint64_t index;
    // The field count is tested first, so a line with too few fields is reported and f[0] is not
    // read from an empty list.
    ASSERT_TRUE(f.size() == 3 && vask::test::parse_uint(f[0], 10, &index))
        << vask::test::data_fault(vask::test::data_path(name), l.number, "expected: index<TAB>name<TAB>value").message();
    // Rows must come in order from 0, which rules out gaps and duplicates. With the final count
    // check, a data file that is cut short fails too.
    ASSERT_EQ(index, rows);
    ASSERT_LT(index, kQpackStaticCount);
    EXPECT_EQ(kQpackStaticTable[index].name, f[1]) << index;
    EXPECT_EQ(kQpackStaticTable[index].value, f[2]) << index;
    ++rows;
  }
  EXPECT_EQ(rows, kQpackStaticCount);
}

TEST(QpackStaticTable, Lookups) {
  ASSERT_EQ(kQpackStaticCount, 99u);
  struct Case {
    const char* name;
    const char* value;
    size_t exact;
    size_t first_name;
  };
  // The table size doubles as the not-found result, since valid indexes end one below it.
  const size_t none = kQpackStaticCount;
  const Case cases[] = {
      {":authority", "", 0, 0},
      {":path", "/", 1, 1},
      {":path", "/index.html", none, 1},
      {":method", "GET", 17, 15},
      {":method", "PATCH", none, 15},
      {":scheme", "https", 23, 22},
      {":status", "200", 25, 24},
      {":status", "100", 63, 24},
      {"content-type", "text/plain;charset=utf-8", 54, 44},
      {"x-frame-options", "sameorigin", 98, 97},
      {"access-control-allow-credentials", "FALSE", 73, 73},
      {"access-control-allow-credentials", "false", none, 73},
      {"Content-Type", "text/css", none, none},
      {"x-custom", "", none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.value);
    QpackStaticMatch m = qpack_static_find(ByteSlice(c.name), ByteSlice(c.value));
    EXPECT_EQ(m.exact, c.exact);
    // The name index is the first entry with that name, even when the exact match lies further on:
    // status 100 is entry 63, but its name is first found at 24. Both comparisons respect case, so
    // Content-Type finds nothing and false does not match FALSE.
    EXPECT_EQ(m.name, c.first_name);
    EXPECT_EQ(qpack_static_name_index(ByteSlice(c.name)), c.first_name);
  }
  EXPECT_EQ(kQpackStaticTable[85].value, "script-src 'none'; object-src 'none'; base-uri 'none'");
  EXPECT_EQ(kQpackStaticTable[31].value, "gzip, deflate, br");
}

}  // namespace
}  // namespace vask::http3
