/*
 * Checks the frame decoder against literal wire bytes: each sample is decoded whole, cut at each
 * length and followed by another frame, and then single fields, padding runs and malformed inputs
 * are examined. The decoder takes one frame from the front of its input and reports how many bytes
 * it used, which is how a caller finds the next frame. Decoded frames point into the input rather
 * than owning their data, so the tests must keep the bytes alive for as long as they read slices
 * from a frame.
 */
#include "quic/frame.h"

#include <gtest/gtest.h>

#include "quic_test_util.h"

namespace vask::quic {
namespace {

using testing::Bytes;
using testing::hex;

// Binds to named buffers; the deleted overload below turns a call with a temporary into a compile
// error.
QuicFrame decode(const Bytes& b) { return decode_frame(testing::slice(b)); }
// Decoded frames borrow their input: keep it alive while the frame is used.
QuicFrame decode(Bytes&&) = delete;

// One well-formed frame of every type, with a Length field wherever the
// type has one, so that cutting it anywhere must fail.
struct Sample {
  const char* name;
  // Hex digits with spaces between the fields for readability; the spaces do not count towards the
  // frame length.
  const char* wire;
  FrameKind kind;
};
// The ACK row reads: type 02, largest 16 (4010 as a 2-byte varint), delay 5, two further ranges,
// first range 1, then the pairs 3,4 and 0,2. PADDING and STREAM without a Length are left out
// because a shortened one can still be a valid frame.
const Sample kSamples[] = {
    {"PING", "01", FrameKind::Ping},
    {"ACK", "02 40 10 05 02 01 03 04 00 02", FrameKind::Ack},
    {"ACK_ECN", "03 0a 00 01 00 01 02 07 08 09", FrameKind::Ack},
    {"RESET_STREAM", "04 04 4001 41 00", FrameKind::ResetStream},
    {"STOP_SENDING", "05 08 0c", FrameKind::StopSending},
    {"CRYPTO", "06 4005 03 aabbcc", FrameKind::Crypto},
    {"NEW_TOKEN", "07 02 beef", FrameKind::NewToken},
    {"STREAM_LEN_OFF_FIN", "0f 04 10 02 6869", FrameKind::Stream},
    {"STREAM_LEN", "0a 04 03 616263", FrameKind::Stream},
    {"MAX_DATA", "10 4400", FrameKind::MaxData},
    {"MAX_STREAM_DATA", "11 04 4400", FrameKind::MaxStreamData},
    {"MAX_STREAMS_BIDI", "12 10", FrameKind::MaxStreams},
    {"MAX_STREAMS_UNI", "13 10", FrameKind::MaxStreams},
    {"DATA_BLOCKED", "14 20", FrameKind::DataBlocked},
    {"STREAM_DATA_BLOCKED", "15 00 20", FrameKind::StreamDataBlocked},
    {"STREAMS_BLOCKED_BIDI", "16 03", FrameKind::StreamsBlocked},
    {"STREAMS_BLOCKED_UNI", "17 03", FrameKind::StreamsBlocked},
    {"NEW_CONNECTION_ID", "18 02 01 04 01020304 00112233445566778899aabbccddeeff", FrameKind::NewConnectionId},
    {"RETIRE_CONNECTION_ID", "19 05", FrameKind::RetireConnectionId},
    {"PATH_CHALLENGE", "1a 0102030405060708", FrameKind::PathChallenge},
    {"PATH_RESPONSE", "1b 0102030405060708", FrameKind::PathResponse},
    {"CONNECTION_CLOSE", "1c 0a 06 03 626164", FrameKind::ConnectionClose},
    {"CONNECTION_CLOSE_APP", "1d 4100 02 6f6b", FrameKind::ConnectionClose},
    {"HANDSHAKE_DONE", "1e", FrameKind::HandshakeDone},
};

TEST(FrameCodec, EveryTypeDecodesWholeAndFailsWhenCutAnywhere) {
  for (const Sample& s : kSamples) {
    Bytes wire = hex(s.wire);
    QuicFrame f = decode(wire);
    ASSERT_EQ(f.error, EngineError::Ok) << s.name;
    EXPECT_EQ(f.kind, s.kind) << s.name;
    EXPECT_EQ(f.length, wire.size()) << s.name;
    // Starts at 0, so empty input must also report Truncated.
    for (size_t cut = 0; cut < wire.size(); ++cut) {
      // Copy so that reading past the cut would be caught by the sanitizers.
      Bytes prefix(wire.begin(), wire.begin() + cut);
      EXPECT_EQ(decode(prefix).error, EngineError::Truncated) << s.name << " cut at " << cut;
    }
    // Trailing bytes belong to the next frame.
    Bytes longer = testing::concat(wire, hex("01"));
    EXPECT_EQ(decode(longer).length, wire.size()) << s.name;
  }
}

TEST(FrameCodec, FieldsOfDecodedFrames) {
  std::vector<Bytes> inputs;
  // Holds the inputs until the end of the test. The room for 16 covers the eight calls to keep, so
  // the vector does not reallocate and the references returned stay valid.
  inputs.reserve(16);
  auto keep = [&inputs](Bytes b) -> const Bytes& { return inputs.emplace_back(std::move(b)); };
  QuicFrame ack = decode(keep(hex("02 40 10 05 02 01 03 04 00 02")));
  EXPECT_EQ(ack.largest_acknowledged, 16u);
  EXPECT_EQ(ack.ack_delay, 5u);
  EXPECT_EQ(ack.ack_range_count, 2u);
  EXPECT_EQ(ack.first_ack_range, 1u);
  EXPECT_FALSE(ack.ecn_present);
  // The decoder checks the range pairs but leaves them encoded; a Reader walks them in wire order,
  // and read_ack_range returns false once they run out.
  Reader ranges(ack.ack_ranges);
  uint64_t gap, len;
  ASSERT_TRUE(read_ack_range(ranges, &gap, &len));
  EXPECT_EQ(gap, 3u);
  EXPECT_EQ(len, 4u);
  ASSERT_TRUE(read_ack_range(ranges, &gap, &len));
  EXPECT_EQ(gap, 0u);
  EXPECT_EQ(len, 2u);
  EXPECT_FALSE(read_ack_range(ranges, &gap, &len));

  QuicFrame ecn = decode(keep(hex("03 0a 00 01 00 01 02 07 08 09")));
  EXPECT_TRUE(ecn.ecn_present);
  EXPECT_EQ(ecn.ect0, 7u);
  EXPECT_EQ(ecn.ect1, 8u);
  EXPECT_EQ(ecn.ecn_ce, 9u);

  // Type 0f is the STREAM base 08 with all three flag bits set: 04 for an offset, 02 for a length
  // and 01 for FIN.
  QuicFrame st = decode(keep(hex("0f 04 10 02 6869")));
  EXPECT_EQ(st.stream_id, 4u);
  EXPECT_EQ(st.offset, 16u);
  EXPECT_TRUE(st.fin);
  EXPECT_EQ(st.data.view(), "hi");

  QuicFrame ncid = decode(keep(hex("18 02 01 04 01020304 00112233445566778899aabbccddeeff")));
  EXPECT_EQ(ncid.sequence_number, 2u);
  EXPECT_EQ(ncid.retire_prior_to, 1u);
  EXPECT_EQ(testing::bytes(ncid.connection_id), hex("01020304"));
  EXPECT_EQ(testing::bytes(ncid.stateless_reset_token), hex("00112233445566778899aabbccddeeff"));

  QuicFrame cc = decode(keep(hex("1c 0a 06 03 626164")));
  EXPECT_FALSE(cc.is_application);
  EXPECT_EQ(cc.error_code, 10u);
  EXPECT_EQ(cc.frame_type, 6u);
  EXPECT_EQ(cc.reason.view(), "bad");
  QuicFrame app = decode(keep(hex("1d 4100 02 6f6b")));
  EXPECT_TRUE(app.is_application);
  EXPECT_EQ(app.error_code, 0x100u);
  // The application form carries no frame type on the wire, so the field keeps its zero.
  EXPECT_EQ(app.frame_type, 0u);

  EXPECT_TRUE(decode(keep(hex("12 10"))).bidirectional);
  EXPECT_FALSE(decode(keep(hex("13 10"))).bidirectional);
}

TEST(FrameCodec, PaddingRunsAndLongTypeEncodings) {
  Bytes b = hex("00 00 00 01");
  // A run of zero bytes comes back as one PADDING frame whose length is the size of the run, so
  // the caller skips it in one step.
  QuicFrame pad = decode(b);
  EXPECT_EQ(pad.kind, FrameKind::Padding);
  EXPECT_EQ(pad.length, 3u);
  QuicFrame ping = decode_frame(testing::slice(b).from(pad.length));
  EXPECT_EQ(ping.kind, FrameKind::Ping);
  EXPECT_EQ(ping.length, 1u);

  // Runs of every length around the 8-byte steps, ended by a frame, by a
  // non-zero byte in the middle of a word, or by the end of the input.
  for (size_t zeros : {1, 7, 8, 9, 15, 16, 17, 1199}) {
    for (bool ended : {true, false}) {
      SCOPED_TRACE(::testing::Message() << zeros << (ended ? " zeros then PING" : " zeros to the end"));
      Bytes run(zeros, 0);
      // The zeros after the PING must not be added to the run: 9 zeros followed by 01 00 00 give
      // length 9, not 11.
      if (ended) run.insert(run.end(), {0x01, 0x00, 0x00});
      QuicFrame f = decode_frame(testing::slice(run));
      EXPECT_EQ(f.kind, FrameKind::Padding);
      EXPECT_EQ(f.length, zeros);
    }
  }

  // The frame type is a varint and need not use its shortest form: 4001 is still 1, and both type
  // bytes count in the length.
  Bytes long_ping_wire = hex("4001");
  QuicFrame long_ping = decode(long_ping_wire);
  EXPECT_EQ(long_ping.kind, FrameKind::Ping);
  EXPECT_EQ(long_ping.length, 2u);
  // The cast gets past the deleted overload. That works here because the temporary lives to the
  // end of the full expression and only kind is read from the frame.
  EXPECT_EQ(decode(static_cast<const Bytes&>(hex("80000006 00 01 aa"))).kind, FrameKind::Crypto);

  // Without a Length the data runs to the end of the input.
  Bytes open_wire = hex("08 04 aabbccdd");
  // Type 08 has no flag bits, so the offset is 0 and there is no FIN. Two header bytes plus four
  // data bytes make the length 6.
  QuicFrame open = decode(open_wire);
  EXPECT_EQ(open.error, EngineError::Ok);
  EXPECT_EQ(open.stream_id, 4u);
  EXPECT_EQ(open.offset, 0u);
  EXPECT_FALSE(open.fin);
  EXPECT_EQ(open.data.len, 4u);
  EXPECT_EQ(open.length, 6u);
}

TEST(FrameCodec, RefusesMalformedFrames) {
  // Truncated means more input could complete the frame; FrameEncodingError means no further bytes
  // could. Eight ff bytes are the varint 2^62-1, so one data byte there goes past the limit while
  // an empty frame ends exactly on it. The count bfffffff is 2^30-1 pairs and must fail for lack
  // of input. A connection ID of 20 bytes is the longest allowed, so that row fails only on its
  // short token.
  struct Case {
    const char* name;
    const char* wire;
    EngineError error;
  } cases[] = {
      {"type 0x1f", "1f", EngineError::FrameEncodingError},
      {"type 0x30", "30", EngineError::FrameEncodingError},
      {"type 0x1f in two bytes", "401f", EngineError::FrameEncodingError},
      {"empty NEW_TOKEN", "07 00", EngineError::FrameEncodingError},
      {"NEW_CONNECTION_ID retire above sequence", "18 01 02 04 01020304 00112233445566778899aabbccddeeff",
       EngineError::FrameEncodingError},
      {"NEW_CONNECTION_ID length 0", "18 01 00 00 00112233445566778899aabbccddeeff", EngineError::FrameEncodingError},
      {"NEW_CONNECTION_ID length 21", "18 01 00 15 000102030405060708090a0b0c0d0e0f1011121314 "
       "00112233445566778899aabbccddeeff", EngineError::FrameEncodingError},
      {"NEW_CONNECTION_ID length 20, short token", "18 01 00 14 000102030405060708090a0b0c0d0e0f10111213 0011",
       EngineError::Truncated},
      {"STREAM past 2^62-1", "0e 00 ffffffffffffffff 01 aa", EngineError::FrameEncodingError},
      {"CRYPTO past 2^62-1", "06 ffffffffffffffff 01 aa", EngineError::FrameEncodingError},
      {"STREAM ending at 2^62-1", "0e 00 ffffffffffffffff 00", EngineError::Ok},
      {"CRYPTO ending at 2^62-1", "06 ffffffffffffffff 00", EngineError::Ok},
      {"ACK with more pairs than input", "02 05 00 03 00 01 01", EngineError::Truncated},
      {"ACK with a huge range count", "02 05 00 bfffffff 00 01 01", EngineError::Truncated},
      {"ACK_ECN without counts", "03 05 00 00 00 01", EngineError::Truncated},
      {"CRYPTO longer than input", "06 00 05 aabb", EngineError::Truncated},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(static_cast<const Bytes&>(hex(c.wire))).error, c.error) << c.name;
}

}  // namespace
}  // namespace vask::quic
