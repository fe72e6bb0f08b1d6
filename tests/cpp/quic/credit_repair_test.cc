// Credit frames and HANDSHAKE_DONE survive loss: a lost or probed one is
// sent again with the value current by then, and a peer that reports itself
// blocked gets the current limit again.
#include <gtest/gtest.h>

#include <functional>

#include "connection_pair.h"
#include "quic/flow_control.h"
#include "quic/frame_handler.h"
#include "quic/loss_repair.h"
#include "quic/packet_assembly.h"
#include "quic/stream_frames.h"

namespace vask::quic {
namespace {

using testing::BareConnection;
using testing::Bytes;

// The first frame of each queued datagram (1-RTT, application write keys).
std::vector<QuicFrame> sent_frames(QuicConnection& c, std::vector<Bytes>* keep) {
  // The frames are decoded from the copies in `keep`, so any slices they hold stay valid after p
  // is gone. The caller must keep that vector alive as long as the frames, and pass it in empty,
  // since whatever it holds is decoded.
  std::vector<QuicFrame> out;
  for (size_t i = 0; i < quic_datagram_count(c); ++i) {
    OutboundDatagram d = quic_datagram_at(c, i);
    UnprotectedPacket p = unprotect_packet_raw(false, 0, d.data, 1 + c.destination_cid.slice().len, false,
                                               c.spaces[kApplicationSpace].write_keys, 0, false);
    EXPECT_EQ(p.error, EngineError::Ok);
    keep->push_back(testing::bytes(p.plaintext));
  }
  for (const Bytes& b : *keep) out.push_back(decode_frame(testing::slice(b)));
  // Emptying the queue lets the next count cover new datagrams alone.
  quic_clear_datagrams(c);
  return out;
}

// A server with 1-RTT keys and a clock, one peer bidirectional stream with
// 1000 bytes received and consumed.
struct Server {
  // The record is the server side, so stream 0, which a client opens, is a peer stream here.
  BareConnection c{false};
  Server() {
    testing::install_app_keys(c->spaces[kApplicationSpace].write_keys, 1);
    // A server may send an unvalidated address no more than three times what it received. Nothing
    // has been received here, so without this flag the flush could be held back.
    c->address_validated = true;
    c.set_clock(1000);
    // The stream has a limit of 4000 and a window of 4000, with 1000 bytes received and 1000
    // consumed. Raising the limit therefore gives 1000 + 4000 = 5000, which differs from the
    // current 4000 and shows which of the two was sent.
    EXPECT_EQ(c->receive_credits.put(0, ReceiveCredit{4000, 1000, 1000, 4000}), EngineError::Ok);
  }
};

// Fields that a frame kind does not carry are left at 0 or false and are not compared.
struct Expected {
  FrameKind kind;
  uint64_t maximum;  // MAX_DATA / MAX_STREAM_DATA / MAX_STREAMS value
  bool bidirectional;
};

// Each case sends one frame, optionally changes the state, and then loses the packet in two ways:
// declared lost, or still unacknowledged when the probe timer fires. Both must lead to the same
// frame, built from the state at resend time and not from a saved copy.
TEST(CreditRepair, LostOrProbedFrameIsSentAgainWithTheCurrentValue) {
  struct Case {
    const char* name;
    std::function<void(QuicConnection&)> owe;     // what the first flush sends
    std::function<void(QuicConnection&)> change;  // between sending and the loss
    // False means the frame must not come back: a declared loss then sends nothing, and a probe
    // sends a PING.
    bool resent;
    Expected frame;
  };
  const Case cases[] = {
      {"MAX_DATA", [](QuicConnection& c) { c.max_data_owed = true; }, nullptr, true,
       {FrameKind::MaxData, 1 << 20, false}},
      {"MAX_STREAM_DATA", [](QuicConnection& c) { EXPECT_EQ(queue_max_stream_data(c, 0), EngineError::Ok); },
       nullptr, true, {FrameKind::MaxStreamData, 1000 + 4000, false}},
      {"MAX_STREAMS bidirectional", [](QuicConnection& c) { c.max_streams_bidi_owed = true; }, nullptr, true,
       {FrameKind::MaxStreams, 64, true}},
      {"MAX_STREAMS unidirectional", [](QuicConnection& c) { c.max_streams_uni_owed = true; }, nullptr, true,
       {FrameKind::MaxStreams, 64, false}},
      {"HANDSHAKE_DONE", [](QuicConnection& c) { c.handshake_done_owed = true; }, nullptr, true,
       {FrameKind::HandshakeDone, 0, false}},
      // One frame, with the raised value, repairs the loss and the update.
      {"MAX_DATA lost while an update is owed",
       [](QuicConnection& c) { c.max_data_owed = true; },
       [](QuicConnection& c) {
         // The new limit is consumed bytes plus the window: 600000 + 1048576 = 1648576. Repeating
         // the lost value would give 1048576.
         c.consumed_bytes = 600000;
         c.max_data_owed = true;
       },
       true, {FrameKind::MaxData, 600000 + (1 << 20), false}},
      // The newer MAX_DATA carries the current value and has its own repair.
      {"MAX_DATA superseded by a newer one",
       [](QuicConnection& c) { c.max_data_owed = true; },
       [](QuicConnection& c) {
         c.consumed_bytes = 5000;
         c.max_data_owed = true;
         // This flush puts the newer MAX_DATA in a second packet before the first is reported
         // lost. The first packet's value is then out of date and needs no repair.
         EXPECT_EQ(send_pending_frames(c), EngineError::Ok);
         quic_clear_datagrams(c);
       },
       false, {}},
      {"MAX_STREAM_DATA for a stream whose final size is known",
       [](QuicConnection& c) { EXPECT_EQ(queue_max_stream_data(c, 0), EngineError::Ok); },
       [](QuicConnection& c) {
         // The FIN fixes the stream's final size, so the peer can use no further credit on it.
         EXPECT_EQ(apply_stream_frame(c, *c.streams, 0, 0, ByteSlice("x"), true), EngineError::Ok);
       },
       false, {}},
  };
  for (const Case& tc : cases) {
    for (bool by_probe : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (by_probe ? ", probe timeout" : ", declared lost"));
      // A new record for each run, so that packet numbers, owed flags and probe counts do not
      // carry over.
      Server s;
      QuicConnection& c = *s.c;
      tc.owe(c);
      ASSERT_EQ(send_pending_frames(c), EngineError::Ok);
      ASSERT_EQ(quic_datagram_count(c), 1u);
      // Read before `change` runs, since that step may send another packet and advance the
      // counter.
      const uint64_t pn = c.spaces[kApplicationSpace].next_packet_number - 1;
      quic_clear_datagrams(c);
      if (tc.change) tc.change(c);
      if (by_probe) {
        // The timeout handler queues the probe itself, so this branch needs no flush.
        Timeout t = quic_next_timeout(c);
        ASSERT_TRUE(t.present);
        ASSERT_EQ(quic_handle_timeout(c, t.time), EngineError::Ok);
      } else {
        // Repair marks what is owed again, and the flush after it builds the packet. The loss is
        // reported by hand, without waiting for acknowledgements or time to pass.
        Vec<uint64_t> lost;
        ASSERT_EQ(lost.push_back(pn), EngineError::Ok);
        ASSERT_EQ(repair_lost_packets(c, kApplicationSpace, lost, c.last_time), EngineError::Ok);
        ASSERT_EQ(send_pending_frames(c), EngineError::Ok);
      }
      std::vector<Bytes> keep;
      std::vector<QuicFrame> frames = sent_frames(c, &keep);
      if (!tc.resent) {
        // A probe still sends something ack-eliciting: a PING.
        ASSERT_EQ(frames.size(), by_probe ? 1u : 0u);
        if (by_probe) { EXPECT_EQ(frames[0].kind, FrameKind::Ping); }
        continue;
      }
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].kind, tc.frame.kind);
      // HANDSHAKE_DONE is a bare type byte, so there is no value to compare.
      if (tc.frame.kind == FrameKind::HandshakeDone) continue;
      EXPECT_EQ(frames[0].maximum, tc.frame.maximum);
      if (tc.frame.kind == FrameKind::MaxStreams) { EXPECT_EQ(frames[0].bidirectional, tc.frame.bidirectional); }
      if (tc.frame.kind == FrameKind::MaxStreamData) { EXPECT_EQ(frames[0].stream_id, 0u); }
    }
  }
}

