/*
 * Drives the QPACK decoder with instruction bytes, mostly written as hex, and checks the decoded
 * fields, error codes, progress counts and dynamic table that result. Encoder-stream bytes change
 * the table, while field sections read it, so inserts must be applied before a section that refers
 * to them. The decoder object carries its capacity, table and last Required Insert Count from call
 * to call, which makes the steps inside a test depend on their order. Table-driven tests start a
 * fresh decoder for each row. The size-limit test builds its sections with the static encoder
 * instead of hex.
 */
#include "http3/qpack_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "http3/h3_test_util.h"
#include "http3/qpack_encoder.h"

namespace vask::http3 {
namespace {

using test::hex;
using test::Pairs;
using test::slice;
using test::to_hex;

using Entries = std::vector<std::tuple<uint64_t, std::string, std::string>>;  // (absolute, name, value)

// Copies names and values into strings, so a snapshot stays valid after later inserts or
// evictions. Position 0 is the oldest surviving entry; its absolute index is 0 only until the
// first eviction.
Entries entries_of(const QpackTable& t) {
  Entries out;
  for (size_t i = 0; i < t.count(); ++i) {
    const QpackEntry& e = t.at(i);
    out.emplace_back(e.absolute_index, std::string(e.name().view()), std::string(e.value().view()));
  }
  return out;
}

Pairs decode(QpackDecoder& d, const std::string& section_hex, EngineError expect = EngineError::Ok) {
  std::vector<uint8_t> b = hex(section_hex);
  FieldList fields;
  EngineError e = qpack_decode_field_section(d, slice(b), &fields);
  EXPECT_EQ(e, expect) << section_hex;
  // The pairs are copied out while `b` is still alive, so the result depends on neither the input
  // bytes nor the decoder. After an error `fields` is not read and the list is empty.
  return ok(e) ? test::pairs_of(fields) : Pairs{};
}

// The byte buffer is gone on return, so an unconsumed tail is lost here. A test that continues a
// cut instruction has to keep the bytes itself and call qpack_apply_encoder_stream directly.
QpackEncoderStreamResult feed(QpackDecoder& d, const std::string& encoder_hex) {
  std::vector<uint8_t> b = hex(encoder_hex);
  return qpack_apply_encoder_stream(d, slice(b));
}

// RFC 9204 Appendix B, seen from the decoder: the encoder-stream bytes and
// field sections of each step, the decoder-stream bytes this decoder answers
// with, and the table after each step.
TEST(QpackDecoderRfcExamples, AppendixB) {
  // One decoder runs through B.1 to B.5; each step relies on the table left by the one before.
  QpackDecoder d;

  // B.1: literal field line with a static name reference.
  EXPECT_EQ(decode(d, "0000 510b 2f69 6e64 6578 2e68 746d 6c"), (Pairs{{":path", "/index.html"}}));
  EXPECT_EQ(d.required_insert_count, 0u);

  // B.2: capacity 220, two inserts with static name references, then a
  // section of two post-base references on stream 4.
  const std::string b2 = "3fbd01 c00f 7777 772e 6578 616d 706c 652e 636f 6d c10c 2f73 616d 706c 652f 7061 7468";
  QpackEncoderStreamResult r = feed(d, b2);
  EXPECT_EQ(r.error, EngineError::Ok);
  EXPECT_EQ(r.consumed, hex(b2).size());
  EXPECT_EQ(r.inserted, 2u);
  EXPECT_EQ(d.capacity, 220u);
  EXPECT_EQ(entries_of(d.table), (Entries{{0, ":authority", "www.example.com"}, {1, ":path", "/sample/path"}}));
  // An entry costs name + value + 32 bytes: 10 + 15 + 32 = 57 for :authority and 5 + 12 + 32 = 49
  // for :path, 106 together.
  EXPECT_EQ(d.table.size(), 106u);
  // Encoded count 03 means Required Insert Count 2. 81 has the sign bit set with Delta Base 1, so
  // Base = 2 - 1 - 1 = 0, and post-base indexes 0 and 1 reach absolute entries 0 and 1.
  EXPECT_EQ(decode(d, "0381 10 11"), (Pairs{{":authority", "www.example.com"}, {":path", "/sample/path"}}));
  EXPECT_EQ(d.required_insert_count, 2u);
  ByteBuffer decoder_stream;
  // The acknowledgment is the 0x80 pattern with the stream ID in the low seven bits: 0x80 | 4 =
  // 0x84.
  ASSERT_EQ(qpack_section_ack(decoder_stream, 4), EngineError::Ok);
  EXPECT_EQ(to_hex(decoder_stream.slice()), "84");

  // B.3: speculative insert with a literal name, answered by an increment.
  const std::string b3 = "4a63 7573 746f 6d2d 6b65 790c 6375 7374 6f6d 2d76 616c 7565";
  r = feed(d, b3);
  EXPECT_EQ(r.error, EngineError::Ok);
  EXPECT_EQ(r.inserted, 1u);
  EXPECT_EQ(d.table.size(), 160u);
  decoder_stream.clear();
  ASSERT_EQ(qpack_insert_count_increment(decoder_stream, r.inserted), EngineError::Ok);
  EXPECT_EQ(to_hex(decoder_stream.slice()), "01");

  // B.4: duplicate of entry 0, a section on stream 8, then its cancellation.
  r = feed(d, "02");
  // Relative index 2 counts back from the newest entry: with three inserts it is absolute 3 - 1 -
  // 2 = 0. The copy gets its own absolute index, 3, and its own 57 bytes, giving 160 + 57 = 217 of
  // 220.
  EXPECT_EQ(r.error, EngineError::Ok);
  EXPECT_EQ(r.inserted, 1u);
  EXPECT_EQ(entries_of(d.table), (Entries{{0, ":authority", "www.example.com"},
                                          {1, ":path", "/sample/path"},
                                          {2, "custom-key", "custom-value"},
                                          {3, ":authority", "www.example.com"}}));
  EXPECT_EQ(d.table.size(), 217u);
  // Base is 4, so 80 is absolute entry 3 and 81 is entry 2, while c1 is static entry 1 and leaves
  // the dynamic table alone.
  EXPECT_EQ(decode(d, "0500 80 c1 81"),
            (Pairs{{":authority", "www.example.com"}, {":path", "/"}, {"custom-key", "custom-value"}}));
  EXPECT_EQ(d.required_insert_count, 4u);
  decoder_stream.clear();
  ASSERT_EQ(qpack_cancel_stream(decoder_stream, 8), EngineError::Ok);
  EXPECT_EQ(to_hex(decoder_stream.slice()), "48");

  // B.5: insert with a dynamic name reference evicts the oldest entry.
  r = feed(d, "810d 6375 7374 6f6d 2d76 616c 7565 32");
  EXPECT_EQ(r.error, EngineError::Ok);
  EXPECT_EQ(r.inserted, 1u);
  EXPECT_EQ(entries_of(d.table), (Entries{{1, ":path", "/sample/path"},
                                          {2, "custom-key", "custom-value"},
                                          {3, ":authority", "www.example.com"},
                                          {4, "custom-key", "custom-value2"}}));
  // The new entry needs 10 + 13 + 32 = 55 bytes, and 217 + 55 exceeds 220. Dropping the 57-byte
  // oldest entry is enough: 160 + 55 = 215.
  EXPECT_EQ(d.table.size(), 215u);
  EXPECT_EQ(d.table.insert_count(), 5u);
  // The evicted entry can no longer be referenced (RIC 5, Base 5, relative 4).
  decode(d, "0600 84", EngineError::BadIndex);
}

TEST(QpackDecoderRfcExamples, EncoderStreamSplitAtEveryByteAppliesOnce) {
  const std::vector<uint8_t> stream = hex(
      "3fbd01 c00f 7777 772e 6578 616d 706c 652e 636f 6d c10c 2f73 616d 706c 652f 7061 7468"
      "4a63 7573 746f 6d2d 6b65 790c 6375 7374 6f6d 2d76 616c 7565 02 810d 6375 7374 6f6d 2d76 616c 7565 32");
  // Both ends are included, so an empty first part and an empty second part are covered too.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    QpackDecoder d;
    std::vector<uint8_t> first(stream.begin(), stream.begin() + cut);
    QpackEncoderStreamResult a = qpack_apply_encoder_stream(d, slice(first));
    ASSERT_EQ(a.error, EngineError::Ok);
    // Consumption stops at the end of the last whole instruction, so it can fall short of the cut.
    // The caller must resend from there, not from the cut.
    ASSERT_LE(a.consumed, cut);
    // What was not consumed is handed over again with the rest.
    std::vector<uint8_t> rest(stream.begin() + a.consumed, stream.end());
    QpackEncoderStreamResult b = qpack_apply_encoder_stream(d, slice(rest));
    ASSERT_EQ(b.error, EngineError::Ok);
    EXPECT_EQ(b.consumed, rest.size());
    // Two inserts from B.2 and one each from B.3, B.4 and B.5. A larger sum would mean that a
    // partly received instruction had been applied and then repeated.
    EXPECT_EQ(a.inserted + b.inserted, 5u);
    EXPECT_EQ(d.table.insert_count(), 5u);
    EXPECT_EQ(d.table.size(), 215u);
  }
}

TEST(QpackDecoder, StaticOnlySection) {
  QpackDecoder d;
  EXPECT_EQ(decode(d, "00 00 d1"), (Pairs{{":method", "GET"}}));
  EXPECT_EQ(d.required_insert_count, 0u);
  // Huffman-coded value (www.example.com) on a static name, and a literal
  // name with a Huffman-coded name ("custom-key") and a raw value.
  EXPECT_EQ(decode(d, "00 00 50 8c f1e3 c2e5 f23a 6ba0 ab90 f4ff 2f01 25a8 49e9 5ba9 7d7f 01 76"),
            (Pairs{{":authority", "www.example.com"}, {"custom-key", "v"}}));
  // Two zero prefix bytes without field lines form a valid, empty section; this differs from zero
  // bytes of input, which is an error.
  EXPECT_EQ(decode(d, "00 00"), Pairs{});
}

TEST(QpackDecoder, BlockedUntilTheInsertArrives) {
  QpackDecoder d;
  ASSERT_EQ(feed(d, "3f e1 1f 4178 0131 4178 0132").error, EngineError::Ok);  // capacity 4096, x=1, x=2
  // Required Insert Count 3 (encoded 4), Base 3: the newest entry.
  std::vector<uint8_t> section = hex("04 00 80");
  FieldList fields;
  // The section needs three inserts and only two have arrived. Blocked is not a format error: the
  // same bytes are decoded again from the start once the table has caught up.
  EXPECT_EQ(qpack_decode_field_section(d, slice(section), &fields), EngineError::Blocked);
  // The count is set even when the result is Blocked, which tells the caller how many inserts to
  // wait for.
  EXPECT_EQ(d.required_insert_count, 3u);
  ASSERT_EQ(feed(d, "4178 0133").inserted, 1u);
  ASSERT_EQ(qpack_decode_field_section(d, slice(section), &fields), EngineError::Ok);
  EXPECT_EQ(test::pairs_of(fields), (Pairs{{"x", "3"}}));
  EXPECT_EQ(d.required_insert_count, 3u);
}

TEST(QpackDecoder, MalformedSections) {
  struct Case {
    const char* name;
    const char* encoder_stream;  // applied first to a fresh decoder
    const char* section;
    EngineError error;
  };
  // Input that ends inside the two-part prefix gives DecompressionFailed, but input that ends
  // inside a field line gives NeedData. Static index ff24 is 63 + 36 = 99, one past the last
  // entry. For "02 81" the Required Insert Count is 1 and Base would be 1 - 1 - 1 = -1. In "02 80
  // 11" the post-base reference names absolute entry 1, which is in the table, yet it is refused
  // because the section declared a count of only 1.
  const Case cases[] = {
      {"empty section", "", "", EngineError::DecompressionFailed},
      {"prefix without Delta Base", "", "00", EngineError::DecompressionFailed},
      {"Required Insert Count cut off", "", "ff", EngineError::DecompressionFailed},
      {"static index 99", "", "0000 ff24", EngineError::BadIndex},
      {"static index 98 is the last", "", "0000 ff23", EngineError::Ok},
      {"dynamic reference with an empty table", "", "0000 80", EngineError::BadIndex},
      {"encoded insert count above FullRange", "", "ff82 01 00", EngineError::DecompressionFailed},
      {"encoded insert count at FullRange is read", "3fe11f 4178 0131", "ff81 01 00",
       EngineError::DecompressionFailed},
      {"negative base below zero", "3fe11f 4178 0131", "02 81", EngineError::DecompressionFailed},
      {"negative base of zero with a post-base reference", "3fe11f 4178 0131", "02 80 10", EngineError::Ok},
      {"relative index at Base", "3fe11f 4178 0131", "02 00 81", EngineError::BadIndex},
      {"post-base index at the Required Insert Count", "3fe11f 4178 0131 4178 0132", "02 80 11",
       EngineError::BadIndex},
      {"string longer than the section", "", "0000 5f00 05 6162", EngineError::NeedData},
      {"field line cut inside its index", "", "0000 ff", EngineError::NeedData},
      {"value missing after a name reference", "", "0000 51", EngineError::NeedData},
      {"Huffman string holding EOS", "", "0000 51 84 ffff ffff", EngineError::DecompressionFailed},
      {"Huffman padding not all ones", "", "0000 51 81 00", EngineError::DecompressionFailed},
      {"literal name with Huffman flag", "", "0000 2f01 25a8 49e9 5ba9 7d7f 00", EngineError::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QpackDecoder d;
    if (*c.encoder_stream) { ASSERT_EQ(feed(d, c.encoder_stream).error, EngineError::Ok); }
    uint64_t inserted_before = d.table.insert_count();
    decode(d, c.section, c.error);
    // Decoding a section must not insert anything, whether it succeeds or fails.
    EXPECT_EQ(d.table.insert_count(), inserted_before);
  }
}

// A section of one literal field whose name + value + 32 is `size`.
std::vector<uint8_t> section_of_size(size_t size, std::string* value) {
  *value = std::string(size - 1 - 32, 'v');
  // The name takes 1 byte and the overhead 32, so size 65536 gives a 65503-byte value. `size` must
  // be at least 33 or the subtraction wraps around.
  Field f = Field::of(ByteSlice("a"), ByteSlice(*value));
  ByteBuffer out;
  // EXPECT is needed here because the ASSERT macros return without a value and work only in void
  // functions.
  EXPECT_EQ(qpack_encode_static_section(out, FieldList{&f, 1}), EngineError::Ok);
  return std::vector<uint8_t>(out.data(), out.data() + out.size());
}

TEST(QpackDecoder, SectionLimitAtNAndNPlusOne) {
  QpackDecoder d;
  std::string value;
  std::vector<uint8_t> at_limit = section_of_size(65536, &value);
  FieldList fields;
  ASSERT_EQ(qpack_decode_field_section(d, slice(at_limit), &fields), EngineError::Ok);
  ASSERT_EQ(fields.count, 1u);
  EXPECT_EQ(fields[0].value_len, value.size());
  std::vector<uint8_t> over = section_of_size(65537, &value);
  EXPECT_EQ(qpack_decode_field_section(d, slice(over), &fields), EngineError::DecompressionFailed);

  // The limit counts the whole section, not one field: two fields of 32768
  // are at the limit, with one byte more they are over.
  for (size_t extra : {0, 1}) {
    // Each field counts 32735 + 1 + 32 = 32768, so the pair totals 65536, or 65537 with the extra
    // byte. The first pass also shows that the decoder still works after the refusal above.
    std::string v1(32768 - 33, 'x'), v2(32768 - 33 + extra, 'y');
    Field two[2] = {Field::of(ByteSlice("b"), ByteSlice(v1)), Field::of(ByteSlice("c"), ByteSlice(v2))};
    ByteBuffer out;
    ASSERT_EQ(qpack_encode_static_section(out, FieldList{two, 2}), EngineError::Ok);
    EXPECT_EQ(qpack_decode_field_section(d, out.slice(), &fields),
              extra ? EngineError::DecompressionFailed : EngineError::Ok);
  }
}

TEST(QpackDecoder, EncoderStreamFailures) {
  struct Case {
    const char* name;
    const char* bytes;
    EngineError error;
    size_t consumed;
    uint64_t inserted;
  };
  // On failure `consumed` and `inserted` still cover the whole instructions before the bad one:
  // the missing duplicate reports 3 + 4 = 7 bytes and one insert. Capacity 3f01 is 31 + 1 = 32,
  // too small for the 34-byte entry x=1, which 3f03 fits exactly. With 3f21 the capacity is 64, so
  // name length 31 + 34 = 65 is refused before its bytes arrive, whereas a 10-byte value needs 1 +
  // 10 + 32 = 43 and just waits.
  const Case cases[] = {
      {"capacity 4096 is accepted", "3fe11f", EngineError::Ok, 3, 0},
      {"capacity 4097 is refused", "3fe21f", EngineError::H3Error, 0, 0},
      {"insert before any capacity", "4178 0131", EngineError::H3Error, 0, 0},
      {"insert larger than the capacity", "3f01 4178 0131", EngineError::H3Error, 2, 0},
      {"entry of exactly the capacity", "3f03 4178 0131", EngineError::Ok, 6, 1},
      {"static name index 99", "3fe11f ff24 0131", EngineError::H3Error, 3, 0},
      {"dynamic name reference into an empty table", "3fe11f 80 0131", EngineError::H3Error, 3, 0},
      {"duplicate of a missing entry", "3fe11f 4178 0131 01", EngineError::H3Error, 7, 1},
      {"duplicate of the newest entry", "3fe11f 4178 0131 00", EngineError::Ok, 8, 2},
      {"bad Huffman name", "3fe11f 61 00 0131", EngineError::H3Error, 3, 0},
      {"incomplete instruction waits", "3fe11f 4178 01", EngineError::Ok, 3, 0},
      {"cut inside the capacity integer", "3fe1", EngineError::Ok, 0, 0},
      // A literal that cannot fit the table is refused once its length is
      // read, not buffered until the stream window runs out.
      {"literal name longer than the capacity", "3f21 5f22 6161", EngineError::H3Error, 2, 0},
      {"literal value longer than the capacity", "3f21 4178 7f42 61", EngineError::H3Error, 2, 0},
      {"Huffman value that decodes past the capacity", "3f21 4178 ff8102 00", EngineError::H3Error, 2, 0},
      {"literal within the capacity waits for its bytes", "3f21 4178 0a61", EngineError::Ok, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QpackDecoder d;
    QpackEncoderStreamResult r = feed(d, c.bytes);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_EQ(r.inserted, c.inserted);
  }
}

TEST(QpackDecoder, LoweringTheCapacityEvicts) {
  QpackDecoder d;
  ASSERT_EQ(feed(d, "3fe11f 4161 0131 4162 0132 4163 0133").inserted, 3u);  // a=1 b=2 c=3, 34 bytes each
  // The three entries use 102 bytes and two use 68, so only the oldest goes; the others keep
  // absolute indexes 1 and 2.
  ASSERT_EQ(feed(d, "3f2f").error, EngineError::Ok);  // capacity 78: room for two
  EXPECT_EQ(entries_of(d.table), (Entries{{1, "b", "2"}, {2, "c", "3"}}));
  // 20 sets the capacity to 0, which empties the table.
  ASSERT_EQ(feed(d, "20").error, EngineError::Ok);
  EXPECT_EQ(d.table.count(), 0u);
  // Eviction does not lower the insert count, so absolute indexes are not reused.
  EXPECT_EQ(d.table.insert_count(), 3u);
}

}  // namespace
}  // namespace vask::http3
