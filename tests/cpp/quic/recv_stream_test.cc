/*
 * Feeds pieces of data to a QuicRecvStream and checks the results through its readable bytes and
 * its fields. Data that joins the contiguous part becomes readable at once, while data above a gap
 * waits in segments until the gap is filled. The tests follow both paths, then the rules built on
 * them: how the highest offset is counted, when a final size is refused, how many segments may be
 * held, and how reading or a reset moves the state. Table cases each use a fresh stream, so
 * nothing carries over from one to the next.
 */
#include "quic/recv_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vask::quic {
namespace {

ByteSlice text(std::string_view s) { return ByteSlice(s); }

// Copies the unread bytes into a string, so a result taken earlier can be compared after the
// stream has changed.
std::string unread(const QuicRecvStream& s) { return std::string(unread_bytes(s).view()); }

struct Piece {
  uint64_t offset;
  const char* data;
  bool fin;
};

TEST(RecvStream, ReassemblesOutOfOrderAndOverlappingPieces) {
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::string want;
    // The highest end offset seen, including data still behind a gap: "ab" at 0 and "ef" at 4 give
    // 6, although only "ab" is readable.
    uint64_t want_highest;
  };
  const std::string alphabet = "abcdefghijklmnop";
  const Case cases[] = {
      {"in order", {{0, "abcd", false}, {4, "efgh", false}}, "abcdefgh", 8},
      {"reversed", {{12, "mnop", false}, {8, "ijkl", false}, {4, "efgh", false}, {0, "abcd", false}},
       "abcdefghijklmnop", 16},
      {"overlap with contiguous data", {{0, "abcdef", false}, {3, "defghi", false}}, "abcdefghi", 9},
      {"duplicate segments held", {{4, "ef", false}, {4, "ef", false}, {0, "abcd", false}}, "abcdef", 6},
      {"segment swallowed by a longer one",
       {{6, "gh", false}, {4, "efghij", false}, {0, "abcd", false}}, "abcdefghij", 10},
      {"chain of segments joined in one pass",
       {{2, "cd", false}, {6, "gh", false}, {4, "ef", false}, {0, "ab", false}}, "abcdefgh", 8},
      {"stale data below contiguous is ignored", {{0, "abcd", false}, {1, "bc", false}}, "abcd", 4},
      {"gap keeps later data back", {{0, "ab", false}, {4, "ef", false}}, "ab", 6},
  };
  for (const Case& c : cases) {
    QuicRecvStream s;
    for (const Piece& p : c.pieces) {
      RecvResult r = receive_stream_data(s, p.offset, text(p.data), p.fin);
      ASSERT_EQ(r.error, EngineError::Ok) << c.name;
    }
    EXPECT_EQ(unread(s), c.want) << c.name;
    EXPECT_EQ(s.highest_received, c.want_highest) << c.name;
    recv_stream_release(s);
  }
}

// Counts only bytes waiting above a gap, not the contiguous ones. Overlapping segments would be
// counted twice, which is how the tests below notice a byte stored more than once.
uint64_t held_bytes(const QuicRecvStream& s) {
  uint64_t n = 0;
  for (const RecvSegment& seg : s.segments) n += seg.length;
  return n;
}

