#include "http2/hpack_decoder.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "http2/rfc7541_text.h"

namespace vask {
namespace {

using FieldPairs = std::vector<std::pair<std::string, std::string>>;

FieldPairs pairs(const HpackDecoder& d) {
  FieldPairs out;
  for (const Field& f : hpack_decoded_fields(d))
    out.emplace_back(std::string(f.name_slice().view()), std::string(f.value_slice().view()));
  return out;
}

// One example of RFC 7541 Appendix C as the RFC prints it.
struct RfcExample {
  std::string id;  // "C.3.1"
  std::string block;
  FieldPairs fields;
  std::vector<std::pair<uint64_t, std::string>> entries;  // (size, name), newest first
  uint64_t table_size = 0;
};

std::vector<RfcExample> rfc_examples() {
  static const std::regex heading(R"(^(C\.[2-6]\.\d)\.\s)");
  static const std::regex hex_line(R"(^   ((?:[0-9a-f]{2,4} ?)+)\s*\|)");
  static const std::regex entry(R"(^\s+\[\s*\d+\] \(s =\s*(\d+)\) (:?[^:]+): )");
  static const std::regex size_line(R"(^\s+Table size:\s*(\d+))");
  std::vector<RfcExample> out;
  enum { None, Hex, List } mode = None;
  for (const std::string& l : test::rfc7541_lines()) {
    std::smatch m;
    if (std::regex_search(l, m, heading)) {
      out.push_back(RfcExample{m[1]});
      mode = None;
      continue;
    }
    if (l.rfind("Authors' Addresses", 0) == 0) break;
    if (!l.empty() && l[0] != ' ') mode = None;  // an unnumbered heading ends a list
    if (out.empty()) continue;
    RfcExample& ex = out.back();
    if (l.find("Hex dump of encoded data:") != std::string::npos) { mode = Hex; continue; }
    if (l.find("Decoded header list:") != std::string::npos) { mode = List; continue; }
    if (l.find("Decoding process:") != std::string::npos) { mode = None; continue; }
    if (mode == Hex && std::regex_search(l, m, hex_line)) {
      std::string hex = m[1];
      for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') { ++i; continue; }
        ex.block.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
      }
      continue;
    }
    if (std::regex_search(l, m, entry)) {
      ex.entries.emplace_back(std::stoull(m[1]), m[2]);
      continue;
    }
    if (std::regex_search(l, m, size_line)) {
      ex.table_size = std::stoull(m[1]);
      continue;
    }
    if (mode == List && l.size() > 3) {
      std::string t = l.substr(3);
      size_t colon = t.find(": ", 1);
      ex.fields.emplace_back(t.substr(0, colon), t.substr(colon + 2));
    }
  }
  return out;
}

std::vector<std::pair<uint64_t, std::string>> table_entries(const HpackDecoder& d) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (size_t i = 0; i < d.table.count(); ++i)
    out.emplace_back(d.table.name(i).len + d.table.value(i).len + 32, std::string(d.table.name(i).view()));
  return out;
}

TEST(HpackDecoder, RfcAppendixCExamples) {
  std::vector<RfcExample> examples = rfc_examples();
  ASSERT_EQ(examples.size(), 16u);  // C.2.1-4, then three each of C.3 to C.6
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
    if (group == "C.2" || !groups.count(group)) {
      bool small = group == "C.5" || group == "C.6";
      owned.push_back(std::make_unique<HpackDecoder>(small ? 256 : 4096));
      d = owned.back().get();
      groups[group] = d;
    } else {
      d = groups[group];
    }
    ASSERT_EQ(hpack_decode_block(*d, ByteSlice(ex.block)), EngineError::Ok);
    EXPECT_EQ(pairs(*d), ex.fields);
    EXPECT_EQ(table_entries(*d), ex.entries);
    EXPECT_EQ(d->table.size(), ex.table_size);
  }
}

std::string raw_string(const std::string& s) { return std::string(1, char(s.size())) + s; }

