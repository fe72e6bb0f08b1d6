/*
 * Checks the QPACK encoder as exact bytes in hex and as state left in the encoder between calls. A
 * field section can produce output on two streams: the section itself, and inserts on the encoder
 * stream that fill the dynamic table. Each section that uses the table is recorded in outstanding
 * until decoder-stream bytes acknowledge or cancel it, and that record together with
 * known_received_count decides what may be evicted. Many tests read the first two section bytes:
 * 0000 means a Required Insert Count of 0, so the section used static and literal lines only. The
 * last test joins the encoder to the real decoder.
 */
#include "http3/qpack_encoder.h"

#include <gtest/gtest.h>

#include <string>

#include "http3/h3_test_util.h"
#include "http3/qpack_decoder.h"

namespace vask::http3 {
namespace {

using test::fields_of;
using test::hex;
using test::list_of;
using test::Pairs;
using test::slice;
using test::to_hex;

// The argument order differs from the struct's: the section size limit comes second in
// QpackPeerLimits but last here, so that it can default to UINT64_MAX and stay out of the way of
// tests that are not about it.
QpackPeerLimits peer(uint64_t capacity, uint64_t blocked, uint64_t section = UINT64_MAX) {
  return QpackPeerLimits{capacity, section, blocked};
}

struct Encoded {
  EngineError error;
  std::string section;
  std::string encoder_stream;
};

// Runs one section through the encoder with fresh output buffers, so the hex strings show what
// this call alone wrote. The table and the outstanding list live in enc and carry over from call
// to call.
Encoded encode(QpackEncoder& enc, const QpackPeerLimits& limits, uint64_t stream_id, const Pairs& pairs) {
  std::vector<Field> f = fields_of(pairs);
  ByteBuffer section, encoder_stream;
  EngineError e = qpack_encode_field_section(enc, limits, stream_id, list_of(f), section, encoder_stream);
  return Encoded{e, to_hex(section.slice()), to_hex(encoder_stream.slice())};
}

TEST(QpackEncoder, StaticFieldLines) {
  struct Case {
    const char* name;
    const char* field_name;
    std::string value;
    const char* bytes;
  };
  // An exact match is 0xc0 plus a 6-bit index: GET is entry 17, giving d1, while entry 63 fills
  // the prefix and needs a further 00. A static name is 0x50 plus a 4-bit index, so content-type
  // at 44 becomes 5f and then 44 - 15 = 1d. A literal name is 0x20 plus a 3-bit length, which
  // seven bytes already fill: 27 00.
  const Case cases[] = {
      {"exact match", ":method", "GET", "d1"},
      {"exact match https", ":scheme", "https", "d7"},
      {"exact match above 63", ":status", "100", "ff00"},
      {"static name, own value", ":path", "/x", "51022f78"},
      {"static name index above 15", ":method", "PATCH", "5f00055041544348"},
      {"literal name", "x-a", "1", "23782d610131"},
      {"literal name of seven bytes or more", "x-trace", "", "2700782d747261636500"},
      {"first static entry of a repeated name", "content-type", "application/xml", "5f1d0f6170706c69636174696f6e2f786d6c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer out;
    Field f = Field::of(ByteSlice(c.field_name), ByteSlice(c.value));
    ASSERT_EQ(qpack_encode_static_field(out, f), EngineError::Ok);
    EXPECT_EQ(to_hex(out.slice()), c.bytes);
  }
}

TEST(QpackEncoder, EverySectionIsStaticBeforeThePeerSettings) {
  QpackEncoder enc;
  Pairs head = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}, {"x-a", "1"}};
  // The second pass must give the same bytes as the first, which shows that a static section
  // leaves nothing behind in the encoder that could change a later one.
  for (int i = 0; i < 2; ++i) {
    Encoded e = encode(enc, QpackPeerLimits{}, 0, head);
    ASSERT_EQ(e.error, EngineError::Ok);
    EXPECT_EQ(e.section, "0000d1d7c1500161" "23782d610131");
    EXPECT_EQ(e.encoder_stream, "");
  }
  EXPECT_TRUE(enc.outstanding.empty());
  EXPECT_FALSE(enc.capacity_announced);
}

// The capacity instruction is 0x20 with a 5-bit prefix: 4096 - 31 = 4065 is left over, written in
// 7-bit groups as e1 1f. It must come before the first insert, because the peer's table starts
// with capacity 0.
TEST(QpackEncoder, InsertsThenReferences) {
  QpackEncoder enc;
  const QpackPeerLimits limits = peer(4096, 100);
  Encoded first = encode(enc, limits, 0, {{":method", "GET"}, {"x-a", "1"}});
  ASSERT_EQ(first.error, EngineError::Ok);
  // Set Dynamic Table Capacity 4096, Insert with Literal Name x-a: 1.
  EXPECT_EQ(first.encoder_stream, "3fe11f" "43782d610131");
  // Required Insert Count 1 (encoded 2), Base 1, static GET, dynamic relative 0.
  EXPECT_EQ(first.section, "0200d180");

  // The entry is already in the table, so the encoder stream stays empty. The first section is
  // still unacknowledged, so this one may block too, and it is recorded as outstanding although it
  // inserted nothing.
  Encoded second = encode(enc, limits, 4, {{":method", "GET"}, {"x-a", "1"}});
  ASSERT_EQ(second.error, EngineError::Ok);
  EXPECT_EQ(second.encoder_stream, "");
  EXPECT_EQ(second.section, "0200d180");
  ASSERT_EQ(enc.outstanding.size(), 2u);
  EXPECT_EQ(enc.outstanding[1].stream_id, 4u);
  EXPECT_EQ(enc.outstanding[1].required_insert_count, 1u);

  // A static name is referenced by the insert; a pseudo-header never goes
  // into the table.
  Encoded third = encode(enc, limits, 8, {{":authority", "example.org"}, {"user-agent", "t"}});
  ASSERT_EQ(third.error, EngineError::Ok);
  // The 6-bit index prefix is full at 63, and 95 - 63 = 32 follows as 20. The value is length 1
  // and the letter t.
  EXPECT_EQ(third.encoder_stream, "ff20" "0174");  // Insert with static name reference 95
  // Required Insert Count 2 is encoded as 3 and the Base is also 2, so relative index 0 (80) is
  // the newest entry, absolute index 1. The authority is a literal of 11 bytes (0b) with static
  // name 0.
  EXPECT_EQ(third.section, "0300" "500b6578616d706c652e6f7267" "80");
}

// Each case must give byte for byte what the static encoder gives and must leave the table and the
// outstanding list as they were. The fallback covers the whole section: one field that cannot be
// inserted or referenced does not leave a half-dynamic section behind.
TEST(QpackEncoder, FallsBackToStatic) {
  struct Case {
    const char* name;
    QpackPeerLimits limits;
    size_t outstanding_before;  // sections left unacknowledged first
    Pairs fields;
  };
  // An entry costs its name, its value and 32 bytes. With the 3-byte name x-a, a value of 4061
  // bytes makes exactly 4096 and one of 4062 makes 4097. In the overflow case x-a alone would fill
  // the table, and x-b would add 3 + 1 + 32 = 36.
  const std::string fits(4096 - 32 - 3, 'v');      // x-a + value + 32 == 4096
  const std::string too_big(4097 - 32 - 3, 'v');   // one byte over
  const Case cases[] = {
      {"peer capacity 0", peer(0, 100), 0, {{"x-b", "2"}}},
      {"peer blocked streams 0", peer(4096, 0), 0, {{"x-b", "2"}}},
      {"sixteen sections outstanding", peer(4096, 100), 16, {{"x-b", "2"}}},
      {"as many outstanding as the peer may block", peer(4096, 3), 3, {{"x-b", "2"}}},
      {"entry above the usable capacity", peer(4096, 100), 0, {{"x-a", too_big}}},
      {"usable capacity is at most 4096", peer(1 << 20, 100), 0, {{"x-a", too_big}}},
      {"capacity below 32 holds nothing", peer(31, 100), 0, {{"", ""}}},
      {"only static matches", peer(4096, 100), 0, {{":method", "GET"}, {"content-length", "0"}}},
      {"planned inserts overflow together", peer(4096, 100), 0, {{"x-a", fits}, {"x-b", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QpackEncoder enc;
    // These records have no table entries behind them; they only raise the number of outstanding
    // sections. Their stream ids reach at most 60, so they stay apart from stream 100 used below.
    for (size_t i = 0; i < c.outstanding_before; ++i)
      ASSERT_EQ(enc.outstanding.push_back(OutstandingSection{4 * i, 1}), EngineError::Ok);
    std::vector<Field> f = fields_of(c.fields);
    ByteBuffer section, encoder_stream, expected;
    ASSERT_EQ(qpack_encode_field_section(enc, c.limits, 100, list_of(f), section, encoder_stream), EngineError::Ok);
    ASSERT_EQ(qpack_encode_static_section(expected, list_of(f)), EngineError::Ok);
    EXPECT_EQ(to_hex(section.slice()), to_hex(expected.slice()));
    // A fallback has to be decided before the table is touched. An entry added here while the
    // section went static would put the encoder's table out of step with the peer's.
    EXPECT_EQ(enc.table.count(), 0u);
    EXPECT_EQ(enc.outstanding.size(), c.outstanding_before);
  }

  // Fifteen unacknowledged sections still leave room for one more.
  for (size_t before : {size_t(15), size_t(16)}) {
    QpackEncoder enc;
    for (size_t i = 0; i < before; ++i) ASSERT_EQ(enc.outstanding.push_back({4 * i, 1}), EngineError::Ok);
    Encoded e = encode(enc, peer(4096, 100), 100, {{"x-b", "2"}});
    ASSERT_EQ(e.error, EngineError::Ok);
    // The comparison is true for a static section, so it must hold with 16 outstanding and fail
    // with 15, where the new section becomes the sixteenth.
    EXPECT_EQ(e.section.substr(0, 4) == "0000", before == 16) << before;
  }

  // An entry of exactly the usable capacity is inserted.
  QpackEncoder enc;
  Encoded e = encode(enc, peer(4096, 100), 0, {{"x-a", fits}});
  ASSERT_EQ(e.error, EngineError::Ok);
  EXPECT_EQ(enc.table.size(), 4096u);
}

// An entry may be evicted only once the peer has confirmed its insert, no outstanding section
// needs it and the section being encoded does not reference it. The steps below lift or add one of
// these holds at a time on the same encoder, so their order matters.
TEST(QpackEncoder, NothingIsEvictedWhileReferencedOrUnacknowledged) {
  QpackEncoder enc;
  const QpackPeerLimits limits = peer(100, 100);  // room for one entry of 34..66 bytes
  const std::string v40(40 - 32 - 3, 'a');         // x-a + 5 + 32 = 40
  ASSERT_EQ(encode(enc, limits, 0, {{"x-a", v40}}).error, EngineError::Ok);
  ASSERT_EQ(enc.table.count(), 1u);

  // Section 0 is outstanding: the old entry cannot go, so x-b goes static
  // even though it would fit after an eviction.
  const std::string v70(70 - 32 - 3, 'b');
  // The new entry is 3 + 35 + 32 = 70 bytes, and 40 + 70 = 110 is over the capacity of 100, so x-a
  // would have to leave first.
  Encoded blocked = encode(enc, limits, 4, {{"x-b", v70}});
  ASSERT_EQ(blocked.error, EngineError::Ok);
  EXPECT_EQ(blocked.section.substr(0, 4), "0000");
  EXPECT_EQ(enc.table.count(), 1u);

  // Acknowledged (Section Acknowledgment for stream 0): now it is evicted.
  QpackDecoderStreamResult r = qpack_apply_decoder_stream(enc, slice(hex("80")));
  ASSERT_EQ(r.error, EngineError::Ok);
  EXPECT_EQ(enc.known_received_count, 1u);
  Encoded after = encode(enc, limits, 8, {{"x-b", v70}});
  ASSERT_EQ(after.error, EngineError::Ok);
  EXPECT_NE(after.section.substr(0, 4), "0000");
  // There is still one entry, but it is a different one: absolute index 0 was evicted and x-b took
  // index 1. Absolute indexes are not reused.
  ASSERT_EQ(enc.table.count(), 1u);
  EXPECT_EQ(enc.table.oldest().absolute_index, 1u);

  // A cancelled section leaves nothing outstanding but acknowledges
  // nothing either: x-b's insert was never confirmed, so it stays.
  ASSERT_EQ(qpack_apply_decoder_stream(enc, slice(hex("48"))).error, EngineError::Ok);
  EXPECT_TRUE(enc.outstanding.empty());
  // known_received_count is still 1, which covers only absolute index 0. Evicting x-b at index 1
  // needs a count of at least 2, even though nothing is outstanding any more.
  Encoded unconfirmed = encode(enc, limits, 16, {{"x-d", v70}});
  ASSERT_EQ(unconfirmed.error, EngineError::Ok);
  EXPECT_EQ(unconfirmed.section.substr(0, 4), "0000");
  ASSERT_EQ(enc.table.count(), 1u);
  EXPECT_EQ(enc.table.oldest().absolute_index, 1u);

  // A section referencing x-b and inserting x-c that would need x-b's room
  // stays static: a referenced entry is never evicted.
  ASSERT_EQ(qpack_apply_decoder_stream(enc, slice(hex("01"))).error, EngineError::Ok);  // confirm x-b
  // The increment raised the count to 2 and nothing is outstanding, so the only hold on x-b is
  // this section's own reference. x-c needs 40 bytes beside its 70, again 110 against 100.
  Encoded mixed = encode(enc, limits, 12, {{"x-b", v70}, {"x-c", v40}});
  ASSERT_EQ(mixed.error, EngineError::Ok);
  EXPECT_EQ(mixed.section.substr(0, 4), "0000");
  EXPECT_EQ(enc.table.count(), 1u);
}

TEST(QpackEncoder, SectionSizeLimitAtNAndNPlusOne) {
  // name 1 + value 7 + 32 = 40 per field.
  Pairs two = {{"a", "1234567"}, {"b", "1234567"}};
  // The two fields add up to 80, so a limit of 80 passes and 79 fails: the limit itself is still
  // allowed.
  for (uint64_t limit : {uint64_t{80}, uint64_t{79}}) {
    QpackEncoder enc;
    Encoded e = encode(enc, peer(4096, 16, limit), 0, two);
    EXPECT_EQ(e.error, limit == 80 ? EngineError::Ok : EngineError::H3Error) << limit;
  }
  QpackEncoder enc;
  // With capacity 0 the section takes the static path, and the size limit has to be enforced there
  // as well.
  EXPECT_EQ(encode(enc, QpackPeerLimits{0, 79, 0}, 0, two).error, EngineError::H3Error);
}

TEST(QpackEncoder, DecoderStreamInstructions) {
  struct Case {
    const char* name;
    const char* bytes;
    EngineError error;
    // Counts the bytes of complete instructions that were applied. In the last case ff fills the
    // 7-bit stream id prefix and lacks its continuation, so only the 80 before it is consumed and
    // the caller has to offer the rest again.
    size_t consumed;
    // An acknowledgment raises the count to that section's Required Insert Count, and an increment
    // adds to it. For 84 01 the section of stream 4 gives 2 and the increment makes 3. The count
    // may not pass the 3 inserts made, so 04 is an error.
    uint64_t known_received;
    size_t outstanding;
  };
  // Start: 3 inserts, sections outstanding on streams 0 (RIC 1), 4 (RIC 2), 0 (RIC 3).
  const Case cases[] = {
      {"acknowledge the oldest section of stream 0", "80", EngineError::Ok, 1, 1, 2},
      {"acknowledge both sections of stream 0", "80 80", EngineError::Ok, 2, 3, 1},
      {"acknowledgment without a section", "88", EngineError::H3Error, 0, 0, 3},
      {"cancel stream 0 drops both", "40", EngineError::Ok, 1, 0, 1},
      {"cancel a stream without sections is ignored", "48", EngineError::Ok, 1, 0, 3},
      {"acknowledgment after a needless cancel", "48 80", EngineError::Ok, 2, 1, 2},
      {"increment by 2", "02", EngineError::Ok, 1, 2, 3},
      {"increment of 0", "00", EngineError::H3Error, 0, 0, 3},
      {"increment past the insert count", "04", EngineError::H3Error, 0, 0, 3},
      {"increment after an acknowledgment", "84 01", EngineError::Ok, 2, 3, 2},
      {"increment overflowing 64 bits", "3f ff ff ff ff ff ff ff ff ff 01", EngineError::H3Error, 0, 0, 3},
      {"incomplete instruction waits", "80 ff", EngineError::Ok, 1, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QpackEncoder enc;
    for (const char* v : {"1", "2", "3"}) ASSERT_EQ(enc.table.append(ByteSlice("x"), ByteSlice(v)), EngineError::Ok);
    // Stream 0 has two sections on purpose: an acknowledgment removes only its oldest, while a
    // cancellation removes them all.
    ASSERT_EQ(enc.outstanding.push_back({0, 1}), EngineError::Ok);
    ASSERT_EQ(enc.outstanding.push_back({4, 2}), EngineError::Ok);
    ASSERT_EQ(enc.outstanding.push_back({0, 3}), EngineError::Ok);
    QpackDecoderStreamResult r = qpack_apply_decoder_stream(enc, slice(hex(c.bytes)));
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_EQ(enc.known_received_count, c.known_received);
    EXPECT_EQ(enc.outstanding.size(), c.outstanding);
  }
}

// The decoder-stream bytes of RFC 9204 Appendix B applied to an encoder
// holding the same table and sections.
TEST(QpackEncoder, AppendixBDecoderStream) {
  QpackEncoder enc;
  // The table is filled directly here, without the encoder, so the capacity that eviction works
  // against has to be set by hand.
  enc.capacity = 220;
  enc.capacity_announced = true;
  ASSERT_EQ(enc.table.append(ByteSlice(":authority"), ByteSlice("www.example.com")), EngineError::Ok);
  ASSERT_EQ(enc.table.append(ByteSlice(":path"), ByteSlice("/sample/path")), EngineError::Ok);
  ASSERT_EQ(enc.outstanding.push_back({4, 2}), EngineError::Ok);
  ASSERT_EQ(qpack_apply_decoder_stream(enc, slice(hex("84"))).error, EngineError::Ok);  // B.2
  EXPECT_EQ(enc.known_received_count, 2u);
  EXPECT_TRUE(enc.outstanding.empty());

  ASSERT_EQ(enc.table.append(ByteSlice("custom-key"), ByteSlice("custom-value")), EngineError::Ok);
  ASSERT_EQ(qpack_apply_decoder_stream(enc, slice(hex("01"))).error, EngineError::Ok);  // B.3
  EXPECT_EQ(enc.known_received_count, 3u);

  ASSERT_EQ(enc.table.append(ByteSlice(":authority"), ByteSlice("www.example.com")), EngineError::Ok);
  // Required Insert Count 4 covers the duplicate just appended. Cancelling this section leaves
  // that entry unconfirmed at a count of 3.
  ASSERT_EQ(enc.outstanding.push_back({8, 4}), EngineError::Ok);
  ASSERT_EQ(qpack_apply_decoder_stream(enc, slice(hex("48"))).error, EngineError::Ok);  // B.4
  EXPECT_TRUE(enc.outstanding.empty());
  EXPECT_EQ(enc.known_received_count, 3u);  // a cancellation acknowledges nothing
  EXPECT_EQ(enc.table.size(), 217u);

  // B.5's insert needs the room of entry 0, which was acknowledged.
  qpack_evict_acknowledged(enc, 32 + 10 + 13);
  // The entries take 57 + 49 + 54 + 57 = 217 bytes of 220, and 55 more are asked for. Dropping
  // entry 0 leaves 160, and 160 + 55 = 215 fits, so eviction stops after one. The call only makes
  // room; it inserts nothing.
  EXPECT_EQ(enc.table.oldest().absolute_index, 1u);
  EXPECT_EQ(enc.table.size(), 217u - 57u);
}

// Our encoder's sections and encoder-stream bytes decoded by our decoder,
// with acknowledgments flowing back, over enough sections that the Required
// Insert Count wraps and old entries are evicted.
TEST(QpackRoundTrip, EncoderOutputDecodes) {
  for (uint64_t peer_capacity : {uint64_t{220}, uint64_t{4096}, uint64_t{65536}}) {
    SCOPED_TRACE(peer_capacity);
    QpackEncoder enc;
    QpackDecoder dec;
    // Both sides must use the same maximum, because the Required Insert Count is sent modulo twice
    // the number of entries it allows: 220 / 32 gives 6 entries, so the count wraps every 12
    // inserts.
    dec.max_capacity = peer_capacity;
    const QpackPeerLimits limits = peer(peer_capacity, 16);
    size_t dynamic_sections = 0;
    for (int i = 0; i < 600; ++i) {
      // Two sections insert a new entry, the third references the newest
      // one: a section that both references and inserts stays static once
      // the table is full, so these never mix.
      const int n = i % 3 == 2 ? i - 1 : i;
      // Of these fields only x-unique enters the table: the method and accept match static
      // entries, and the path is a pseudo-header. For i = 0, 1, 2 its value number is 0, 1, 1.
      Pairs fields = {{":method", "GET"},
                      {":path", "/item/" + std::to_string(i)},
                      {"x-unique", "value-" + std::to_string(n)},
                      {"accept", "*/*"}};
      std::vector<Field> f = fields_of(fields);
      ByteBuffer section, encoder_stream;
      const uint64_t stream_id = 4 * uint64_t(i);
      ASSERT_EQ(qpack_encode_field_section(enc, limits, stream_id, list_of(f), section, encoder_stream),
                EngineError::Ok);
      // The inserts have to reach the decoder before the section that refers to them, otherwise
      // the section would depend on entries the decoder does not have yet.
      QpackEncoderStreamResult applied = qpack_apply_encoder_stream(dec, encoder_stream.slice());
      ASSERT_EQ(applied.error, EngineError::Ok);
      ASSERT_EQ(applied.consumed, encoder_stream.size());
      FieldList out;
      ASSERT_EQ(qpack_decode_field_section(dec, section.slice(), &out), EngineError::Ok) << i;
      ASSERT_EQ(test::pairs_of(out), fields) << i;
      EXPECT_EQ(dec.table.insert_count(), enc.table.insert_count());
      ByteBuffer decoder_stream;
      // A section with a Required Insert Count of 0 is not acknowledged, since the encoder keeps
      // no record of it and would treat the acknowledgment as an error.
      if (dec.required_insert_count > 0) {
        ++dynamic_sections;
        ASSERT_EQ(qpack_section_ack(decoder_stream, stream_id), EngineError::Ok);
      }
      ASSERT_EQ(qpack_apply_decoder_stream(enc, decoder_stream.slice()).error, EngineError::Ok);
      EXPECT_LE(enc.table.size(), enc.capacity);
      EXPECT_LE(dec.table.size(), dec.capacity);
    }
    EXPECT_TRUE(enc.outstanding.empty());
    // No section fell back to static, even with the smallest table. Acknowledging in every round
    // makes this possible, since it frees old entries for eviction and keeps the outstanding count
    // low.
    EXPECT_EQ(dynamic_sections, 600u);
    EXPECT_EQ(enc.table.insert_count(), 400u);  // the encoded count wraps below 65536
  }
}

}  // namespace
}  // namespace vask::http3