// No piece in the table starts at offset 0, so everything stays in segments until the final "a"
// arrives. In "pieces overlapping their neighbours" the four pieces carry 10 bytes but cover only
// offsets 1 to 7, hence 7 held.
TEST(RecvStream, OutOfOrderBytesAreHeldOnce) {
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    uint64_t want_held;
    std::string want_after_gap;  // once "a" arrives at offset 0
  };
  const Case cases[] = {
      {"same piece repeated", {{1, "bcdef", false}, {1, "bcdef", false}, {1, "bcdef", false}}, 5, "abcdef"},
      {"piece inside a held one", {{1, "bcdef", false}, {2, "cd", false}}, 5, "abcdef"},
      {"piece over two held ones and the gaps", {{2, "c", false}, {5, "f", false}, {1, "bcdefg", false}}, 6,
       "abcdefg"},
      {"pieces overlapping their neighbours",
       {{2, "cd", false}, {6, "gh", false}, {3, "defg", false}, {1, "bc", false}}, 7, "abcdefgh"},
      {"longer piece over a shorter one", {{3, "d", false}, {1, "bcdefgh", false}}, 7, "abcdefgh"},
  };
  for (const Case& c : cases) {
    QuicRecvStream s;
    for (const Piece& p : c.pieces) ASSERT_EQ(receive_stream_data(s, p.offset, text(p.data), p.fin).error, EngineError::Ok) << c.name;
    EXPECT_EQ(held_bytes(s), c.want_held) << c.name;
    // Segments must be sorted and must not overlap, but "less or equal" lets two of them touch
    // without being merged, unlike the ranges of a RangeSet.
    for (size_t i = 1; i < s.segments.size(); ++i)
      EXPECT_LE(s.segments[i - 1].offset + s.segments[i - 1].length, s.segments[i].offset) << c.name;
    // The byte at 0 closes the only gap, so all held data must become readable in this one call
    // and leave no segment behind.
    ASSERT_EQ(receive_stream_data(s, 0, text("a"), false).error, EngineError::Ok) << c.name;
    EXPECT_EQ(unread(s), c.want_after_gap) << c.name;
    EXPECT_TRUE(s.segments.empty()) << c.name;
    recv_stream_release(s);
  }
}

TEST(RecvStream, RepeatedOutOfOrderDataDoesNotGrow) {
  // A peer re-sending the same large piece above a gap must not make the
  // stream hold more than the piece.
  QuicRecvStream s;
  // The loop offers 200 times 60000 bytes, 12 million in total, while the stream may hold just
  // 60000.
  const std::string piece(60000, 'p');
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(receive_stream_data(s, 1, ByteSlice(std::string_view(piece)), false).error, EngineError::Ok);
  EXPECT_EQ(s.segments.size(), 1u);
  EXPECT_EQ(held_bytes(s), piece.size());
  ASSERT_EQ(receive_stream_data(s, 0, text("p"), false).error, EngineError::Ok);
  EXPECT_EQ(unread_count(s), piece.size() + 1);
  recv_stream_release(s);
}

TEST(RecvStream, NewlyCountedIsTheGrowthOfTheHighestOffset) {
  QuicRecvStream s;
  // Counts 13 rather than 3, because the end offset rises from 0 to 13 and the missing bytes 0 to
  // 9 are included.
  EXPECT_EQ(receive_stream_data(s, 10, text("abc"), false).newly_counted, 13u);
  // These bytes were already counted when the piece above them arrived, so filling the gap adds
  // nothing.
  EXPECT_EQ(receive_stream_data(s, 0, text("0123456789"), false).newly_counted, 0u);
  // The piece ends at 16 and the highest offset was 13, so only 3 of its 4 bytes are new.
  EXPECT_EQ(receive_stream_data(s, 12, text("cdef"), false).newly_counted, 3u);
  EXPECT_EQ(s.highest_received, 16u);
  recv_stream_release(s);
}

// A FIN fixes the final size at the end of its piece. Later data may repeat bytes within that size
// but not pass it, and the FIN itself may not fall below the highest offset seen. With "ij" at 8
// the highest is 10, so an empty FIN at 10 is accepted and one ending at 4 is refused.
TEST(RecvStream, FinalSizeRules) {
  struct Case {
    const char* name;
    std::vector<Piece> before;
    Piece next;
    EngineError want;
  };
  const Case cases[] = {
      {"duplicate ending at the final size with FIN", {{0, "abcd", true}}, {2, "cd", true}, EngineError::Ok},
      {"data inside the final size without FIN", {{0, "abcd", true}}, {0, "ab", false}, EngineError::Ok},
      {"data beyond the final size", {{0, "abcd", true}}, {2, "cde", false}, EngineError::FinalSizeError},
      {"FIN at another size", {{0, "abcd", true}}, {0, "abc", true}, EngineError::FinalSizeError},
      {"FIN below bytes already received", {{0, "abcdef", false}}, {0, "abcd", true}, EngineError::FinalSizeError},
      {"FIN below out-of-order bytes", {{8, "ij", false}}, {0, "abcd", true}, EngineError::FinalSizeError},
      {"FIN at the highest offset seen", {{8, "ij", false}}, {10, "", true}, EngineError::Ok},
  };
  for (const Case& c : cases) {
    QuicRecvStream s;
    for (const Piece& p : c.before) ASSERT_EQ(receive_stream_data(s, p.offset, text(p.data), p.fin).error, EngineError::Ok);
    // Saved so that a refused piece can be shown to leave both the count and the readable data as
    // they were.
    uint64_t highest = s.highest_received;
    std::string before = unread(s);
    RecvResult r = receive_stream_data(s, c.next.offset, text(c.next.data), c.next.fin);
    EXPECT_EQ(r.error, c.want) << c.name;
    if (!ok(r.error)) {
      EXPECT_EQ(s.highest_received, highest) << c.name;
      EXPECT_EQ(unread(s), before) << c.name;
    }
    recv_stream_release(s);
  }
}