TEST(HpackDecoder, Indexes) {
  struct Case {
    const char* what;
    std::string block;
    EngineError want;
    FieldPairs fields;
  };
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
    if (ok(c.want)) EXPECT_EQ(pairs(d), c.fields) << c.what;
  }
}

TEST(HpackDecoder, DynamicIndexesNewestFirst) {
  HpackDecoder d;
  std::string block = "\x40" + raw_string("a") + raw_string("1") + "\x40" + raw_string("b") + raw_string("2") +
                      "\xbe\xbf" + std::string("\x7f\x00", 2) + raw_string("3");  // 62, 63, then name index 63 ("a")
  ASSERT_EQ(hpack_decode_block(d, ByteSlice(block)), EngineError::Ok);
  FieldPairs want = {{"a", "1"}, {"b", "2"}, {"b", "2"}, {"a", "1"}, {"a", "3"}};
  EXPECT_EQ(pairs(d), want);
  EXPECT_EQ(d.table.count(), 3u);
  EXPECT_EQ(hpack_decode_block(d, ByteSlice("\xc1", 1)), EngineError::CompressionError);  // 65: past the oldest
}

TEST(HpackDecoder, SizeUpdates) {
  std::string fill = "\x40" + raw_string("a") + raw_string("1");
  struct Case {
    const char* what;
    std::string block;
    EngineError want;
    uint64_t max_size;
    size_t entries;
  };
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
  ASSERT_EQ(hpack_decode_block(d, ByteSlice("\x40" + raw_string("a") + raw_string("1"))), EngineError::Ok);
  ASSERT_EQ(d.table.count(), 1u);
  std::string big(230, 'v');  // 1 + 230 + 32 > 256
  std::string block = "\x40" + raw_string("b") + "\x7f\x67" + big;
  ASSERT_EQ(hpack_decode_block(d, ByteSlice(block)), EngineError::Ok);
  EXPECT_EQ(pairs(d), (FieldPairs{{"b", big}}));
  EXPECT_EQ(d.table.count(), 0u);
  EXPECT_EQ(d.table.size(), 0u);
}

TEST(HpackDecoder, IndexedNameSurvivesEvictionOfItsEntry) {
  // The new entry evicts the one its name came from; the name must still
  // be intact in both the field and the new entry.
  HpackDecoder d(64);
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
      size_t take = left > 4000 ? 4000 : left;  // value length + 1-byte name + 32
      size_t value_len = take - 33;
      b += std::string("\x00", 1) + raw_string("n");
      b.push_back('\x7f');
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
  std::string add = "\x40" + raw_string("n") + "\x7f\xa1\x1e" + value;  // 4000 = 127 + 3873
  ASSERT_EQ(hpack_decode_block(e, ByteSlice(add)), EngineError::Ok);
  EXPECT_EQ(hpack_decode_block(e, ByteSlice(std::string(17, '\xbe'))), EngineError::MessageTooLong);
  EXPECT_EQ(hpack_decode_block(e, ByteSlice(std::string(16, '\xbe'))), EngineError::Ok);
}

TEST(HpackDecoder, ResultSlicesOutliveEvictionWithinTheBlock) {
  // An indexed field copied early in a block stays intact when a later
  // representation of the same block evicts its entry.
  HpackDecoder d(64);
  ASSERT_EQ(hpack_decode_block(d, ByteSlice("\x40" + raw_string("k") + raw_string("old"))), EngineError::Ok);
  std::string block = "\xbe\x40" + raw_string("z") + raw_string(std::string(20, 'n'));
  ASSERT_EQ(hpack_decode_block(d, ByteSlice(block)), EngineError::Ok);
  EXPECT_EQ(pairs(d), (FieldPairs{{"k", "old"}, {"z", std::string(20, 'n')}}));
  EXPECT_EQ(d.table.count(), 1u);
}

}  // namespace
}  // namespace vask