TEST(CreditRepair, AcknowledgedFrameIsNotSentAgain) {
  Server s;
  QuicConnection& c = *s.c;
  c.max_data_owed = true;
  c.handshake_done_owed = true;
  ASSERT_EQ(send_pending_frames(c), EngineError::Ok);
  // The two frames leave in separate datagrams, which is why packet numbers 0 and 1 are both
  // acknowledged below.
  ASSERT_EQ(quic_datagram_count(c), 2u);
  quic_clear_datagrams(c);
  Vec<uint64_t> acked;
  for (uint64_t pn : {0, 1}) ASSERT_EQ(acked.push_back(pn), EngineError::Ok);
  // Settling has to come before the repair: it removes what the later loss report would otherwise
  // find and send again.
  ASSERT_EQ(settle_acked_packets(c, kApplicationSpace, acked), EngineError::Ok);
  // A loss reported after the acknowledgement finds nothing to repair.
  ASSERT_EQ(repair_lost_packets(c, kApplicationSpace, acked, c.last_time), EngineError::Ok);
  ASSERT_EQ(send_pending_frames(c), EngineError::Ok);
  EXPECT_EQ(quic_datagram_count(c), 0u);
}

TEST(CreditRepair, BlockedPeerGetsTheCurrentLimitAgain) {
  struct Case {
    const char* name;
    Bytes frame;
    Expected answer;
  };
  // The values are two-byte variable-length integers, whose top two bits give the size: 40 64 is
  // 100, 4f a0 is 4000 and 40 40 is 64. The 00 in the second case is the stream ID. The answer
  // does not depend on the limit the peer names: DATA_BLOCKED at 100 is answered with 1048576.
  const Case cases[] = {
      {"DATA_BLOCKED", testing::hex("14 40 64"), {FrameKind::MaxData, 1 << 20, false}},
      {"STREAM_DATA_BLOCKED", testing::hex("15 00 4f a0"), {FrameKind::MaxStreamData, 4000, false}},
      {"STREAMS_BLOCKED bidirectional", testing::hex("16 40 40"), {FrameKind::MaxStreams, 64, true}},
      {"STREAMS_BLOCKED unidirectional", testing::hex("17 40 40"), {FrameKind::MaxStreams, 64, false}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Server s;
    QuicConnection& c = *s.c;
    // The stream the peer reports on exists with its credit entry.
    ASSERT_EQ(apply_stream_frame(c, *c.streams, 0, 0, ByteSlice("abc"), false), EngineError::Ok);
    QuicFrame f = decode_frame(testing::slice(tc.frame));
    ASSERT_EQ(f.error, EngineError::Ok);
    // Handling the frame records that an answer is owed; the datagram appears with the flush. For
    // the stream case the answer restates the limit of 4000 and does not raise it to 5000.
    ASSERT_EQ(handle_frame(c, f, kApplicationSpace, false, c.last_time), EngineError::Ok);
    ASSERT_EQ(send_pending_frames(c), EngineError::Ok);
    std::vector<Bytes> keep;
    std::vector<QuicFrame> frames = sent_frames(c, &keep);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, tc.answer.kind);
    EXPECT_EQ(frames[0].maximum, tc.answer.maximum);
    if (tc.answer.kind == FrameKind::MaxStreams) { EXPECT_EQ(frames[0].bidirectional, tc.answer.bidirectional); }
  }
}

}  // namespace
}  // namespace vask::quic
