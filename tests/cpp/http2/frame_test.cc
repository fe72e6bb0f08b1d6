/*
 * Pins the byte-level behavior of the frame layer. The reading side is covered by parsing a 9-byte
 * header, checking its length against the frame type, and cutting padding and priority from the
 * payload. The writing side appends frames to an H2Writer, whose output is compared byte for byte.
 * Both sides ignore or clear the top bit of a stream ID.
 */
#include "http2/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace vask {
namespace {

std::string out_of(const H2Writer& w) { return std::string(w.out.slice().view()); }

TEST(H2FrameHeader, ParseAndEncode) {
  // Big-endian layout: three bytes of length, one of type, one of flags, four of stream ID. 01 02
  // 03 therefore reads as 0x010203.
  const uint8_t bytes[9] = {0x01, 0x02, 0x03, 0x09, 0x25, 0xff, 0xff, 0xff, 0xff};
  H2FrameHeader h = parse_h2_frame_header(bytes);
  EXPECT_EQ(h.length, 0x010203u);
  EXPECT_EQ(h.type, 0x09);
  EXPECT_EQ(h.flags, 0x25);
  EXPECT_EQ(h.stream_id, 0x7fffffffu);  // reserved bit ignored
  uint8_t back[9];
  encode_h2_frame_header(back, h.length, h.type, h.flags, 0xffffffffu);
  EXPECT_EQ(back[5], 0x7f);  // reserved bit written as 0
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back) + 6, 3), "\xff\xff\xff");
  // Only the first five bytes can match the input, because byte 5 went in as 0xff and comes back
  // as 0x7f.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 5), std::string(reinterpret_cast<const char*>(bytes), 5));
}

TEST(H2FrameHeader, LengthRules) {
  struct Case {
    uint8_t type, flags;
    uint32_t length;
    EngineError want;
  };
  const EngineError F = EngineError::FrameSizeError, K = EngineError::Ok;
  // Some types need an exact length, GOAWAY a minimum of 8, and SETTINGS a multiple of 6, or 0
  // with ACK. A padded frame needs at least its pad length byte. The unknown type 0x42 passes.
  const Case cases[] = {
      {kH2Priority, 0, 5, K},       {kH2Priority, 0, 4, F},       {kH2Priority, 0, 6, F},
      {kH2RstStream, 0, 4, K},      {kH2RstStream, 0, 3, F},      {kH2RstStream, 0, 5, F},
      {kH2Settings, kH2FlagAck, 0, K}, {kH2Settings, kH2FlagAck, 6, F},
      {kH2Settings, 0, 0, K},       {kH2Settings, 0, 12, K},      {kH2Settings, 0, 7, F},
      {kH2Ping, 0, 8, K},           {kH2Ping, kH2FlagAck, 8, K},  {kH2Ping, 0, 7, F},  {kH2Ping, 0, 9, F},
      {kH2Goaway, 0, 8, K},         {kH2Goaway, 0, 100, K},       {kH2Goaway, 0, 7, F},
      {kH2WindowUpdate, 0, 4, K},   {kH2WindowUpdate, 0, 8, F},
      {kH2Data, kH2FlagPadded, 0, F}, {kH2Data, kH2FlagPadded, 1, K}, {kH2Data, 0, 0, K},
      {kH2Headers, kH2FlagPadded, 0, F}, {kH2Headers, 0, 0, K},
      {kH2Continuation, 0, 0, K},   {kH2PushPromise, 0, 0, K},    {0x42, 0xff, 3, K},
  };
  for (const Case& c : cases) {
    // Stream 1 is used even for SETTINGS and PING, so the result depends on type, flags and
    // length, not on the stream.
    H2FrameHeader h{c.length, c.type, c.flags, 1};
    EXPECT_EQ(check_h2_frame_length(h), c.want) << int(c.type) << " flags " << int(c.flags) << " len " << c.length;
  }
}

