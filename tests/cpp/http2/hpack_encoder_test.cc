/*
 * Pins the exact bytes hpack_encode_field writes and checks that HpackDecoder reads them back. The
 * encode helper gives each field a fresh ByteBuffer, so the byte cases are independent, while the
 * round trip appends several fields to one buffer and decodes them as a single block. Expected
 * bytes use the literal form that adds nothing to a dynamic table, with the name sent either as a
 * static index or as text. The static name lookup behind that choice is also tested directly.
 */
#include "http2/hpack_encoder.h"

#include <gtest/gtest.h>

#include <string>

#include "http2/hpack_decoder.h"
#include "http2/hpack_static_table.h"

namespace vask {
namespace {

std::string encode(const std::string& name, const std::string& value) {
  ByteBuffer out;
  // EXPECT rather than ASSERT, because a fatal assertion returns void and this helper returns a
  // string.
  EXPECT_EQ(hpack_encode_field(out, Field::of(ByteSlice(name), ByteSlice(value))), EngineError::Ok);
  return std::string(out.slice().view());
}

TEST(HpackEncoder, ExactBytes) {
  struct Case {
    const char* what;
    std::string name, value, bytes;
  };
  const std::string n127(127, 'n'), n200(200, 'n');
  // A name index sits in a 4-bit prefix, so 15 and up spill over: 61 is 15 + 46, written 0x0f
  // 0x2e. String lengths have a 7-bit prefix: 200 is 127 + 73, written 0x7f 0x49. Explicit lengths
  // keep embedded zero bytes, and split literals such as "\x01" "b" stop the hex escape from
  // swallowing the next character.
  const Case cases[] = {
      {"literal name", "x-a", "b", std::string("\x00\x03x-a\x01" "b", 7)},
      {"static name, value never reused", ":method", "GET", "\x02\x03GET"},
      {":path is index 4", ":path", "/", "\x04\x01/"},
      {":scheme is index 6", ":scheme", "https", "\x06\x05https"},
      {":status is index 8", ":status", "200", "\x08\x03" "200"},
      {"content-length is index 28", "content-length", "5", "\x0f\x0d\x01" "5"},
      {"index 14 fits the prefix", ":status", "", std::string("\x08\x00", 2)},
      {"index 15 needs a continuation", "accept-charset", "", std::string("\x0f\x00\x00", 3)},
      {"index 16", "accept-encoding", "", std::string("\x0f\x01\x00", 3)},
      {"index 61", "www-authenticate", "", std::string("\x0f\x2e\x00", 3)},
      {"upper case finds no static name", "Content-Length", "1", std::string("\x00\x0e", 2) + "Content-Length\x01" "1"},
      {"empty value", "x", "", std::string("\x00\x01x\x00", 4)},
      {"127-byte name", n127, "", std::string("\x00\x7f\x00", 3) + n127 + std::string("\x00", 1)},
      {"200-byte name", n200, "", std::string("\x00\x7f\x49", 3) + n200 + std::string("\x00", 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.name, c.value), c.bytes) << c.what;
}

TEST(HpackStaticTable, EveryNameFindsItsFirstEntryAndNearMissesNone) {
  for (size_t i = 1; i <= kHpackStaticCount; ++i) {
    const std::string name(kHpackStaticTable[i - 1].name);
    // Several names fill more than one entry, and the lookup must return the lowest 1-based index:
    // ":method" is at 2 and 3, and both give 2.
    size_t first = 1;
    while (kHpackStaticTable[first - 1].name != name) ++first;
    EXPECT_EQ(hpack_static_name_index(ByteSlice(name)), first) << name;
    // The same length with one byte changed at either end is no static name.
    for (size_t at : {size_t{0}, name.size() - 1}) {
      std::string miss = name;
      miss[at] = '~';
      EXPECT_EQ(hpack_static_name_index(ByteSlice(miss)), 0u) << miss;
    }
  }
  EXPECT_EQ(hpack_static_name_index(ByteSlice("")), 0u);
  // One byte longer than the longest static name, access-control-allow-origin with 27.
  EXPECT_EQ(hpack_static_name_index(ByteSlice(std::string(28, 'a'))), 0u);
}

TEST(HpackEncoder, StatusIndex14) {
  // ":status" 500 is static entry 14, but only names are reused: the name
  // index is the first ":status" entry, 8.
  EXPECT_EQ(encode(":status", "500"), "\x08\x03" "500");
}

TEST(HpackEncoder, OwnDecoderReadsWhatItWrites) {
  // The 5000-byte cookie needs a multi-byte length and would not fit a 4096-byte dynamic table.
  const std::pair<std::string, std::string> fields[] = {
      {":method", "POST"}, {":authority", "example.com"}, {"cookie", std::string(5000, 'c')},
      {"x-custom", ""},    {"accept", "*/*"},             {"www-authenticate", "Basic"},
  };
  ByteBuffer block;
  for (auto& f : fields)
    ASSERT_EQ(hpack_encode_field(block, Field::of(ByteSlice(f.first), ByteSlice(f.second))), EngineError::Ok);
  HpackDecoder d;
  ASSERT_EQ(hpack_decode_block(d, block.slice()), EngineError::Ok);
  FieldList got = hpack_decoded_fields(d);
  // Fatal on mismatch, since the loop below indexes fields by got.count.
  ASSERT_EQ(got.count, std::size(fields));
  for (size_t i = 0; i < got.count; ++i) {
    EXPECT_EQ(got[i].name_slice().view(), fields[i].first);
    EXPECT_EQ(got[i].value_slice().view(), fields[i].second);
  }
  EXPECT_EQ(d.table.count(), 0u);  // nothing was indexed
}

}  // namespace
}  // namespace vask
