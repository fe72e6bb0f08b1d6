/*
 * Checks the frame writers mainly by feeding their output back through the decoder, so a round
 * trip proves that both sides agree on the layout. Since a mistake shared by both would go
 * unnoticed, a second test compares two frames with literal bytes. The last test covers values
 * that cannot be encoded, where a writer must return an error and leave the buffer unchanged.
 * Writers append to whatever the buffer already holds, and the tests put bytes in front to prove
 * it.
 */
#include "quic/frame_writer.h"

#include <gtest/gtest.h>

#include <functional>

#include "quic/frame.h"
#include "quic/varint.h"
#include "quic_test_util.h"

namespace vask::quic {
namespace {

using testing::Bytes;
using testing::hex;

// A reset token has a fixed 16 bytes and goes on the wire without a length. Its bytes all differ,
// so a shifted or reordered copy would be noticed.
const uint8_t kToken[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kPath[8] = {9, 8, 7, 6, 5, 4, 3, 2};

// Every writer's output decodes back to the fields written, in exactly the
// bytes written.
TEST(FrameWriter, EveryFrameRoundTripsThroughTheDecoder) {
  // The two pairs differ in size on the wire: 70000 is above 16383 and so needs a 4-byte varint.
  // The ACK case captures the array by reference, so it has to outlive the loop below.
  const AckRangePair pairs[] = {{3, 4}, {0, 70000}};
  struct Case {
    const char* name;
    // Each case pairs one writer call with the checks on its decoded frame. The checks can rely on
    // a frame that decoded without error, because the loop asserts that first.
    std::function<EngineError(ByteBuffer&)> write;
    std::function<void(const QuicFrame&)> check;
  } cases[] = {
      {"PING", [](ByteBuffer& b) { return write_ping(b); }, [](const QuicFrame& f) { EXPECT_EQ(f.kind, FrameKind::Ping); }},
      {"HANDSHAKE_DONE", [](ByteBuffer& b) { return write_handshake_done(b); },
       [](const QuicFrame& f) { EXPECT_EQ(f.kind, FrameKind::HandshakeDone); }},
      {"ACK", [&](ByteBuffer& b) { return write_ack(b, 100000, 25, 2, pairs, 2); },
       [](const QuicFrame& f) {
         EXPECT_EQ(f.kind, FrameKind::Ack);
         EXPECT_EQ(f.largest_acknowledged, 100000u);
         EXPECT_EQ(f.ack_delay, 25u);
         EXPECT_EQ(f.ack_range_count, 2u);
         EXPECT_EQ(f.first_ack_range, 2u);
         // The frame holds its pairs still encoded, so they are read back one at a time, in the
         // order they were written.
         Reader r(f.ack_ranges);
         uint64_t g, l;
         ASSERT_TRUE(read_ack_range(r, &g, &l));
         EXPECT_EQ(g, 3u);
         EXPECT_EQ(l, 4u);
         ASSERT_TRUE(read_ack_range(r, &g, &l));
         EXPECT_EQ(l, 70000u);
       }},
      {"RESET_STREAM", [](ByteBuffer& b) { return write_reset_stream(b, 4, 0x10c, kVarintMax); },
       [](const QuicFrame& f) {
         EXPECT_EQ(f.kind, FrameKind::ResetStream);
         EXPECT_EQ(f.stream_id, 4u);
         EXPECT_EQ(f.error_code, 0x10cu);
         // The largest value a varint can hold, 2^62-1, must survive unchanged; one more is
         // refused in the last test.
         EXPECT_EQ(f.final_size, kVarintMax);
       }},
      {"STOP_SENDING", [](ByteBuffer& b) { return write_stop_sending(b, 8, 7); },
       [](const QuicFrame& f) {
         EXPECT_EQ(f.kind, FrameKind::StopSending);
         EXPECT_EQ(f.stream_id, 8u);
         EXPECT_EQ(f.error_code, 7u);
       }},
      {"CRYPTO", [](ByteBuffer& b) { return write_crypto_frame(b, 1000, ByteSlice("hello")); },
       [](const QuicFrame& f) {
         EXPECT_EQ(f.kind, FrameKind::Crypto);
         EXPECT_EQ(f.offset, 1000u);
         EXPECT_EQ(f.data.view(), "hello");
       }},
      {"NEW_TOKEN", [](ByteBuffer& b) { return write_new_token(b, ByteSlice("tok")); },
       [](const QuicFrame& f) {
         EXPECT_EQ(f.kind, FrameKind::NewToken);
         EXPECT_EQ(f.token.view(), "tok");
       }},
      {"STREAM at offset 0", [](ByteBuffer& b) { return write_stream_frame(b, 0, 0, ByteSlice("abc"), false); },
       [](const QuicFrame& f) {
         EXPECT_EQ(f.kind, FrameKind::Stream);
         EXPECT_EQ(f.offset, 0u);
         EXPECT_FALSE(f.fin);
         EXPECT_EQ(f.data.view(), "abc");
       }},
      {"STREAM with offset and FIN", [](ByteBuffer& b) { return write_stream_frame(b, 6, 1 << 20, ByteSlice(), true); },
       [](const QuicFrame& f) {
         // A STREAM frame without data is legal when it carries FIN: it ends the stream at its
         // offset, here 2^20.
         EXPECT_EQ(f.stream_id, 6u);
         EXPECT_EQ(f.offset, 1u << 20);
         EXPECT_TRUE(f.fin);
         EXPECT_EQ(f.data.len, 0u);
       }},
      {"MAX_DATA", [](ByteBuffer& b) { return write_max_data(b, 1 << 30); },
       [](const QuicFrame& f) {
         EXPECT_EQ(f.kind, FrameKind::MaxData);
         EXPECT_EQ(f.maximum, 1u << 30);
       }},
      {"MAX_STREAM_DATA", [](ByteBuffer& b) { return write_max_stream_data(b, 3, 64); },
       [](const QuicFrame& f) {
         EXPECT_EQ(f.kind, FrameKind::MaxStreamData);
         EXPECT_EQ(f.stream_id, 3u);
         EXPECT_EQ(f.maximum, 64u);
       }},
      {"MAX_STREAMS uni", [](ByteBuffer& b) { return write_max_streams(b, false, 100); },
       [](const QuicFrame& f) {
         EXPECT_EQ(f.kind, FrameKind::MaxStreams);
         // The direction is part of the frame type rather than a field. This case covers the
         // unidirectional type, and STREAMS_BLOCKED below covers a bidirectional one.
         EXPECT_FALSE(f.bidirectional);
         EXPECT_EQ(f.maximum, 100u);
       }},
      {"DATA_BLOCKED", [](ByteBuffer& b) { return write_data_blocked(b, 5); },
       [](const QuicFrame& f) {
         EXPECT_EQ(f.kind, FrameKind::DataBlocked);
         // The blocked frames report the limit that stopped the sender, and the decoder puts it in
         // the same field as the MAX frames.
         EXPECT_EQ(f.maximum, 5u);
       }},
      {"STREAM_DATA_BLOCKED", [](ByteBuffer& b) { return write_stream_data_blocked(b, 12, 5); },
       [](const QuicFrame& f) {
         EXPECT_EQ(f.kind, FrameKind::StreamDataBlocked);
         EXPECT_EQ(f.stream_id, 12u);
       }},
      {"STREAMS_BLOCKED bidi", [](ByteBuffer& b) { return write_streams_blocked(b, true, 9); },
       [](const QuicFrame& f) {
         EXPECT_EQ(f.kind, FrameKind::StreamsBlocked);
         EXPECT_TRUE(f.bidirectional);
         EXPECT_EQ(f.maximum, 9u);
       }},
      {"NEW_CONNECTION_ID",
       [](ByteBuffer& b) { return write_new_connection_id(b, 5, 2, ByteSlice("12345678"), kToken); },
       [](const QuicFrame& f) {
         EXPECT_EQ(f.kind, FrameKind::NewConnectionId);
         EXPECT_EQ(f.sequence_number, 5u);
         EXPECT_EQ(f.retire_prior_to, 2u);
         EXPECT_EQ(f.connection_id.view(), "12345678");
         EXPECT_EQ(testing::bytes(f.stateless_reset_token), Bytes(kToken, kToken + 16));
       }},
      {"RETIRE_CONNECTION_ID", [](ByteBuffer& b) { return write_retire_connection_id(b, 77); },
       [](const QuicFrame& f) {
         EXPECT_EQ(f.kind, FrameKind::RetireConnectionId);
         EXPECT_EQ(f.sequence_number, 77u);
       }},
      {"PATH_CHALLENGE", [](ByteBuffer& b) { return write_path_challenge(b, kPath); },
       [](const QuicFrame& f) {
         EXPECT_EQ(f.kind, FrameKind::PathChallenge);
         // All eight bytes are compared, since a peer must echo a challenge exactly for the path
         // to be validated.
         EXPECT_EQ(testing::bytes(f.path_data), Bytes(kPath, kPath + 8));
       }},
      {"PATH_RESPONSE", [](ByteBuffer& b) { return write_path_response(b, kPath); },
       [](const QuicFrame& f) { EXPECT_EQ(f.kind, FrameKind::PathResponse); }},
      {"CONNECTION_CLOSE transport",
       [](ByteBuffer& b) { return write_connection_close(b, false, 0xa, 0x08, ByteSlice("ProtocolViolation")); },
       [](const QuicFrame& f) {
         EXPECT_EQ(f.kind, FrameKind::ConnectionClose);
         EXPECT_FALSE(f.is_application);
         EXPECT_EQ(f.error_code, 0xau);
         EXPECT_EQ(f.frame_type, 8u);
         EXPECT_EQ(f.reason.view(), "ProtocolViolation");
       }},
      {"CONNECTION_CLOSE application", [](ByteBuffer& b) { return write_connection_close(b, true, 0x100, 0, ByteSlice()); },
       [](const QuicFrame& f) {
         // The frame type argument has no place in the application form. If a writer emitted its 0
         // anyway, the decoder would take that byte for an empty reason and stop one byte early,
         // which the length check in the loop would catch.
         EXPECT_TRUE(f.is_application);
         EXPECT_EQ(f.error_code, 0x100u);
         EXPECT_EQ(f.reason.len, 0u);
       }},
  };
  for (const Case& c : cases) {
    ByteBuffer out;
    // The byte in front must survive, so decoding starts at offset 1 and the expected length is
    // one less than the buffer size.
    ASSERT_EQ(out.append("\xff", 1), EngineError::Ok);  // writers append
    ASSERT_EQ(c.write(out), EngineError::Ok) << c.name;
    QuicFrame f = decode_frame(out.slice().from(1));
    ASSERT_EQ(f.error, EngineError::Ok) << c.name;
    // Equal lengths show that the writer left no stray bytes which the decoder would take for the
    // start of another frame.
    EXPECT_EQ(f.length, out.size() - 1) << c.name;
    // The check functions do not know which case they belong to, so the trace adds its name to
    // their failures.
    SCOPED_TRACE(c.name);
    c.check(f);
  }
}

TEST(FrameWriter, ShortestIntegersAndExactLayout) {
  ByteBuffer out;
  ASSERT_EQ(write_stream_frame(out, 4, 64, ByteSlice("x"), true), EngineError::Ok);
  // Type 0f sets the offset, length and FIN bits. Offset 64 is the first value too large for a
  // 1-byte varint, which ends at 63, so it becomes 4040, while stream 4 and length 1 stay at one
  // byte each.
  EXPECT_EQ(testing::bytes(out.slice()), hex("0f 04 4040 01 78"));
  ByteBuffer ncid;
  ASSERT_EQ(write_new_connection_id(ncid, 1, 0, ByteSlice("\xaa", 1), kToken), EngineError::Ok);
  // After the type come sequence 1, retire-prior-to 0, the ID length 1 and the ID itself; the
  // token follows with no length of its own.
  EXPECT_EQ(testing::bytes(ncid.slice()), hex("18 01 00 01 aa 000102030405060708090a0b0c0d0e0f"));
}

TEST(FrameWriter, RefusalsLeaveTheBufferAsItWas) {
  // The value 2^62 has no varint form. The other ACK fields are valid, so a writer that emitted
  // them before checking the pairs would leave part of a frame behind.
  const AckRangePair bad_pair[] = {{kVarintMax + 1, 0}};
  struct Case {
    const char* name;
    std::function<EngineError(ByteBuffer&)> write;
    EngineError error;
  } cases[] = {
      {"MAX_DATA 2^62", [](ByteBuffer& b) { return write_max_data(b, kVarintMax + 1); }, EngineError::TooLarge},
      {"RESET_STREAM final size 2^62", [](ByteBuffer& b) { return write_reset_stream(b, 0, 0, kVarintMax + 1); },
       EngineError::TooLarge},
      {"ACK pair past the range", [&](ByteBuffer& b) { return write_ack(b, 5, 0, 0, bad_pair, 1); },
       EngineError::TooLarge},
      {"STREAM ending past 2^62-1", [](ByteBuffer& b) { return write_stream_frame(b, 0, kVarintMax, ByteSlice("a"), false); },
       EngineError::TooLarge},
      {"CRYPTO ending past 2^62-1", [](ByteBuffer& b) { return write_crypto_frame(b, kVarintMax, ByteSlice("a")); },
       EngineError::TooLarge},
      {"empty NEW_TOKEN", [](ByteBuffer& b) { return write_new_token(b, ByteSlice()); }, EngineError::Malformed},
  };
  for (const Case& c : cases) {
    ByteBuffer out;
    // Existing content shows both kinds of damage: a partial frame left after it, or a rollback
    // that clears the whole buffer.
    ASSERT_EQ(out.append("ab", 2), EngineError::Ok);
    EXPECT_EQ(c.write(out), c.error) << c.name;
    EXPECT_EQ(out.slice().view(), "ab") << c.name;
  }
}

}  // namespace
}  // namespace vask::quic