TEST(RecvStream, EmptyPiecesHoldNoSegment) {
  QuicRecvStream s;
  // Sends exactly kMaxStreamSegments empty pieces at separate offsets. If each took a segment, the
  // limit would be reached and the "x" below would be refused.
  for (uint64_t off = 10; off < 10 + 2 * kMaxStreamSegments; off += 2)
    ASSERT_EQ(receive_stream_data(s, off, ByteSlice(), false).error, EngineError::Ok);
  EXPECT_EQ(s.segments.size(), 0u);
  EXPECT_EQ(receive_stream_data(s, 5, text("x"), false).error, EngineError::Ok);
  EXPECT_EQ(s.segments.size(), 1u);
  recv_stream_release(s);
}

TEST(RecvStream, EndPastTwoToTheSixtyFourIsAFinalSizeError) {
  QuicRecvStream s;
  // The end would be UINT64_MAX - 1 + 3, which wraps to 1 in 64 bits. Without an overflow check
  // the piece would look as if it ended near the start of the stream.
  EXPECT_EQ(receive_stream_data(s, UINT64_MAX - 1, text("abc"), false).error, EngineError::FinalSizeError);
  EXPECT_EQ(s.segments.size(), 0u);
}

TEST(RecvStream, SegmentLimitAtAndBeyond) {
  QuicRecvStream s;
  // One-byte pieces at 2, 4, 6 and so on leave a missing byte between neighbours, so none can join
  // and each needs its own segment.
  for (size_t i = 0; i < kMaxStreamSegments; ++i)
    ASSERT_EQ(receive_stream_data(s, 2 * (i + 1), text("x"), false).error, EngineError::Ok) << i;
  EXPECT_EQ(s.segments.size(), kMaxStreamSegments);
  EXPECT_EQ(receive_stream_data(s, 4000, text("x"), false).error, EngineError::StreamBufferExceeded);
  EXPECT_EQ(s.segments.size(), kMaxStreamSegments);
  EXPECT_EQ(s.highest_received, 2 * kMaxStreamSegments + 1) << "a refused piece is not counted";
  // In-order data is still accepted and drains the segments it reaches.
  ASSERT_EQ(receive_stream_data(s, 0, text("ab"), false).error, EngineError::Ok);
  // "ab" covers 0 and 1 and meets the segment at 2, which brings the contiguous end to 3. Byte 3
  // is missing, so the segment at 4 and those above it stay, one fewer than before.
  EXPECT_EQ(s.contiguous_offset, 3u);
  EXPECT_EQ(s.segments.size(), kMaxStreamSegments - 1);
  recv_stream_release(s);
}

