/*
 * Checks the HTTP/3 framing layer: reading and writing frames, the integers inside them, the
 * SETTINGS and identifier payloads, and the roles of stream ids. Input passes through two stages
 * with different answers to short data. The frame parser returns NeedData until the header and the
 * whole payload are there, and the payload parsers then work on a complete frame, so a cut inside
 * a payload is an error or an Incomplete result, not a reason to wait. Several tests write a frame
 * and read it back, which ties both directions together.
 */
#include "http3/h3_frame.h"

#include <gtest/gtest.h>

#include "http3/h3_test_util.h"
#include "quic/varint.h"

namespace vask::http3 {
namespace {

using test::hex;
using test::slice;
using test::to_hex;

// One input and its expected frame. The type, payload and total are compared only when error is
// Ok, so rows that wait carry zeros and an empty string.
struct HeaderCase {
  const char* name;
  const char* bytes;
  EngineError error;
  uint64_t type;
  const char* payload;
  // Bytes used by the type, the length and the payload together, which is how far a reader must
  // move to reach the next frame. For 80 00 01 3a 01 ff it is 4 + 1 + 1 = 6.
  size_t total;
};

// A length larger than the data means wait, even at the largest value, 2^62 - 1, with one byte
// behind it. Unknown types parse like known ones, so a caller can skip them whole, and integers
// longer than necessary are accepted.
TEST(H3FrameHeader, ParsesOnlyWholeFrames) {
  const HeaderCase cases[] = {
      {"DATA abc complete", "00 03 61 62 63", EngineError::Ok, 0x00, "616263", 5},
      {"DATA abc one byte short", "00 03 61 62", EngineError::NeedData, 0, "", 0},
      {"length 5 with three payload bytes", "00 05 61 62 63", EngineError::NeedData, 0, "", 0},
      {"empty input", "", EngineError::NeedData, 0, "", 0},
      {"type only", "01", EngineError::NeedData, 0, "", 0},
      {"two-byte type cut off", "40", EngineError::NeedData, 0, "", 0},
      {"eight-byte length cut off", "00 c0 00 00", EngineError::NeedData, 0, "", 0},
      {"length beyond any buffer", "00 ff ff ff ff ff ff ff ff 00", EngineError::NeedData, 0, "", 0},
      {"empty DATA", "00 00", EngineError::Ok, 0x00, "", 2},
      {"bytes after the frame are not part of it", "01 01 aa 00 00", EngineError::Ok, 0x01, "aa", 3},
      {"unknown type 0x21 skipped whole", "21 03 01 02 03", EngineError::Ok, 0x21, "010203", 5},
      {"reserved grease type in four bytes", "80 00 01 3a 01 ff", EngineError::Ok, 0x13a, "ff", 6},
      {"non-shortest length is accepted", "00 40 01 7a", EngineError::Ok, 0x00, "7a", 4},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = hex(c.bytes);
    H3Frame f{};
    EngineError e = parse_h3_frame_header(slice(b), &f);
    ASSERT_EQ(e, c.error);
    if (!ok(e)) continue;
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(to_hex(f.payload), c.payload);
    EXPECT_EQ(f.total_size, c.total);
  }
}

// Every frame the engine reads, cut at every byte: the header parser waits,
// and the payload codecs refuse the partial payload without reading past it.
TEST(H3FrameHeader, EveryFrameTruncatedAtEveryByteWaits) {
  ByteBuffer frames[9];
  // Four pairs of 3, 2, 5 and 2 bytes. Their ends at 3, 5 and 10 are the boundaries listed in the
  // loop below, so changing this payload means changing that list too.
  std::vector<uint8_t> settings_payload = hex("01 50 00 07 10 06 80 01 00 00 21 00");
  ASSERT_TRUE(ok(append_h3_frame(frames[0], h3_frame::kData, ByteSlice("hello"))));
  // The length is given explicitly because the payload begins with NUL bytes, which would end a C
  // string.
  ASSERT_TRUE(ok(append_h3_frame(frames[1], h3_frame::kHeaders, ByteSlice("\x00\x00\xd1", 3))));
  ASSERT_TRUE(ok(append_h3_frame(frames[2], h3_frame::kSettings, slice(settings_payload))));
  // One million needs a four-byte integer, so the payload can be cut inside the number as well as
  // before it.
  ASSERT_TRUE(ok(append_h3_goaway(frames[3], 1000000)));
  std::vector<uint8_t> id = hex("80 01 00 00");
  ASSERT_TRUE(ok(append_h3_frame(frames[4], h3_frame::kCancelPush, slice(id))));
  ASSERT_TRUE(ok(append_h3_frame(frames[5], h3_frame::kMaxPushId, slice(id))));
  ASSERT_TRUE(ok(append_h3_frame(frames[6], 0x21, ByteSlice("xyz"))));
  ASSERT_TRUE(ok(append_h3_frame(frames[7], 0x1f * 1000 + 0x21, ByteSlice("grease"))));
  ASSERT_TRUE(ok(append_h3_frame(frames[8], h3_frame::kPushPromise, slice(id))));

  for (const ByteBuffer& frame : frames) {
    ByteSlice whole = frame.slice();
    SCOPED_TRACE(to_hex(whole));
    H3Frame f{};
    ASSERT_EQ(parse_h3_frame_header(whole, &f), EngineError::Ok);
    ASSERT_EQ(f.total_size, whole.len);
    // Stops before the full length, which has just been shown to parse. The cut at 0 covers empty
    // input.
    for (size_t n = 0; n < whole.len; ++n) {
      // A copy of exactly n bytes, so a read past the end is caught.
      std::vector<uint8_t> cut(whole.ptr, whole.ptr + n);
      H3Frame g{};
      EXPECT_EQ(parse_h3_frame_header(slice(cut), &g), EngineError::NeedData) << "at " << n;
    }
    // Only SETTINGS and the three frames that hold a single id have a payload parser to try here;
    // the other types are tested through the header cuts alone.
    for (size_t n = 0; n < f.payload.len; ++n) {
      std::vector<uint8_t> part(f.payload.ptr, f.payload.ptr + n);
      if (f.type == h3_frame::kSettings) {
        H3Settings s;
        // Only a cut between two pairs leaves a valid (shorter) SETTINGS.
        bool at_pair_boundary = n == 0 || n == 3 || n == 5 || n == 10;
        EXPECT_EQ(parse_h3_settings(slice(part), &s), at_pair_boundary ? EngineError::Ok : EngineError::H3Error)
            << "at " << n;
      } else if (f.type == h3_frame::kGoaway || f.type == h3_frame::kCancelPush || f.type == h3_frame::kMaxPushId) {
        uint64_t v;
        EXPECT_EQ(parse_h3_id_payload(slice(part), &v), H3IdPayload::Incomplete) << "at " << n;
      }
    }
  }
}

// The top two bits of the first byte give the size, 1, 2, 4 or 8 bytes, and the remaining bits
// hold the value. Both 25 and 40 25 therefore read as 37, with lengths 1 and 2.
TEST(H3Varint, ReadsAnyLength) {
  struct Case {
    const char* bytes;
    EngineError error;
    uint64_t value;
    size_t length;
  };
  const Case cases[] = {
      {"25", EngineError::Ok, 37, 1},
      {"40 25", EngineError::Ok, 37, 2},
      {"7b bd", EngineError::Ok, 15293, 2},
      {"9d 7f 3e 7d", EngineError::Ok, 494878333, 4},
      {"c2 19 7c 5e ff 14 e8 8c", EngineError::Ok, 151288809941952652u, 8},
      {"", EngineError::NeedData, 0, 0},
      {"7b", EngineError::NeedData, 0, 0},
      {"c2 19 7c 5e ff 14 e8", EngineError::NeedData, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<uint8_t> b = hex(c.bytes);
    uint64_t v = 0;
    size_t n = 0;
    ASSERT_EQ(read_quic_varint(slice(b), &v, &n), c.error);
    if (ok(c.error)) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(n, c.length);
    }
  }
}

// The writer picks the shortest form for the type and the length separately. The rows sit on the
// edges: 63 fits in one byte (3f), 64 takes two (4040), and 16384 takes four (80004000).
TEST(H3FrameWriter, UsesShortestIntegers) {
  struct Case {
    const char* name;
    uint64_t type;
    size_t payload_len;
    const char* header;
  };
  const Case cases[] = {
      {"empty DATA is two bytes", 0x00, 0, "0000"},
      {"63-byte payload keeps a one-byte length", 0x01, 63, "013f"},
      {"64-byte payload needs two", 0x01, 64, "014040"},
      {"16384-byte payload needs four", 0x00, 16384, "0080004000"},
      {"type 0x40 needs two bytes", 0x40, 1, "404001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> payload(c.payload_len, 0x5a);
    ByteBuffer out;
    ASSERT_EQ(append_h3_frame(out, c.type, slice(payload)), EngineError::Ok);
    std::string h = c.header;
    // The expected header is hex text with two digits per byte, so half its size is the header
    // length. This must hold before the slice below is taken.
    ASSERT_EQ(out.size(), h.size() / 2 + c.payload_len);
    EXPECT_EQ(to_hex(out.slice().sub(0, h.size() / 2)), h);
    H3Frame f{};
    ASSERT_EQ(parse_h3_frame_header(out.slice(), &f), EngineError::Ok);
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.payload.len, c.payload_len);
  }
  // A type one above the largest integer cannot be encoded. The buffer must stay empty, so a
  // failed call leaves no partial frame in front of later output.
  ByteBuffer out;
  EXPECT_EQ(append_h3_frame(out, quic::kVarintMax + 1, ByteSlice()), EngineError::TooLarge);
  EXPECT_EQ(out.size(), 0u);
}

// The payload must be one integer and nothing more. Too few bytes and leftover bytes give
// different results, so a caller can tell them apart: 80 00 is Incomplete, and 08 00 has a
// trailing byte.
TEST(H3FrameIdPayload, IsExactlyOneInteger) {
  struct Case {
    const char* name;
    const char* payload;
    H3IdPayload result;
    uint64_t id;
  };
  const Case cases[] = {
      {"empty", "", H3IdPayload::Incomplete, 0},
      {"one byte", "08", H3IdPayload::Ok, 8},
      {"four-byte form", "80 00 00 04", H3IdPayload::Ok, 4},
      {"cut inside the integer", "80 00", H3IdPayload::Incomplete, 0},
      {"trailing byte", "08 00", H3IdPayload::TrailingBytes, 0},
      {"largest value", "ff ff ff ff ff ff ff ff", H3IdPayload::Ok, quic::kVarintMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> p = hex(c.payload);
    uint64_t id = 0;
    ASSERT_EQ(parse_h3_id_payload(slice(p), &id), c.result);
    if (c.result == H3IdPayload::Ok) {
      EXPECT_EQ(id, c.id);
    }
  }
  ByteBuffer goaway;
  ASSERT_EQ(append_h3_goaway(goaway, 8), EngineError::Ok);
  // Type 07, length 01 and the id 08.
  EXPECT_EQ(to_hex(goaway.slice()), "070108");
}

TEST(H3Settings, LocalSettingsFrameBytes) {
  ByteBuffer out;
  ASSERT_EQ(append_local_settings_frame(out), EngineError::Ok);
  // Type 04 and length 0a, then three pairs: 01 with 5000 (4096), 07 with 10 (16), and 06 with
  // 80010000 (65536). They take 3 + 2 + 5 = 10 bytes.
  EXPECT_EQ(to_hex(out.slice()), "040a01500007100680010000");
  H3Frame f{};
  ASSERT_EQ(parse_h3_frame_header(out.slice(), &f), EngineError::Ok);
  H3Settings s;
  ASSERT_EQ(parse_h3_settings(f.payload, &s), EngineError::Ok);
  EXPECT_EQ(s.max_table_capacity, 4096u);
  EXPECT_EQ(s.blocked_streams, 16u);
  EXPECT_EQ(s.max_field_section_size, 65536u);
  EXPECT_TRUE(s.max_table_capacity_present && s.blocked_streams_present && s.max_field_section_size_present);
  ASSERT_EQ(s.count, 3u);
  // The pairs keep their order on the wire, so the second one is 0x07 although 0x06 is a smaller
  // number.
  EXPECT_EQ(s.pairs[1].identifier, 0x07u);
}

// Identifiers 0x02 to 0x05 are refused because they belong to HTTP/2, while unknown ones pass. A
// repeat is an error even with the same value and with another pair in between.
TEST(H3Settings, Validation) {
  struct Case {
    const char* name;
    const char* payload;
    EngineError error;
  };
  const Case cases[] = {
      {"empty frame", "", EngineError::Ok},
      {"unknown identifiers are kept", "21 05 01 10", EngineError::Ok},
      {"identifier without a value", "01", EngineError::H3Error},
      {"value cut off", "01 40", EngineError::H3Error},
      {"repeated identifier", "01 00 06 00 01 00", EngineError::H3Error},
      {"HTTP/2 ENABLE_PUSH (0x02)", "02 00", EngineError::H3Error},
      {"HTTP/2 MAX_CONCURRENT_STREAMS (0x03)", "03 00", EngineError::H3Error},
      {"HTTP/2 INITIAL_WINDOW_SIZE (0x04)", "04 00", EngineError::H3Error},
      {"HTTP/2 MAX_FRAME_SIZE (0x05)", "05 00", EngineError::H3Error},
      {"identifier 0x00 is not reserved here", "00 00", EngineError::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> p = hex(c.payload);
    H3Settings s;
    EXPECT_EQ(parse_h3_settings(slice(p), &s), c.error);
  }

  // Checks the contents after a partial SETTINGS frame: the unknown 0x21 is counted and stored,
  // and settings that were not sent keep their defaults. An absent max_field_section_size reads as
  // UINT64_MAX, which in effect sets no limit.
  std::vector<uint8_t> p = hex("21 05 01 10");
  H3Settings s;
  ASSERT_EQ(parse_h3_settings(slice(p), &s), EngineError::Ok);
  ASSERT_EQ(s.count, 2u);
  EXPECT_EQ(s.pairs[0].identifier, 0x21u);
  EXPECT_EQ(s.pairs[0].value, 5u);
  EXPECT_EQ(s.max_table_capacity, 16u);
  EXPECT_TRUE(s.max_table_capacity_present);
  EXPECT_FALSE(s.blocked_streams_present);
  EXPECT_EQ(s.max_field_section_size, UINT64_MAX);
}

TEST(H3Settings, AtMost128Identifiers) {
  for (size_t n : {size_t(128), size_t(129)}) {
    ByteBuffer p;
    for (size_t i = 0; i < n; ++i) {
      // Identifiers start at 0x100 and are all different, which keeps them away from the refused
      // HTTP/2 values and from the repeat check. Only the count can make the 129th fail.
      ASSERT_TRUE(ok(quic::append_varint(p, 0x100 + i)));
      ASSERT_TRUE(ok(quic::append_varint(p, i)));
    }
    H3Settings s;
    EXPECT_EQ(parse_h3_settings(p.slice(), &s), n == 128 ? EngineError::Ok : EngineError::H3Error) << n;
  }
}

// The lowest bit of a stream id tells who opened it (0 for the client), and the next bit is set
// for one-way streams. Id 14 is binary 1110, a one-way client stream, so it is PeerUni to a server
// and Ignored by the client that owns it. Id 1, a two-way stream opened by the server, is ignored
// on both sides.
TEST(H3Streams, ClassificationAndOwnIds) {
  struct Case {
    uint64_t id;
    H3StreamClass server, client;
  };
  const Case cases[] = {
      {0, H3StreamClass::RequestResponse, H3StreamClass::RequestResponse},
      {1, H3StreamClass::Ignored, H3StreamClass::Ignored},
      {2, H3StreamClass::PeerUni, H3StreamClass::Ignored},
      {3, H3StreamClass::Ignored, H3StreamClass::PeerUni},
      {4, H3StreamClass::RequestResponse, H3StreamClass::RequestResponse},
      {14, H3StreamClass::PeerUni, H3StreamClass::Ignored},
  };
  for (const Case& c : cases) {
    // The first argument is true for the client side, here and in the id functions below.
    EXPECT_EQ(classify_h3_stream(false, c.id), c.server) << c.id;
    EXPECT_EQ(classify_h3_stream(true, c.id), c.client) << c.id;
  }
  // Each side uses its first three one-way streams in a fixed order: control, QPACK decoder, QPACK
  // encoder. Ids of one kind are 4 apart, which gives 2, 6, 10 for the client and 3, 7, 11 for the
  // server.
  EXPECT_EQ(h3_control_stream_id(true), 2u);
  EXPECT_EQ(h3_control_stream_id(false), 3u);
  EXPECT_EQ(h3_qpack_decoder_stream_id(true), 6u);
  EXPECT_EQ(h3_qpack_decoder_stream_id(false), 7u);
  EXPECT_EQ(h3_qpack_encoder_stream_id(true), 10u);
  EXPECT_EQ(h3_qpack_encoder_stream_id(false), 11u);
  // These four are the HTTP/2 types PRIORITY, PING, WINDOW_UPDATE and CONTINUATION, which have no
  // HTTP/3 counterpart. The loop also shows that no other type below 16 is caught.
  for (uint64_t t = 0; t < 16; ++t)
    EXPECT_EQ(is_h2_only_frame_type(t), t == 2 || t == 6 || t == 8 || t == 9) << t;
}

}  // namespace
}  // namespace vask::http3