TEST(H2FrameHeader, PaddingAndPriorityRemoved) {
  struct Case {
    const char* what;
    uint8_t type, flags;
    std::string payload;
    EngineError want;
    std::string content;
  };
  const uint8_t P = kH2FlagPadded, R = kH2FlagPriority;
  // The pad length byte comes first, then five priority bytes on HEADERS, the content, and the
  // pad. With "\x02" "12345", removing two pad bytes leaves three, too few for the priority.
  // Literals are split after the escape because \x would also swallow following hex digits such as
  // "abc".
  const Case cases[] = {
      {"plain DATA", kH2Data, 0, "abc", EngineError::Ok, "abc"},
      {"padded DATA", kH2Data, P, std::string("\x02" "abcXY", 6), EngineError::Ok, "abc"},
      {"pad filling the frame", kH2Data, P, std::string("\x03XYZ", 4), EngineError::Ok, ""},
      {"pad one too long", kH2Data, P, std::string("\x04XYZ", 4), EngineError::ProtocolError, ""},
      {"padded without pad length", kH2Data, P, "", EngineError::FrameSizeError, ""},
      {"priority on DATA is not a priority", kH2Data, R, "abcdef", EngineError::Ok, "abcdef"},
      {"HEADERS priority skipped", kH2Headers, R, "12345blk", EngineError::Ok, "blk"},
      {"HEADERS priority too short", kH2Headers, R, "1234", EngineError::FrameSizeError, ""},
      {"HEADERS padded and priority", kH2Headers, uint8_t(P | R), std::string("\x01" "12345bX", 8), EngineError::Ok, "b"},
      {"priority bytes eaten by padding", kH2Headers, uint8_t(P | R), std::string("\x02" "12345", 6),
       EngineError::FrameSizeError, ""},
  };
  for (const Case& c : cases) {
    H2FrameHeader h{uint32_t(c.payload.size()), c.type, c.flags, 1};
    ByteSlice content;
    EXPECT_EQ(h2_frame_content(h, ByteSlice(c.payload), &content), c.want) << c.what;
    // Content is compared only on success; nothing is expected of it after an error.
    if (ok(c.want)) { EXPECT_EQ(content.view(), c.content) << c.what; }
  }
}

// Clients number their streams with odd IDs and servers with even ones, so the two sides cannot
// pick the same ID.
TEST(H2Writer, Roles) {
  H2Writer client(true), server(false);
  EXPECT_EQ(client.next_local_stream_id, 1u);
  EXPECT_EQ(server.next_local_stream_id, 2u);
  EXPECT_EQ(client.peer_max_frame_size, 16384u);
}

TEST(H2Writer, WriteFrameExactBytes) {
  H2Writer w(true);
  ASSERT_EQ(write_frame(w, kH2Ping, kH2FlagAck, 0, ByteSlice("12345678")), EngineError::Ok);
  ASSERT_EQ(write_frame(w, kH2Data, kH2FlagEndStream, 0x80000003u, ByteSlice()), EngineError::Ok);
  // The length 26 is 9 + 8 + 9 and must be given, since the literal contains zero bytes. Stream
  // 0x80000003 is written as 3.
  EXPECT_EQ(out_of(w), std::string("\x00\x00\x08\x06\x01\x00\x00\x00\x00" "12345678"
                                   "\x00\x00\x00\x00\x01\x00\x00\x00\x03", 26));
}

TEST(H2Writer, OversizedPayloadAppendsNothing) {
  H2Writer w(false);
  ASSERT_EQ(write_frame(w, kH2Ping, 0, 0, ByteSlice("12345678")), EngineError::Ok);
  std::string big(kH2MaxPayloadLength + 1, 'x');
  EXPECT_EQ(write_frame(w, kH2Data, 0, 1, ByteSlice(big)), EngineError::LocalProtocol);
  // Still the 9 + 8 bytes of the PING: the size is refused before any header byte is appended, so
  // the output stays a whole number of frames.
  EXPECT_EQ(w.out.size(), 17u);
  big.pop_back();
  // The largest length that three bytes can hold is accepted. Splitting at 16384 is done by
  // write_header_block_frames, not by write_frame.
  EXPECT_EQ(write_frame(w, kH2Data, 0, 1, ByteSlice(big)), EngineError::Ok);
  EXPECT_EQ(w.out.size(), 17u + 9 + kH2MaxPayloadLength);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.out.data()) + 17, 3), "\xff\xff\xff");
}

TEST(H2Writer, Goaway) {
  struct Case {
    uint32_t last, code;
    std::string bytes;
  };
  // The last stream ID loses its top bit, so 0x80000005 is written as 5, while the error code
  // keeps all 32 bits, as 0xdeadbeef shows.
  const Case cases[] = {
      {0, 0, std::string("\x00\x00\x08\x07\x00\x00\x00\x00\x00" "\x00\x00\x00\x00" "\x00\x00\x00\x00", 17)},
      {7, 2, std::string("\x00\x00\x08\x07\x00\x00\x00\x00\x00" "\x00\x00\x00\x07" "\x00\x00\x00\x02", 17)},
      {0x80000005u, 0xdeadbeefu,
       std::string("\x00\x00\x08\x07\x00\x00\x00\x00\x00" "\x00\x00\x00\x05" "\xde\xad\xbe\xef", 17)},
  };
  for (const Case& c : cases) {
    H2Writer w(false);
    ASSERT_EQ(write_goaway(w, c.last, c.code), EngineError::Ok);
    EXPECT_EQ(out_of(w), c.bytes) << c.last;
  }
}

}  // namespace
}  // namespace vask
