// Length slots, the cursor readers, message taking and the extension walk.
#include <gtest/gtest.h>

#include "tls/tls_reader.h"
#include "tls/tls_test_support.h"
#include "tls/tls_writer.h"

namespace vask::tls {
namespace {

using namespace testing;

// Exercises the length-prefixed framing from both sides. A writer reserves a slot, appends the
// contents and then patches the slot with the number of bytes that followed it; the readers take
// such lengths back off a cursor, a byte stream or an extension list. The refusal cases pin down
// which error is returned and how far the reader got: the cursor stays put after a failed read,
// and the extension walk has already visited the entries before the bad one.
TEST(TlsWriterTest, PatchLimitsPerWidth) {
  struct Case {
    uint8_t width;
    size_t count;
    EngineError want;
  } cases[] = {
      {1, 255, EngineError::Ok},       {1, 256, EngineError::EncodingError},
      {2, 65535, EngineError::Ok},     {2, 65536, EngineError::EncodingError},
      {3, 16777215, EngineError::Ok},  {3, 16777216, EngineError::EncodingError},
      {1, 0, EngineError::Ok},
  };
  for (const Case& c : cases) {
    ByteBuffer w;
    ASSERT_EQ(w.append_byte(0xee), EngineError::Ok);  // the slot need not start at 0
    LengthSlot slot;
    EngineError e = c.width == 1 ? tls_reserve_u8_length(w, &slot)
                    : c.width == 2 ? tls_reserve_u16_length(w, &slot)
                                   : tls_reserve_u24_length(w, &slot);
    ASSERT_EQ(e, EngineError::Ok);
    // The contents are left unset because the patch looks at the buffer's size, not its bytes.
    // Each width is tried at its largest value and one above, such as 255 and 256 for one byte.
    ASSERT_NE(w.grow_uninit(c.count), nullptr);
    EXPECT_EQ(tls_patch_length(w, slot), c.want) << int(c.width) << " " << c.count;
    if (c.want == EngineError::Ok) {
      size_t got = 0;
      // Rebuilds the length most significant byte first, starting at index 1 because the 0xee byte
      // comes before the slot.
      for (size_t i = 0; i < c.width; ++i) got = got << 8 | w.data()[1 + i];
      EXPECT_EQ(got, c.count);
    }
    EXPECT_EQ(w.data()[0], 0xee);
  }
}

TEST(TlsWriterTest, NestedSlotsCountFinishedInnerLengths) {
  ByteBuffer w;
  LengthSlot msg, list, name;
  ASSERT_EQ(tls_begin_message(w, 1, &msg), EngineError::Ok);
  ASSERT_EQ(tls_write_u16(w, 0x0303), EngineError::Ok);
  ASSERT_EQ(tls_reserve_u16_length(w, &list), EngineError::Ok);
  ASSERT_EQ(tls_reserve_u8_length(w, &name), EngineError::Ok);
  ASSERT_EQ(tls_write_bytes(w, ByteSlice("h3")), EngineError::Ok);
  ASSERT_EQ(tls_patch_length(w, name), EngineError::Ok);
  // A patch counts everything appended since its slot, so the list must be closed before the u32
  // is written. Now it counts 1 + 2 = 3 bytes; afterwards it would count 7. The message is closed
  // last and counts 2 + 2 + 3 + 4 = 11, the 0b in the expected bytes.
  ASSERT_EQ(tls_patch_length(w, list), EngineError::Ok);
  ASSERT_EQ(tls_write_u32(w, 0x01020304), EngineError::Ok);
  ASSERT_EQ(tls_patch_length(w, msg), EngineError::Ok);
  EXPECT_EQ(hex(w), "0100000b0303000302683301020304");
}

TEST(TlsReaderTest, VectorsAndIntegersRefuseShortInput) {
  struct Case {
    const char* name;
    const char* bytes;
    int width;  // vector length width, or 0 for tls_read_u24
    EngineError want;
    const char* contents;
  } cases[] = {
      {"u16 vector with one byte", "00", 2, EngineError::Truncated, ""},
      {"u16 vector of 5 with 4 behind", "000501020304", 2, EngineError::Truncated, ""},
      {"u16 vector exact", "0002abcd", 2, EngineError::Ok, "abcd"},
      {"u16 vector empty", "0000", 2, EngineError::Ok, ""},
      {"u8 vector past end", "03aabb", 1, EngineError::Truncated, ""},
      {"u24 vector exact", "000001ff", 3, EngineError::Ok, "ff"},
      {"u24 vector short length", "0000", 3, EngineError::Truncated, ""},
      {"u24 integer short", "0102", 0, EngineError::Truncated, ""},
  };
  for (const Case& c : cases) {
    Bytes in = unhex(c.bytes);
    TlsCursor cur(slice(in));
    TlsCursor v;
    EngineError e;
    // Width 0 selects the plain integer read, which leaves v empty; its one case here is a
    // refusal, so v is not compared.
    if (c.width == 0) {
      uint32_t x;
      e = tls_read_u24(cur, &x);
    } else {
      e = c.width == 1 ? tls_read_u8_vector(cur, &v) : c.width == 2 ? tls_read_u16_vector(cur, &v)
                                                                    : tls_read_u24_vector(cur, &v);
    }
    EXPECT_EQ(e, c.want) << c.name;
    if (ok(e)) {
      EXPECT_EQ(hex(v.bytes), c.contents) << c.name;
      EXPECT_TRUE(cur.at_end()) << c.name;
    } else {
      EXPECT_EQ(cur.pos, 0u) << c.name << ": a failed read must not move the cursor";
    }
  }
  Bytes in = unhex("0a0b0c0d");
  TlsCursor cur(slice(in));
  uint32_t x;
  ASSERT_EQ(tls_read_u24(cur, &x), EngineError::Ok);
  EXPECT_EQ(x, 0x0a0b0cu);
  EXPECT_EQ(cur.remaining(), 1u);
}

// Incomplete input is reported as false rather than as an error, so a caller can wait for more
// bytes. The whole length includes the 4-byte header: a body of 10 gives 14, and bytes of a
// following message are left out.
TEST(TlsReaderTest, MessagesAreTakenOnlyWhenComplete) {
  struct Case {
    const char* name;
    const char* bytes;
    bool complete;
    size_t whole;
  } cases[] = {
      {"three bytes", "010000", false, 0},
      {"header announcing 10 with 9 present", "0100000a" "010203040506070809", false, 0},
      {"exactly complete", "0100000a" "0102030405060708090a", true, 14},
      {"followed by the next message", "14000001ff" "0800", true, 5},
      {"empty body", "08000000", true, 4},
  };
  for (const Case& c : cases) {
    Bytes in = unhex(c.bytes);
    HandshakeMessage m;
    ASSERT_EQ(tls_next_message(slice(in), &m), c.complete) << c.name;
    if (c.complete) {
      EXPECT_EQ(m.type, in[0]) << c.name;
      EXPECT_EQ(m.whole.len, c.whole) << c.name;
      EXPECT_EQ(m.body.len, c.whole - 4) << c.name;
      // Equal pointers show that the body is a view into the input, so the input must outlive the
      // message.
      EXPECT_EQ(m.body.ptr, in.data() + 4) << c.name;
    }
  }
}

// The visited count shows when a refusal comes. A repeated type is refused before its second
// visit, and a cut entry is not visited at all, but earlier entries have been, so a visitor's
// results count only once the walk returns Ok. Types 0 and 64 share their low six bits, which
// would trip a duplicate check that looked at those alone.
TEST(TlsReaderTest, ExtensionWalk) {
  struct Case {
    const char* name;
    const char* list;
    EngineError want;
    size_t visited;
  } cases[] = {
      {"two entries", "0000000000630002abcd", EngineError::Ok, 2},
      {"empty list", "", EngineError::Ok, 0},
      {"uninterpreted type repeated", "00630000" "00630001ff", EngineError::EncodingError, 1},
      {"entry data cut short", "006300050102", EngineError::Truncated, 0},
      {"lone trailing byte", "0063000000", EngineError::Truncated, 1},
      {"highest type twice", "ffff0000ffff0000", EngineError::EncodingError, 1},
      {"type 0 and type 64 are distinct", "00000000" "00400000", EngineError::Ok, 2},
  };
  for (const Case& c : cases) {
    Bytes in = unhex(c.list);
    size_t visited = 0;
    EngineError e = tls_walk_extensions(slice(in), [&](const TlsExtension&) {
      ++visited;
      return EngineError::Ok;
    });
    EXPECT_EQ(e, c.want) << c.name;
    EXPECT_EQ(visited, c.visited) << c.name;
  }
  // The visitor's own refusal ends the walk and is returned as it is.
  Bytes in = unhex("0001000000020000");
  size_t visited = 0;
  EXPECT_EQ(tls_walk_extensions(slice(in), [&](const TlsExtension& x) {
              ++visited;
              return x.type == 1 ? EngineError::ProtocolViolation : EngineError::Ok;
            }),
            EngineError::ProtocolViolation);
  // Type 2 is well formed but is not reached, because the visitor refused type 1.
  EXPECT_EQ(visited, 1u);
}

}  // namespace
}  // namespace vask::tls
