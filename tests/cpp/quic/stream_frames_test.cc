/*
 * Feeds received stream frames to a server-side connection record and checks both the returned
 * error and the state left behind. The tests build a Server, apply frames in order through it,
 * then read the connection's counters and sets and the records in the stream table. Stream data
 * passes checks for direction, stream count, stream window and connection window, and RESET_STREAM
 * is charged against the same windows by its final size. The remaining tests cover the control
 * frames that stop, block or widen streams.
 */
#include "quic/stream_frames.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quic/stream_id.h"

namespace vask::quic {
namespace {

// A server whose peer (the client) may open 4 streams of each direction,
// with a stream window of 100 bytes and a connection window of 250.
struct Server {
  std::unique_ptr<QuicConnection> c = std::make_unique<QuicConnection>();
  StreamTable t;
  Server() {
    c->is_client = false;
    c->local_stream_limit_bidi = LocalStreamLimit{4, 0, 4, 0, 0};
    c->local_stream_limit_uni = LocalStreamLimit{4, 0, 4, 0, 0};
    c->local_params.initial_max_stream_data_bidi_local = 100;
    c->local_params.initial_max_stream_data_bidi_remote = 100;
    c->local_params.initial_max_stream_data_uni = 100;
    // Four full streams of 100 would carry 400 bytes, so 250 lets the connection limit trip while
    // the streams are still within their own windows.
    c->receive_limit = c->receive_window = 250;
    c->peer_stream_limit_bidi.limit = 4;
    c->peer_stream_limit_uni.limit = 4;
  }
  EngineError stream(uint64_t id, uint64_t offset, std::string_view data, bool fin = false) {
    return apply_stream_frame(*c, t, id, offset, ByteSlice(data), fin);
  }
};

// With sequence number 0 an ID is just its two low bits, so these four are 0, 2, 1 and 3.
const uint64_t kClientBidi0 = make_stream_id(0, false, false);
const uint64_t kClientUni0 = make_stream_id(0, false, true);
const uint64_t kServerBidi0 = make_stream_id(0, true, false);
const uint64_t kServerUni0 = make_stream_id(0, true, true);

TEST(StreamFrames, StreamFrameDirectionExistenceAndLimits) {
  struct Case {
    const char* name;
    uint64_t id, offset;
    std::string data;
    EngineError want;
  };
  // Sequence 3 is the fourth stream and fits a limit of 4. Offset 97 plus 3 bytes ends at 100,
  // just inside the window, and 98 ends at 101. UINT64_MAX plus 3 would wrap to 2 and seem to fit,
  // so the overflow has to be caught before the comparison.
  const Case cases[] = {
      {"peer bidi stream opens implicitly", kClientBidi0, 0, "abc", EngineError::Ok},
      {"peer uni stream opens implicitly", kClientUni0, 0, "abc", EngineError::Ok},
      {"local uni stream cannot receive", kServerUni0, 0, "abc", EngineError::StreamStateError},
      {"local bidi stream not opened yet", kServerBidi0, 0, "abc", EngineError::StreamStateError},
      {"last peer stream within the limit", make_stream_id(3, false, false), 0, "a", EngineError::Ok},
      {"first peer stream beyond the limit", make_stream_id(4, false, false), 0, "a", EngineError::StreamLimitError},
      {"stream limit exactly", kClientBidi0, 97, "abc", EngineError::Ok},
      {"one byte past the stream limit", kClientBidi0, 98, "abc", EngineError::FlowControlError},
      {"end past 2^64", kClientBidi0, UINT64_MAX, "abc", EngineError::FlowControlError},
  };
  for (const Case& cs : cases) {
    Server s;
    EXPECT_EQ(s.stream(cs.id, cs.offset, cs.data), cs.want) << cs.name;
    if (ok(cs.want)) {
      EXPECT_NE(s.t.recv.find(cs.id), nullptr) << cs.name;
      // The connection is charged up to the end offset, gap included: 3 bytes at offset 97 count
      // as 100.
      EXPECT_EQ(s.c->total_received, cs.offset + cs.data.size()) << cs.name;
      EXPECT_EQ(s.c->streams_touched.size(), 1u) << cs.name;
    } else {
      // A refused frame must charge nothing to the connection.
      EXPECT_EQ(s.c->total_received, 0u) << cs.name;
    }
  }
}

// IDs 0, 4, 8 and 12 are the client's first four bidirectional streams. The charges are 100, 100,
// 0 for the repeat and 50, which makes 250, so a single byte on stream 12 would reach 251.
TEST(StreamFrames, ConnectionLimitCountsTheGrowthOfEachStream) {
  Server s;
  ASSERT_EQ(s.stream(0, 0, std::string(100, 'a')), EngineError::Ok);
  ASSERT_EQ(s.stream(4, 0, std::string(100, 'b')), EngineError::Ok);
  ASSERT_EQ(s.stream(0, 0, std::string(100, 'a')), EngineError::Ok) << "a retransmission adds nothing";
  EXPECT_EQ(s.c->total_received, 200u);
  EXPECT_EQ(s.stream(8, 0, std::string(50, 'c')), EngineError::Ok) << "connection limit exactly";
  EXPECT_EQ(s.stream(12, 0, "d"), EngineError::FlowControlError);
  // The highest offset seen is kept per stream, and this is how the repeat is known to add
  // nothing.
  EXPECT_EQ(s.c->receive_credits.find(0)->highest_received, 100u);
}

TEST(StreamFrames, LateFramesOnARetiredStreamAreIgnored) {
  Server s;
  ASSERT_EQ(s.stream(0, 0, "ab", true), EngineError::Ok);
  // The FIN alone is not enough to retire the stream; its two bytes must be read first.
  consume_stream_bytes(*s.t.recv.find(0), 2);
  ASSERT_TRUE(retire_stream(*s.c, s.t, 0, nullptr));
  // Late copies are normal after loss or reordering, so they get Ok instead of an error.
  EXPECT_EQ(s.stream(0, 0, "ab", true), EngineError::Ok);
  EXPECT_EQ(apply_reset_stream_frame(*s.c, s.t, 0, 1, 2), EngineError::Ok);
  EXPECT_EQ(s.t.recv.find(0), nullptr) << "a retired stream is never created again";
}

TEST(StreamFrames, ResetStreamRules) {
  struct Case {
    const char* name;
    std::string before;
    bool fin;
    uint64_t final_size;
    EngineError want;
  };
  // The stream window is 100, so a final size of 101 fails as flow control. Sizes 4 and 2 disagree
  // with what was already received, 3 bytes with or without a FIN, and fail as final size errors.
  const Case cases[] = {
      {"final size above received", "abc", false, 10, EngineError::Ok},
      {"final size past the stream limit", "abc", false, 101, EngineError::FlowControlError},
      {"final size contradicting the FIN", "abc", true, 4, EngineError::FinalSizeError},
      {"final size below received bytes", "abc", false, 2, EngineError::FinalSizeError},
  };
  for (const Case& cs : cases) {
    Server s;
    ASSERT_EQ(s.stream(0, 0, cs.before, cs.fin), EngineError::Ok);
    EXPECT_EQ(apply_reset_stream_frame(*s.c, s.t, 0, 7, cs.final_size), cs.want) << cs.name;
    if (ok(cs.want)) {
      // The reset also charges bytes that never arrived: the total goes from 3 to 10.
      EXPECT_EQ(s.c->total_received, cs.final_size) << cs.name;
      EXPECT_EQ(s.t.recv.find(0)->state, RecvState::ResetReceived) << cs.name;
    } else {
      EXPECT_EQ(s.c->total_received, cs.before.size()) << cs.name;
    }
  }
}

TEST(StreamFrames, StopSendingResetsNowOrWhenTheStreamIsCreated) {
  Server s;
  TransportCloseRequest close;
  // No send half yet: remembered, and applied when the server answers on it.
  ASSERT_EQ(apply_stop_sending_frame(*s.c, s.t, 0, 5, &close), EngineError::Ok);
  EXPECT_TRUE(s.c->stopped_streams.contains(0));
  EXPECT_EQ(s.c->local_stream_limit_bidi.peer_opened, 1u) << "opens the peer stream";
  Found<QuicStream> f = get_or_open_stream(*s.c, s.t, 0, &close);
  ASSERT_EQ(f.error, EngineError::Ok);
  EXPECT_TRUE(f.record->reset);
  EXPECT_EQ(f.record->reset_error_code, 5u);

  // An existing send half is reset at once, keeping its first code.
  Found<QuicStream> g = get_or_open_stream(*s.c, s.t, 4, &close);
  ASSERT_EQ(queue_stream_data(*g.record, ByteSlice("abc", 3), false), EngineError::Ok);
  // Marking the three bytes as sent matters, because the reset below must report them as the
  // stream's final size.
  mark_chunk_sent(*g.record, 0, 3, false);
  ASSERT_EQ(apply_stop_sending_frame(*s.c, s.t, 4, 6, &close), EngineError::Ok);
  // The second request must not replace code 6 with 8.
  ASSERT_EQ(apply_stop_sending_frame(*s.c, s.t, 4, 8, &close), EngineError::Ok);
  EXPECT_TRUE(g.record->reset);
  EXPECT_EQ(g.record->reset_error_code, 6u);
  EXPECT_EQ(g.record->final_size, 3u);
  EXPECT_FALSE(close.requested);
}

TEST(StreamFrames, StopSendingDirectionRules) {
  struct Case {
    const char* name;
    uint64_t id;
    EngineError want;
    // Whether the ID ends up in stopped_streams. An ignored frame and an effective one both return
    // Ok, so the error alone cannot tell them apart.
    bool acted;
  };
  const Case cases[] = {
      {"peer uni stream has no receiving peer", kClientUni0, EngineError::StreamStateError, false},
      {"own uni stream: ignored", kServerUni0, EngineError::Ok, false},
      {"own bidi stream: ignored", kServerBidi0, EngineError::Ok, false},
      {"client bidi beyond the limit", make_stream_id(4, false, false), EngineError::StreamLimitError, false},
      {"client bidi", kClientBidi0, EngineError::Ok, true},
  };
  for (const Case& cs : cases) {
    Server s;
    EXPECT_EQ(apply_stop_sending_frame(*s.c, s.t, cs.id, 1, nullptr), cs.want) << cs.name;
    EXPECT_EQ(s.c->stopped_streams.contains(cs.id), cs.acted) << cs.name;
  }
}

TEST(StreamFrames, StreamDataBlockedReportsAtAndBeyondTheirLimit) {
  Server s;
  // Raised well above the number of reports, so that the failure below comes from the report limit
  // and not from the stream count.
  s.c->local_stream_limit_bidi = LocalStreamLimit{1000, 0, 1000, 0, 0};
  for (uint64_t n = 0; n < kMaxPeerBlockedReports; ++n)
    ASSERT_EQ(apply_stream_data_blocked_frame(*s.c, s.t, make_stream_id(n, false, false), nullptr), EngineError::Ok);
  EXPECT_EQ(apply_stream_data_blocked_frame(*s.c, s.t, 0, nullptr), EngineError::Ok) << "known stream again";
  TransportCloseRequest close;
  uint64_t next = make_stream_id(kMaxPeerBlockedReports, false, false);
  EXPECT_EQ(apply_stream_data_blocked_frame(*s.c, s.t, next, &close), EngineError::StreamLimitError);
  EXPECT_TRUE(close.requested);
  EXPECT_STREQ(close.reason, "peer stream blocked limit");
  EXPECT_EQ(s.t.recv.size(), 0u) << "a report creates no receive record";
}

TEST(StreamFrames, MaxStreamsAndStreamsBlockedBounds) {
  Server s;
  // A report is waiting at limit 4. A MAX_STREAMS of 3 must leave it waiting, and only the real
  // increase to 9 makes it obsolete.
  s.c->streams_blocked_bidi = BlockedReport{4, true, true};
  EXPECT_EQ(apply_max_streams_frame(*s.c, true, 3), EngineError::Ok);
  EXPECT_EQ(s.c->peer_stream_limit_bidi.limit, 4u) << "limits only grow";
  EXPECT_TRUE(s.c->streams_blocked_bidi.pending);
  EXPECT_EQ(apply_max_streams_frame(*s.c, true, 9), EngineError::Ok);
  EXPECT_EQ(s.c->peer_stream_limit_bidi.limit, 9u);
  EXPECT_FALSE(s.c->streams_blocked_bidi.pending);
  EXPECT_EQ(apply_max_streams_frame(*s.c, false, kMaxStreamCount), EngineError::Ok);
  // The same bound gives different errors for the two frame types: a protocol violation here, a
  // stream limit error for STREAMS_BLOCKED.
  EXPECT_EQ(apply_max_streams_frame(*s.c, false, kMaxStreamCount + 1), EngineError::ProtocolViolation);
  EXPECT_EQ(apply_streams_blocked_frame(kMaxStreamCount), EngineError::Ok);
  EXPECT_EQ(apply_streams_blocked_frame(kMaxStreamCount + 1), EngineError::StreamLimitError);
}

}  // namespace
}  // namespace vask::quic
