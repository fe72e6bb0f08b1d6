/*
 * Checks the HPACK decoder against the examples of RFC 7541 Appendix C, read from a data file, and
 * against blocks written out byte by byte. A test hands a whole block to hpack_decode_block, then
 * reads the decoded fields and the dynamic table from the decoder. The fields belong to the latest
 * block, while the table carries over to the next one. Several tests rely on this by filling the
 * table with one block and probing it with another, so the order of the calls matters.
 */
#include "http2/hpack_decoder.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http2/rfc7541_data.h"

namespace vask {
namespace {

using FieldPairs = std::vector<std::pair<std::string, std::string>>;

// Copies the fields of the latest block; the next decode replaces them, so call this first if they
// are still needed.
FieldPairs pairs(const HpackDecoder& d) {
  FieldPairs out;
  for (const Field& f : hpack_decoded_fields(d))
    out.emplace_back(std::string(f.name_slice().view()), std::string(f.value_slice().view()));
  return out;
}

// One example of RFC 7541 Appendix C as the RFC prints it.
struct RfcExample {
  std::string id;  // "C.3.1"
  std::string block = {};
  FieldPairs fields = {};
  std::vector<std::pair<uint64_t, std::string>> entries = {};  // (size, name), newest first
  uint64_t table_size = 0;
};

// Appendix C as extracted into tests/data: "example", then its "block",
// "field", "entry" and "table-size" records.
::testing::AssertionResult read_rfc_examples(std::vector<RfcExample>* out) {
  const std::string name = "rfc7541/appendix-c.txt";
  std::vector<test::DataLine> lines;
  // A file that cannot be read returns the reader's own failure, so the calling test reports that
  // reason.
  if (auto r = test::read_data_lines(name, &lines); !r) return r;
  out->clear();
  for (const test::DataLine& l : lines) {
    std::vector<std::string> f = test::tab_fields(l.text);
    // Ties the message to the data file and the number of the record's line.
    auto fault = [&](const char* why) { return test::data_fault(test::data_path(name), l.number, why); };
    if (f[0] == "example" && f.size() == 2) {
      // Sets the id only. The records that follow fill in the rest, up to the next example line.
      out->push_back(RfcExample{f[1]});
      continue;
    }
    if (out->empty()) return fault("a record before the first example");
    // Fetched anew for each line, because push_back can move the examples and leave an older
    // reference dangling.
    RfcExample& ex = out->back();
    uint64_t n;
    std::vector<uint8_t> block;
    // Parsing is part of the condition, so a record with a known name but bad hex or a bad number
    // falls through to the final fault instead of being skipped.
    if (f[0] == "block" && f.size() == 2 && test::parse_hex(f[1], &block)) {
      ex.block.assign(block.begin(), block.end());
    } else if (f[0] == "field" && f.size() == 3) {
      ex.fields.emplace_back(f[1], f[2]);
    } else if (f[0] == "entry" && f.size() == 3 && test::parse_uint(f[1], 10, &n)) {
      ex.entries.emplace_back(n, f[2]);
    } else if (f[0] == "table-size" && f.size() == 2 && test::parse_uint(f[1], 10, &n)) {
      ex.table_size = n;
    } else {
      return fault("not an example, block, field, entry or table-size record");
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::pair<uint64_t, std::string>> table_entries(const HpackDecoder& d) {
  std::vector<std::pair<uint64_t, std::string>> out;
  // Index 0 is the newest entry, matching the order of the data file. An entry counts 32 bytes on
  // top of its name and value, so "a" with "1" has size 34.
  for (size_t i = 0; i < d.table.count(); ++i)
    out.emplace_back(d.table.name(i).len + d.table.value(i).len + 32, std::string(d.table.name(i).view()));
  return out;
}

TEST(HpackDecoder, RfcAppendixCExamples) {
  std::vector<RfcExample> examples;
  ASSERT_TRUE(read_rfc_examples(&examples));
  ASSERT_EQ(examples.size(), 16u);  // C.2.1-4, then three each of C.3 to C.6
  // Maps a group such as "C.3" to its decoder, while owned keeps the decoders alive until the test
  // ends.
  std::map<std::string, HpackDecoder*> groups;
  std::vector<std::unique_ptr<HpackDecoder>> owned;
  for (const RfcExample& ex : examples) {
    SCOPED_TRACE(ex.id);
    ASSERT_FALSE(ex.block.empty());
    ASSERT_FALSE(ex.fields.empty());
    // C.2.x are independent; C.3 to C.6 each decode their three blocks in
    // sequence on one connection; C.5 and C.6 use a 256-byte table.
    std::string group = ex.id.substr(0, 3);
    HpackDecoder* d;
    // C.2 examples get a new decoder each time. For the other groups the first example creates it
    // and the next two reuse it, so the examples must be decoded in file order.
    if (group == "C.2" || !groups.count(group)) {
      bool small = group == "C.5" || group == "C.6";
      owned.push_back(std::make_unique<HpackDecoder>(small ? 256 : 4096));
      d = owned.back().get();
      groups[group] = d;
    } else {
      d = groups[group];
    }
    // A fatal check, because after a failed block the table would be wrong for the rest of the
    // group.
    ASSERT_EQ(hpack_decode_block(*d, ByteSlice(ex.block)), EngineError::Ok);
    EXPECT_EQ(pairs(*d), ex.fields);
    EXPECT_EQ(table_entries(*d), ex.entries);
    EXPECT_EQ(d->table.size(), ex.table_size);
  }
}

// Encodes a string without Huffman coding: "ab" becomes 02 61 62. It is right only up to 126
// bytes, as a 7-bit length of 127 or more needs extra bytes; longer strings below write their
// length by hand.
std::string raw_string(const std::string& s) { return std::string(1, char(s.size())) + s; }

TEST(HpackDecoder, Indexes) {
  struct Case {
    const char* what;
    std::string block;
    EngineError want;
    FieldPairs fields;
  };
  // An indexed field is 0x80 plus the index, so 0xbd is 61, the last static entry, and 0xbe is 62,
  // the first dynamic one. In 0x0f 0x2f the 4-bit prefix is full, giving 15 + 47 = 62. In 0x14 the
  // low four bits give name index 4, which is :path. The huge index is 127 + 4294967295, more than
  // 32 bits hold.
  const Case cases[] = {
      {"index 0", "\x80", EngineError::CompressionError, {}},
      {"index 62 with an empty table", "\xbe", EngineError::CompressionError, {}},
      {"index 61", "\xbd", EngineError::Ok, {{"www-authenticate", ""}}},
      {"index 1", "\x81", EngineError::Ok, {{":authority", ""}}},
      {"literal with name index 0 needs a literal name", std::string("\x00", 1) + raw_string("x") + raw_string("y"),
       EngineError::Ok, {{"x", "y"}}},
      {"literal with name index 62 and an empty table", "\x0f\x2f\x01y", EngineError::CompressionError, {}},
      {"never-indexed literal", "\x14\x01/", EngineError::Ok, {{":path", "/"}}},
      {"huge index", "\xff\xff\xff\xff\xff\x0f", EngineError::CompressionError, {}},
      {"empty block", "", EngineError::Ok, {}},
  };
  for (const Case& c : cases) {
    HpackDecoder d;
    EXPECT_EQ(hpack_decode_block(d, ByteSlice(c.block)), c.want) << c.what;
    // After an error the decoded fields are not compared.
    if (ok(c.want)) { EXPECT_EQ(pairs(d), c.fields) << c.what; }
  }
}

TEST(HpackDecoder, DynamicIndexesNewestFirst) {
  HpackDecoder d;
  // Adding "a" and then "b" leaves b at 62 and a at 63. The last field takes its name from 63: the
  // 6-bit prefix is full and the next byte adds 0. That zero byte is why the literal needs an
  // explicit length.
  std::string block = "\x40" + raw_string("a") + raw_string("1") + "\x40" + raw_string("b") + raw_string("2") +
                      "\xbe\xbf" + std::string("\x7f\x00", 2) + raw_string("3");  // 62, 63, then name index 63 ("a")
  ASSERT_EQ(hpack_decode_block(d, ByteSlice(block)), EngineError::Ok);
  FieldPairs want = {{"a", "1"}, {"b", "2"}, {"b", "2"}, {"a", "1"}, {"a", "3"}};
  EXPECT_EQ(pairs(d), want);
  EXPECT_EQ(d.table.count(), 3u);
  // Three entries take up 62 to 64, so 65 is the first index with nothing behind it.
  EXPECT_EQ(hpack_decode_block(d, ByteSlice("\xc1", 1)), EngineError::CompressionError);  // 65: past the oldest
}

TEST(HpackDecoder, SizeUpdates) {
  std::string fill = "\x40" + raw_string("a") + raw_string("1");
  struct Case {
    const char* what;
    std::string block;
    EngineError want;
    // This value and the entry count are checked only when the block is accepted.
    uint64_t max_size;
    size_t entries;
  };
  // A size update has a 5-bit prefix, full at 31. So 3f e1 1f is 31 + 97 + 31 * 128 = 4096, and e2
  // in the middle makes it 4097, one above the ceiling. Likewise 3f 03 is 34 and 3f 02 is 33, on
  // either side of the 34-byte entry. An update is allowed only ahead of the first field of a
  // block.
  const Case cases[] = {
      {"to the ceiling", "\x3f\xe1\x1f", EngineError::Ok, 4096, 1},
      {"above the ceiling", "\x3f\xe2\x1f", EngineError::CompressionError, 0, 0},
      {"to 0 empties the table", "\x20", EngineError::Ok, 0, 0},
      {"two before the first field", std::string("\x20\x3f\xe1\x1f") + fill, EngineError::Ok, 4096, 1},
      {"after a field", "\x82\x20", EngineError::CompressionError, 0, 0},
      {"shrinking to the entry size keeps it", "\x3f\x03", EngineError::Ok, 34, 1},
      {"shrinking below it evicts it", "\x3f\x02", EngineError::Ok, 33, 0},
  };
  for (const Case& c : cases) {
    HpackDecoder d;
    ASSERT_EQ(hpack_decode_block(d, ByteSlice(fill)), EngineError::Ok);  // one 34-byte entry
    EXPECT_EQ(hpack_decode_block(d, ByteSlice(c.block)), c.want) << c.what;
    if (ok(c.want)) {
      EXPECT_EQ(d.table.max_size(), c.max_size) << c.what;
      EXPECT_EQ(d.table.count(), c.entries) << c.what;
    }
  }
}

TEST(HpackDecoder, OversizedEntryEmptiesTableButIsReturned) {
  HpackDecoder d(256);
  // Puts an entry in the table first, so that its removal by the oversized one can be seen.
  ASSERT_EQ(hpack_decode_block(d, ByteSlice("\x40" + raw_string("a") + raw_string("1"))), EngineError::Ok);
  ASSERT_EQ(d.table.count(), 1u);
  std::string big(230, 'v');  // 1 + 230 + 32 > 256
  // The length bytes 7f 67 stand for 127 + 103 = 230.
  std::string block = "\x40" + raw_string("b") + "\x7f\x67" + big;
  ASSERT_EQ(hpack_decode_block(d, ByteSlice(block)), EngineError::Ok);
  EXPECT_EQ(pairs(d), (FieldPairs{{"b", big}}));
  // An entry larger than the whole table is not an error: it clears the table and is not stored,
  // yet its field is still delivered.
  EXPECT_EQ(d.table.count(), 0u);
  EXPECT_EQ(d.table.size(), 0u);
}

TEST(HpackDecoder, IndexedNameSurvivesEvictionOfItsEntry) {
  // The new entry evicts the one its name came from; the name must still
  // be intact in both the field and the new entry.
  HpackDecoder d(64);
  // This entry takes 4 + 2 + 32 = 38 bytes. The second has the same size, and since 76 exceeds 64
  // the first has to go.
  ASSERT_EQ(hpack_decode_block(d, ByteSlice("\x40" + raw_string("name") + raw_string("v1"))), EngineError::Ok);
  ASSERT_EQ(hpack_decode_block(d, ByteSlice("\x7e" + raw_string("v2"))), EngineError::Ok);  // name index 62
  EXPECT_EQ(pairs(d), (FieldPairs{{"name", "v2"}}));
  ASSERT_EQ(d.table.count(), 1u);
  EXPECT_EQ(d.table.name(0).view(), "name");
  EXPECT_EQ(d.table.value(0).view(), "v2");
}

TEST(HpackDecoder, StringErrors) {
  struct Case {
    const char* what;
    std::string block;
  };
  // The byte 04 starts a literal whose name is static entry 4, so the value string follows
  // directly. The byte 81 announces one Huffman byte, and ff is then 8 bits of padding where at
  // most 7 are allowed. In the overflow row the continuation bytes alone make 2^64 - 1, and adding
  // the prefix of 127 no longer fits in 64 bits.
  const Case cases[] = {
      {"value length beyond the block", std::string("\x04\x05/a", 4)},
      {"name length beyond the block", std::string("\x00\x05" "ab", 4)},
      {"missing value", std::string("\x04", 1)},
      {"missing name", std::string("\x00", 1)},
      {"huffman value with 8 pad bits", std::string("\x04\x81\xff", 3)},
      {"huffman EOS", std::string("\x04\x84\xff\xff\xff\xff", 6)},
      {"string length overflowing", std::string("\x04\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12)},
  };
  for (const Case& c : cases) {
    HpackDecoder d;
    EXPECT_EQ(hpack_decode_block(d, ByteSlice(c.block)), EngineError::CompressionError) << c.what;
  }
}

TEST(HpackDecoder, ListSizeLimit) {
  // Fields of name + value + 32 bytes: a list of exactly 65536 passes, one
  // more byte fails.
  auto block_of = [](size_t total) {
    std::string b;
    size_t left = total;
    while (left > 0) {
      // 65536 splits into sixteen fields of 4000 and one of 1536. The last piece must be at least
      // 160, or value_len - 127 below would wrap around.
      size_t take = left > 4000 ? 4000 : left;  // value length + 1-byte name + 32
      size_t value_len = take - 33;
      // A literal that is not added to the table, so only the list size grows.
      b += std::string("\x00", 1) + raw_string("n");
      b.push_back('\x7f');
      // The prefix already holds 127 and the remainder follows in 7-bit groups, lowest first. For
      // a value of 3967 bytes the remainder is 3840, written as 80 1e.
      size_t rest = value_len - 127;
      while (rest >= 128) {
        b.push_back(char(0x80 | (rest & 0x7f)));
        rest >>= 7;
      }
      b.push_back(char(rest));
      b += std::string(value_len, 'x');
      left -= take;
    }
    return b;
  };
  HpackDecoder d;
  EXPECT_EQ(hpack_decode_block(d, ByteSlice(block_of(65536))), EngineError::Ok);
  EXPECT_EQ(hpack_decode_block(d, ByteSlice(block_of(65537))), EngineError::MessageTooLong);
  // Indexed references to one large entry hit the same limit.
  HpackDecoder e;
  std::string value(4000, 'v');
  // The entry takes 1 + 4000 + 32 = 4033 bytes and so fits in the default table of 4096.
  std::string add = "\x40" + raw_string("n") + "\x7f\xa1\x1e" + value;  // 4000 = 127 + 3873
  ASSERT_EQ(hpack_decode_block(e, ByteSlice(add)), EngineError::Ok);
  // The limit applies to the decoded size, not to the block: 17 one-byte references expand to
  // 68561 bytes and fail, while 16 make 64528 and pass. Running the shorter block second also
  // shows that the table is still usable after the failure.
  EXPECT_EQ(hpack_decode_block(e, ByteSlice(std::string(17, '\xbe'))), EngineError::MessageTooLong);
  EXPECT_EQ(hpack_decode_block(e, ByteSlice(std::string(16, '\xbe'))), EngineError::Ok);
}

TEST(HpackDecoder, ResultSlicesOutliveEvictionWithinTheBlock) {
  // An indexed field copied early in a block stays intact when a later
  // representation of the same block evicts its entry.
  HpackDecoder d(64);
  // This entry takes 1 + 3 + 32 = 36 bytes. The one added by the next block takes 53, and both
  // together exceed 64.
  ASSERT_EQ(hpack_decode_block(d, ByteSlice("\x40" + raw_string("k") + raw_string("old"))), EngineError::Ok);
  // The reference 0xbe comes first, so "k" is decoded while its entry still exists; the literal
  // after it then evicts that entry.
  std::string block = "\xbe\x40" + raw_string("z") + raw_string(std::string(20, 'n'));
  ASSERT_EQ(hpack_decode_block(d, ByteSlice(block)), EngineError::Ok);
  EXPECT_EQ(pairs(d), (FieldPairs{{"k", "old"}, {"z", std::string(20, 'n')}}));
  EXPECT_EQ(d.table.count(), 1u);
}

}  // namespace
}  // namespace vask
