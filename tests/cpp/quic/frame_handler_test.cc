/*
 * Feeds hand-encoded frames to a bare connection and checks both the returned error and the state
 * left behind, with no packet protection or network in between. Most tests go through a helper
 * that decodes the bytes and hands the frame on with its packet number space and header form; the
 * CRYPTO limit test calls reassembly directly. Together they cover which packets may carry which
 * frames, the caps on buffered data, and events where the first or the latest arrival wins.
 */
#include "quic/frame_handler.h"

#include <gtest/gtest.h>

#include "connection_pair.h"
#include "quic/streams.h"

namespace vask::quic {
namespace {

using testing::BareConnection;
using testing::Bytes;
using testing::hex;

// The space and is_long together identify the packet kind: the application space means 0-RTT with
// a long header and 1-RTT with a short one. The decoded frame borrows the bytes of the argument,
// which outlive the call to handle_frame.
EngineError apply(QuicConnection& c, const Bytes& frame, size_t space, bool is_long = false) {
  QuicFrame f = decode_frame(testing::slice(frame));
  EXPECT_EQ(f.error, EngineError::Ok) << testing::to_hex(frame.data(), frame.size());
  return handle_frame(c, f, space, is_long, 1000);
}

TEST(FrameHandler, PacketKindsAdmitTheirFrames) {
  struct Case {
    const char* name;
    Bytes frame;
    size_t space;
    bool is_long;
    EngineError expected;
  };
  // In the two rows above 2^60, d000000000000001 is an 8-byte varint: without its two length bits
  // it reads 2^60 + 1. Stream counts stop at 2^60 because an ID spends two of its 62 bits on the
  // stream type. Stream 2 is a client's unidirectional stream, on which a server has no sending
  // side to stop.
  const Case cases[] = {
      {"PING in Handshake", hex("01"), kHandshakeSpace, true, EngineError::Ok},
      {"PADDING in Handshake", hex("0000"), kHandshakeSpace, true, EngineError::Ok},
      {"transport close in Initial", hex("1c0a0000"), kInitialSpace, true, EngineError::Ok},
      {"application close in Initial", hex("1d0000"), kInitialSpace, true, EngineError::ProtocolViolation},
      {"application close in 0-RTT", hex("1d0000"), kApplicationSpace, true, EngineError::ProtocolViolation},
      {"transport close in 0-RTT", hex("1c0a0000"), kApplicationSpace, true, EngineError::Ok},
      {"STREAM in Initial", hex("0a0001aa"), kInitialSpace, true, EngineError::ProtocolViolation},
      {"HANDSHAKE_DONE in Handshake", hex("1e"), kHandshakeSpace, true, EngineError::ProtocolViolation},
      {"ACK in 0-RTT", hex("0200000000"), kApplicationSpace, true, EngineError::ProtocolViolation},
      {"NEW_TOKEN in 0-RTT", hex("070101"), kApplicationSpace, true, EngineError::ProtocolViolation},
      {"MAX_DATA in 0-RTT", hex("1010"), kApplicationSpace, true, EngineError::Ok},
      {"MAX_STREAMS above 2^60", hex("12d000000000000001"), kApplicationSpace, false,
       EngineError::ProtocolViolation},
      {"STREAMS_BLOCKED above 2^60", hex("16d000000000000001"), kApplicationSpace, false,
       EngineError::StreamLimitError},
      {"HANDSHAKE_DONE at a server", hex("1e"), kApplicationSpace, false, EngineError::ProtocolViolation},
      {"NEW_TOKEN at a server", hex("070101"), kApplicationSpace, false, EngineError::ProtocolViolation},
      {"STOP_SENDING on a server's unidirectional stream is ignored", hex("050300"), kApplicationSpace, false,
       EngineError::Ok},
      {"STOP_SENDING on a client's unidirectional stream", hex("050200"), kApplicationSpace, false,
       EngineError::StreamStateError},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh server for each row, since an accepted close or limit update would change the state
    // seen by the next one.
    BareConnection c(false);
    EXPECT_EQ(apply(*c, tc.frame, tc.space, tc.is_long), tc.expected);
  }
}

TEST(FrameHandler, CryptoReassembly) {
  struct Step {
    uint64_t offset;
    std::string data;
    EngineError expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string contiguous;
    // Segments still waiting behind a gap after the last step; 0 means everything was merged into
    // the contiguous data.
    size_t segments;
  };
  // In the gap case "def" at 3 and "g" at 6 wait until "abc" arrives at 0, which releases all
  // seven bytes at once. Overlaps are compared byte by byte: "xd" at 2 clashes with the "c"
  // already received there, and "Fg" at 5 clashes with the waiting "f". A refused step leaves the
  // earlier data as it was.
  const Case cases[] = {
      {"in order", {{0, "abc", EngineError::Ok}, {3, "def", EngineError::Ok}}, "abcdef", 0},
      {"gap filled later", {{3, "def", EngineError::Ok}, {6, "g", EngineError::Ok}, {0, "abc", EngineError::Ok}},
       "abcdefg", 0},
      {"identical retransmission accepted", {{0, "abcd", EngineError::Ok}, {1, "bc", EngineError::Ok}}, "abcd", 0},
      {"different bytes at a received offset",
       {{0, "abcd", EngineError::Ok}, {2, "xd", EngineError::ProtocolViolation}}, "abcd", 0},
      {"conflict with a pending segment",
       {{4, "efgh", EngineError::Ok}, {5, "Fg", EngineError::ProtocolViolation}}, "", 1},
      {"overlapping start extends", {{0, "ab", EngineError::Ok}, {1, "bcde", EngineError::Ok}}, "abcde", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    BareConnection c(false);
    for (const Step& s : tc.steps) {
      // Offset and length are written as single bytes, which are valid varints only below 64;
      // longer steps would need a real encoder.
      Bytes frame = {0x06};
      frame.push_back(uint8_t(s.offset));
      frame.push_back(uint8_t(s.data.size()));
      frame.insert(frame.end(), s.data.begin(), s.data.end());
      EXPECT_EQ(apply(*c, frame, kHandshakeSpace, true), s.expected) << s.offset;
    }
    const PacketSpace& sp = c->spaces[kHandshakeSpace];
    EXPECT_EQ(std::string(sp.crypto_received.slice().view()), tc.contiguous);
    EXPECT_EQ(sp.crypto_contiguous_end, tc.contiguous.size());
    EXPECT_EQ(sp.crypto_segments.size(), tc.segments);
  }
}

TEST(FrameHandler, CryptoLimits) {
  BareConnection c(false);
  PacketSpace& s = c->spaces[kInitialSpace];
  // 256 out-of-order segments are held; the 257th is refused.
  for (uint64_t i = 0; i < kMaxCryptoSegments; ++i)
    ASSERT_EQ(reassemble_crypto(s, 10 + 2 * i, ByteSlice("x")), EngineError::Ok) << i;
  // The segments held sit at 10, 12 and so on up to 520, with gaps that keep them from joining.
  // Offset 1000 touches none of them, so the refusal comes from the count alone.
  EXPECT_EQ(reassemble_crypto(s, 1000, ByteSlice("x")), EngineError::ProtocolViolation);
  // More than 65536 bytes in a space are refused, in order or not.
  BareConnection d(false);
  PacketSpace& t = d->spaces[kInitialSpace];
  Bytes big(kMaxCryptoBytes, 1);
  // Exactly the maximum is accepted. The next byte in order is refused, and so is one further on
  // that would otherwise wait behind a gap.
  ASSERT_EQ(reassemble_crypto(t, 0, testing::slice(big)), EngineError::Ok);
  EXPECT_EQ(reassemble_crypto(t, kMaxCryptoBytes, ByteSlice("y")), EngineError::ProtocolViolation);
  EXPECT_EQ(reassemble_crypto(t, kMaxCryptoBytes + 5, ByteSlice("y")), EngineError::ProtocolViolation);
  EXPECT_EQ(t.crypto_received.size(), kMaxCryptoBytes);
}

TEST(FrameHandler, TokensKeepTheLastEight) {
  BareConnection c(true);
  // A client is needed, as a server refuses NEW_TOKEN. Each frame carries a one-byte token equal
  // to i, so the values show which tokens survived and in what order.
  for (uint8_t i = 1; i <= 9; ++i) ASSERT_EQ(apply(*c, {0x07, 0x01, i}, kApplicationSpace), EngineError::Ok);
  ASSERT_EQ(c->tokens.size(), kMaxTokens);
  EXPECT_EQ(c->tokens[0].ptr[0], 2) << "the ninth token dropped the first";
  EXPECT_EQ(c->tokens[7].ptr[0], 9);
}

TEST(FrameHandler, HandshakeDoneConfirmsAClientOnce) {
  BareConnection c(true);
  // Without this check the later expectations could pass on keys that were never installed.
  ASSERT_TRUE(c->spaces[kInitialSpace].write_keys.ready);
  ASSERT_EQ(apply(*c, hex("1e"), kApplicationSpace), EngineError::Ok);
  EXPECT_TRUE(c->handshake_confirmed);
  EXPECT_FALSE(c->spaces[kInitialSpace].write_keys.ready);
  EXPECT_FALSE(c->spaces[kInitialSpace].read_keys.ready);
  // A repeated HANDSHAKE_DONE is accepted even though the Initial keys are already gone.
  EXPECT_EQ(apply(*c, hex("1e"), kApplicationSpace), EngineError::Ok);
}

TEST(FrameHandler, FirstCloseIsKeptWithItsReasonCut) {
  BareConnection c(false);
  // An application close has no frame type field, so the reason length follows directly after the
  // code; 4101 is the 2-byte varint for 0x101.
  Bytes close = hex("1d4101"), reason(2000, 'r');
  close.push_back(0x47);  // reason length 2000 as a 2-byte varint: 0x47d0
  close.push_back(0xd0);
  close.insert(close.end(), reason.begin(), reason.end());
  ASSERT_EQ(apply(*c, close, kApplicationSpace), EngineError::Ok);
  // A later close of the other form is accepted, but it must not overwrite the stored code, kind
  // or reason.
  ASSERT_EQ(apply(*c, hex("1c0a0003616263"), kApplicationSpace), EngineError::Ok);
  EXPECT_TRUE(c->closed);
  EXPECT_TRUE(c->close_info.is_application);
  EXPECT_EQ(c->close_info.error_code, 0x101u);
  EXPECT_EQ(c->close_info.reason.slice().len, kMaxCloseReason);
}

TEST(FrameHandler, StreamFramesAtTheLocalLimit) {
  struct Case {
    uint64_t sequence;
    EngineError expected;
  };
  // The server allows 64 client bidirectional streams by default.
  const Case cases[] = {{63, EngineError::Ok}, {64, EngineError::StreamLimitError}};
  for (const Case& tc : cases) {
    BareConnection c(false);
    Bytes frame = {0x0a};
    const uint64_t id = tc.sequence << 2;
    // A client's bidirectional ID is the sequence shifted past two zero type bits, written as a
    // 2-byte varint. Sequence 63 gives ID 252 and bytes 40 fc; 64 gives ID 256 and bytes 41 00.
    frame.push_back(uint8_t(0x40 | (id >> 8)));
    frame.push_back(uint8_t(id));
    frame.push_back(0x01);
    frame.push_back(0xaa);
    EXPECT_EQ(apply(*c, frame, kApplicationSpace), tc.expected) << tc.sequence;
    // A refused frame must not leave a receive stream behind.
    EXPECT_EQ(c->streams->recv.find(id) != nullptr, ok(tc.expected));
  }
}

}  // namespace
}  // namespace vask::quic