TEST(RecvStream, StateFollowsFinAndReads) {
  QuicRecvStream s;
  // The FIN sets the final size to 6 while bytes 0 to 3 are still missing.
  ASSERT_EQ(receive_stream_data(s, 4, text("ef"), true).error, EngineError::Ok);
  EXPECT_EQ(s.state, RecvState::SizeKnown) << "FIN with data missing";
  ASSERT_EQ(receive_stream_data(s, 0, text("abcd"), false).error, EngineError::Ok);
  EXPECT_EQ(s.state, RecvState::SizeKnown) << "all there, not read";
  consume_stream_bytes(s, 5);
  EXPECT_EQ(s.state, RecvState::SizeKnown);
  // Only one byte is left unread, so the request for 100 must stop at the final size, and reading
  // that byte is what moves the state to DataRead.
  consume_stream_bytes(s, 100);
  EXPECT_EQ(s.state, RecvState::DataRead);
  EXPECT_EQ(s.read_offset, 6u) << "only unread bytes are consumed";
  recv_stream_release(s);

  // An empty FIN at offset 0 gives a final size of 0. Nothing remains to be read, so the stream
  // must finish without a call to consume_stream_bytes.
  QuicRecvStream empty_fin;
  ASSERT_EQ(receive_stream_data(empty_fin, 0, text(""), true).error, EngineError::Ok);
  EXPECT_EQ(empty_fin.state, RecvState::DataRead) << "FIN with everything received and read";
}

TEST(RecvStream, ResetRules) {
  struct Case {
    const char* name;
    std::vector<Piece> before;
    uint64_t final_size;
    EngineError want;
    // The final size minus the highest offset already received: 10 - 4 = 6 when "abcd" came first,
    // 0 when the size was already known. It is compared only when the reset succeeds.
    uint64_t want_counted;
  };
  const Case cases[] = {
      {"no data yet", {}, 100, EngineError::Ok, 100},
      {"final size above received", {{0, "abcd", false}}, 10, EngineError::Ok, 6},
      {"final size equal to a known one", {{0, "abcd", true}}, 4, EngineError::Ok, 0},
      {"final size differs from a known one", {{0, "abcd", true}}, 5, EngineError::FinalSizeError, 0},
      {"final size below received bytes", {{0, "abcdef", false}}, 4, EngineError::FinalSizeError, 0},
  };
  for (const Case& c : cases) {
    QuicRecvStream s;
    for (const Piece& p : c.before) ASSERT_EQ(receive_stream_data(s, p.offset, text(p.data), p.fin).error, EngineError::Ok);
    // A refused reset must leave the stream in this state, whether or not a FIN had already fixed
    // its size.
    RecvState state = s.state;
    RecvResult r = reset_receive_stream(s, 42, c.final_size);
    EXPECT_EQ(r.error, c.want) << c.name;
    if (ok(r.error)) {
      EXPECT_EQ(r.newly_counted, c.want_counted) << c.name;
      EXPECT_EQ(s.state, RecvState::ResetReceived) << c.name;
      EXPECT_EQ(s.reset_error_code, 42u) << c.name;
      EXPECT_EQ(s.final_size, c.final_size) << c.name;
    } else {
      EXPECT_EQ(s.state, state) << c.name;
      EXPECT_FALSE(s.reset_received) << c.name;
    }
    recv_stream_release(s);
  }
}

TEST(RecvStream, ConsumingCompactsOnlyPastTheThreshold) {
  QuicRecvStream s;
  std::string big(70000, 'y');
  big += "rest";
  ASSERT_EQ(receive_stream_data(s, 0, ByteSlice(std::string_view(big)), false).error, EngineError::Ok);
  consume_stream_bytes(s, 100);
  // The 100 bytes read still sit at the front of the buffer, so the position moves instead of the
  // data.
  EXPECT_EQ(s.read_position, 100u);
  consume_stream_bytes(s, 69900);
  // With 70000 bytes read in total, the consumed front has been dropped and the position starts
  // again at 0. read_offset counts from the start of the stream, so compaction must not change it.
  EXPECT_EQ(s.read_position, 0u);
  EXPECT_EQ(unread(s), "rest");
  EXPECT_EQ(s.read_offset, 70000u);
  // 70004 is 70000 bytes read plus the 4 of "rest", so this piece continues the contiguous data.
  // It shows that appending after a compaction lands directly behind the bytes that were kept.
  ASSERT_EQ(receive_stream_data(s, 70004, text("more"), false).error, EngineError::Ok);
  EXPECT_EQ(unread(s), "restmore");
  recv_stream_release(s);
}

}  // namespace
}  // namespace vask::quic
