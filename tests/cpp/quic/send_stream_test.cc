/*
 * Tests the sending half of one stream on its own, without packets or a connection. Bytes are
 * queued with queue_stream_data, offered by next_send_chunk, recorded by mark_chunk_sent, and then
 * either acknowledged with ack_stream_range or put back with requeue_stream_range. Offering a
 * chunk changes nothing; only marking it moves the send offset or uses up a retransmit range.
 * Offsets count from the start of the stream, even after acknowledged bytes have left the buffer.
 * Each test ends by releasing its streams with send_stream_release.
 */
#include "quic/send_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace vask::quic {
namespace {

ByteSlice text(const char* s) { return ByteSlice(std::string_view(s)); }

// Copies the bytes, so the text doesn't depend on the stream's buffer afterwards.
std::string chunk_text(const SendChunk& c) { return std::string(c.data.view()); }

TEST(SendStream, QueueRulesAfterFinAndReset) {
  struct Case {
    const char* name;
    bool fin_first, reset_first;
    const char* bytes;
    bool fin;
    EngineError want;
  };
  // Once the end of the stream is fixed, by a FIN or a reset, the one write still accepted is an
  // empty one with FIN, because it changes nothing. An empty write without FIN is refused after a
  // FIN.
  const Case cases[] = {
      {"repeated empty FIN", true, false, "", true, EngineError::Ok},
      {"bytes after FIN", true, false, "x", false, EngineError::FinalSizeError},
      {"bytes with FIN after FIN", true, false, "x", true, EngineError::FinalSizeError},
      {"empty write without FIN after FIN", true, false, "", false, EngineError::FinalSizeError},
      {"bytes on a reset stream", false, true, "x", false, EngineError::FinalSizeError},
      {"empty FIN on a reset stream", false, true, "", true, EngineError::Ok},
  };
  for (const Case& c : cases) {
    QuicStream s;
    ASSERT_EQ(queue_stream_data(s, text("abc"), c.fin_first), EngineError::Ok);
    if (c.reset_first) reset_send_stream(s, 7);
    EXPECT_EQ(queue_stream_data(s, text(c.bytes), c.fin), c.want) << c.name;
    // Holds for accepted and refused writes alike: only the 3 bytes of the first write count.
    EXPECT_EQ(s.end_offset(), 3u) << c.name;
    send_stream_release(s);
  }
}

TEST(SendStream, NewDataIsHandedOutInOrderWithFinOnTheLastPiece) {
  QuicStream s;
  ASSERT_EQ(queue_stream_data(s, text("hello world"), true), EngineError::Ok);
  // Room for 5 of the 11 bytes, so the FIN is held back; the second chunk covers offsets 5 to 10
  // and ends the data, so it carries the FIN.
  SendChunk a = next_send_chunk(s, 5);
  ASSERT_TRUE(a.present);
  EXPECT_EQ(a.offset, 0u);
  EXPECT_EQ(chunk_text(a), "hello");
  EXPECT_FALSE(a.fin);
  mark_chunk_sent(s, a.offset, a.length, a.fin);
  SendChunk b = next_send_chunk(s, 100);
  EXPECT_EQ(b.offset, 5u);
  EXPECT_EQ(chunk_text(b), " world");
  EXPECT_TRUE(b.fin);
  mark_chunk_sent(s, b.offset, b.length, b.fin);
  EXPECT_TRUE(s.fin_sent);
  EXPECT_FALSE(next_send_chunk(s, 100).present);
  EXPECT_FALSE(has_data_to_send(s));
  send_stream_release(s);
}

TEST(SendStream, BareFinOnlyWhenEverythingWasSent) {
  QuicStream s;
  ASSERT_EQ(queue_stream_data(s, text("ab"), false), EngineError::Ok);
  ASSERT_EQ(queue_stream_data(s, text(""), true), EngineError::Ok);
  // A FIN sent now would claim that the stream ends at offset 0, while its final size is 2.
  EXPECT_FALSE(next_send_chunk(s, 0).present) << "bytes still unsent";
  SendChunk c = next_send_chunk(s, 2);
  EXPECT_TRUE(c.fin);
  mark_chunk_sent(s, 0, 2, false);  // the flush sent the bytes without the FIN
  // The bytes were marked as sent without the FIN, so it is still owed and goes out alone at the
  // end offset, 2. It needs no room for data, hence the limit of 0.
  SendChunk fin = next_send_chunk(s, 0);
  ASSERT_TRUE(fin.present);
  EXPECT_EQ(fin.offset, 2u);
  EXPECT_EQ(fin.length, 0u);
  EXPECT_TRUE(fin.fin);

  // A stream closed without any data still has to tell the peer, with an empty chunk at offset 0.
  QuicStream only_fin;
  ASSERT_EQ(queue_stream_data(only_fin, text(""), true), EngineError::Ok);
  SendChunk f = next_send_chunk(only_fin, 100);
  ASSERT_TRUE(f.present);
  EXPECT_EQ(f.offset, 0u);
  EXPECT_EQ(f.length, 0u);
  EXPECT_TRUE(f.fin);
  send_stream_release(s);
  send_stream_release(only_fin);
}

TEST(SendStream, LostRangeIsResentFirstAndCarriesTheLostFinWhenItFits) {
  QuicStream s;
  ASSERT_EQ(queue_stream_data(s, text("0123456789"), true), EngineError::Ok);
  mark_chunk_sent(s, 0, 10, true);
  // Offsets 6 to 9 are lost together with the FIN; 0 to 5 stay in flight.
  ASSERT_EQ(requeue_stream_range(s, 6, 4, true), EngineError::Ok);
  EXPECT_TRUE(s.fin_to_resend);

  SendChunk part = next_send_chunk(s, 3);
  EXPECT_EQ(part.offset, 6u);
  EXPECT_EQ(chunk_text(part), "678");
  EXPECT_FALSE(part.fin) << "the FIN goes only with the last byte";

  // The 3-byte chunk above was never marked as sent, so the range still starts at 6 and is offered
  // again in full.
  SendChunk whole = next_send_chunk(s, 4);
  EXPECT_EQ(chunk_text(whole), "6789");
  EXPECT_TRUE(whole.fin);
  mark_chunk_sent(s, whole.offset, whole.length, whole.fin);
  EXPECT_TRUE(s.retransmit.empty());
  EXPECT_FALSE(s.fin_to_resend);
  EXPECT_EQ(s.send_offset, 10u) << "a retransmission does not move the send offset";
  send_stream_release(s);
}

TEST(SendStream, RequeueBelowTheAcknowledgedOffsetOnlyResendsTheFin) {
  QuicStream s;
  ASSERT_EQ(queue_stream_data(s, text("abcd"), true), EngineError::Ok);
  mark_chunk_sent(s, 0, 4, true);
  // The bytes are acknowledged but the FIN is not, as when another copy of the data went out
  // without it.
  ASSERT_EQ(ack_stream_range(s, 0, 4, false), EngineError::Ok);
  // Resending acknowledged bytes is pointless, and they may be gone from the buffer, so the range
  // is dropped. The FIN can't be dropped with it: it goes out as an empty chunk at offset 4.
  ASSERT_EQ(requeue_stream_range(s, 0, 4, true), EngineError::Ok);
  EXPECT_TRUE(s.retransmit.empty());
  EXPECT_TRUE(s.fin_to_resend);
  SendChunk f = next_send_chunk(s, 100);
  EXPECT_TRUE(f.present && f.fin && f.length == 0 && f.offset == 4);
  send_stream_release(s);
}

TEST(SendStream, AcknowledgementAboveAGapIsHeldThenMerged) {
  QuicStream s;
  ASSERT_EQ(queue_stream_data(s, text("0123456789"), true), EngineError::Ok);
  mark_chunk_sent(s, 0, 5, false);
  mark_chunk_sent(s, 5, 5, true);
  // Offsets 0 to 4 are still open, so acked_offset can't move and 5 to 9 are held as one range.
  // The FIN's acknowledgement must be remembered too: the later call passes false, yet the stream
  // then counts as finished.
  ASSERT_EQ(ack_stream_range(s, 5, 5, true), EngineError::Ok);
  EXPECT_EQ(s.acked_offset, 0u);
  ASSERT_EQ(s.acked.size(), 1u);
  EXPECT_FALSE(send_stream_finished(s));
  ASSERT_EQ(ack_stream_range(s, 0, 5, false), EngineError::Ok);
  EXPECT_EQ(s.acked_offset, 10u);
  EXPECT_TRUE(s.acked.empty());
  // Ten bytes are far fewer than the dead prefix that is left in place further down, but here no
  // live byte remains after it.
  EXPECT_EQ(s.buffer.size(), 0u) << "fully acknowledged bytes are discarded";
  EXPECT_TRUE(send_stream_finished(s));
  send_stream_release(s);
}

// A probe timeout resends the data of a packet that stays in flight. When
// another copy of those bytes was already acknowledged above a gap, the
// requeued range lies inside the held acknowledgement; once the gap closes
// it must go, or it would point below the start of the buffer.
TEST(SendStream, RetransmitRangeInsideHeldAckIsDroppedWhenTheGapCloses) {
  QuicStream s;
  ASSERT_EQ(queue_stream_data(s, text("0123456789ABCDEF"), false), EngineError::Ok);
  mark_chunk_sent(s, 0, 8, false);
  mark_chunk_sent(s, 8, 8, false);
  ASSERT_EQ(ack_stream_range(s, 8, 8, false), EngineError::Ok);  // a resent copy, held above the gap
  ASSERT_EQ(requeue_stream_range(s, 8, 8, false), EngineError::Ok);  // probe of the original packet
  ASSERT_EQ(ack_stream_range(s, 0, 8, false), EngineError::Ok);
  EXPECT_EQ(s.acked_offset, 16u);
  EXPECT_TRUE(s.retransmit.empty());
  EXPECT_FALSE(next_send_chunk(s, 100).present);
  send_stream_release(s);
}

TEST(SendStream, DeadBytesAreCompactedOnlyPastTheThreshold) {
  QuicStream s;
  // 70010 bytes in all. The first acknowledgement leaves 1000 dead bytes in front, which stay, so
  // that small acknowledgements don't each move the rest of the buffer. The second brings them to
  // 70000, which are cut off and leave the 10 live ones.
  std::string big(70000, 'x');
  big += "tail-bytes";
  ASSERT_EQ(queue_stream_data(s, ByteSlice(std::string_view(big)), false), EngineError::Ok);
  mark_chunk_sent(s, 0, big.size(), false);
  ASSERT_EQ(ack_stream_range(s, 0, 1000, false), EngineError::Ok);
  EXPECT_EQ(s.acked_prefix, 1000u) << "small dead prefix stays in place";
  ASSERT_EQ(ack_stream_range(s, 1000, 69000, false), EngineError::Ok);
  EXPECT_EQ(s.acked_prefix, 0u);
  EXPECT_EQ(s.buffer.size(), 10u);
  EXPECT_EQ(s.acked_offset, 70000u);
  // Stream offset 70000 is now the first byte of the buffer. Reading back the right text shows
  // that the lookup follows the compaction.
  ASSERT_EQ(requeue_stream_range(s, 70000, 10, false), EngineError::Ok);
  SendChunk c = next_send_chunk(s, 100);
  EXPECT_EQ(c.offset, 70000u);
  EXPECT_EQ(chunk_text(c), "tail-bytes");
  send_stream_release(s);
}

TEST(SendStream, FinishedRules) {
  struct Case {
    const char* name;
    bool fin, ack_all, ack_fin, reset, reset_acked;
    bool want;
  };
  // Finished here means that nothing is waiting for an acknowledgement, not that the stream is
  // closed: the first row has no FIN and could still be written to. After a reset only the reset's
  // own acknowledgement counts, whether or not the bytes were acknowledged.
  const Case cases[] = {
      {"all acked, no FIN queued", false, true, false, false, false, true},
      {"all acked, FIN queued not acked", true, true, false, false, false, false},
      {"all acked with FIN", true, true, true, false, false, true},
      {"bytes unacked", true, false, false, false, false, false},
      {"reset not acked", false, true, false, true, false, false},
      {"reset acked with bytes unacked", false, false, false, true, true, true},
  };
  for (const Case& c : cases) {
    QuicStream s;
    ASSERT_EQ(queue_stream_data(s, text("abc"), c.fin), EngineError::Ok);
    mark_chunk_sent(s, 0, 3, c.fin);
    if (c.ack_all) { ASSERT_EQ(ack_stream_range(s, 0, 3, c.ack_fin), EngineError::Ok); }
    if (c.reset) reset_send_stream(s, 1);
    s.reset_acked = c.reset_acked;
    EXPECT_EQ(send_stream_finished(s), c.want) << c.name;
    send_stream_release(s);
  }
}

TEST(SendStream, ResetKeepsTheFirstCodeAndFinalSize) {
  QuicStream s;
  ASSERT_EQ(queue_stream_data(s, text("abcdef"), false), EngineError::Ok);
  mark_chunk_sent(s, 0, 4, false);
  reset_send_stream(s, 9);
  // Moves the send offset on to 6, so that a second reset taking its values afresh would show up
  // as final size 6. QUIC does not let a final size change once it is known, so the 4 of the first
  // reset has to stay.
  mark_chunk_sent(s, 4, 2, false);
  reset_send_stream(s, 10);
  EXPECT_EQ(s.reset_error_code, 9u);
  EXPECT_EQ(s.final_size, 4u);
  send_stream_release(s);
}

}  // namespace
}  // namespace vask::quic
