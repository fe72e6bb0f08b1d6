/*
 * Follows stream records from ID arithmetic through opening and accepting to retirement. Limits
 * are set straight on a bare connection record, so no frames or handshake are needed. The
 * StreamTable holds the live send and receive halves, while the connection holds the counters, the
 * owed frames and the history of retired streams, so the tests look at both after a call. Order
 * matters at the end of a stream: a half must be finished, and its data read or acknowledged,
 * before retire_stream lets it go.
 */
#include "quic/streams.h"

#include <gtest/gtest.h>

#include <memory>

#include "quic/stream_id.h"

namespace vask::quic {
namespace {

// A connection record as the construction leaves it, for the given role.
std::unique_ptr<QuicConnection> make_connection(bool is_client) {
  auto c = std::make_unique<QuicConnection>();
  c->is_client = is_client;
  return c;
}

TEST(StreamId, InitiatorAndDirectionBits) {
  struct Case {
    uint64_t id;
    bool server, uni;
    uint64_t seq;
  };
  // An ID is the sequence number times 4, plus 2 if unidirectional, plus 1 if server-initiated: 15
  // is 3 * 4 + 2 + 1.
  const Case cases[] = {{0, false, false, 0}, {1, true, false, 0}, {2, false, true, 0},
                        {3, true, true, 0},   {4, false, false, 1}, {15, true, true, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_server_initiated(c.id), c.server) << c.id;
    EXPECT_EQ(is_unidirectional(c.id), c.uni) << c.id;
    EXPECT_EQ(stream_sequence(c.id), c.seq) << c.id;
    EXPECT_EQ(make_stream_id(c.seq, c.server, c.uni), c.id);
    EXPECT_EQ(is_locally_initiated(c.id, /*is_client=*/true), !c.server);
    EXPECT_EQ(is_locally_initiated(c.id, /*is_client=*/false), c.server);
  }
}

TEST(Streams, LocalStreamLimitAtAndBeyondOwesStreamsBlocked) {
  auto c = make_connection(true);
  StreamTable t;
  // A limit of 2 admits sequence numbers 0 and 1, which are IDs 0 and 4 for a client. ID 8 is the
  // third stream and is refused.
  c->peer_stream_limit_bidi.limit = 2;
  EXPECT_EQ(get_or_open_stream(*c, t, 0, nullptr).error, EngineError::Ok);
  EXPECT_EQ(get_or_open_stream(*c, t, 4, nullptr).error, EngineError::Ok);
  EXPECT_EQ(c->peer_stream_limit_bidi.opened, 2u);
  Found<QuicStream> refused = get_or_open_stream(*c, t, 8, nullptr);
  EXPECT_EQ(refused.error, EngineError::StreamLimitError);
  EXPECT_EQ(refused.record, nullptr);
  // The refusal leaves no record behind, only the owed STREAMS_BLOCKED carrying the limit that was
  // hit.
  EXPECT_EQ(t.send.size(), 2u);
  EXPECT_TRUE(c->streams_blocked_bidi.pending);
  EXPECT_EQ(c->streams_blocked_bidi.limit, 2u);
  EXPECT_FALSE(c->streams_blocked_uni.pending);
  // A peer-initiated ID is not checked against the peer's limit.
  EXPECT_EQ(get_or_open_stream(*c, t, 101, nullptr).error, EngineError::Ok);
  // The same ID again returns the same record.
  EXPECT_EQ(get_or_open_stream(*c, t, 0, nullptr).record, t.send.find(0));
}

TEST(Streams, PeerStreamLimitAtAndBeyond) {
  auto c = make_connection(false);
  StreamTable t;
  c->local_stream_limit_uni.limit = 3;
  c->local_stream_limit_uni.window = 3;
  // Accepting sequence 2 first also opens 0 and 1, so peer_opened becomes 3. Only the requested
  // stream gets a record, as the table size of 1 shows.
  EXPECT_EQ(get_or_accept_peer_stream(*c, t, make_stream_id(2, false, true)).error, EngineError::Ok);
  EXPECT_EQ(c->local_stream_limit_uni.peer_opened, 3u);
  EXPECT_EQ(get_or_accept_peer_stream(*c, t, make_stream_id(3, false, true)).error, EngineError::StreamLimitError);
  EXPECT_EQ(t.recv.size(), 1u);
  // Locally initiated receive halves (a server's own bidirectional stream) are not checked.
  EXPECT_EQ(get_or_accept_peer_stream(*c, t, make_stream_id(500, true, false)).error, EngineError::Ok);
}

TEST(Streams, EarlyStopSendingResetsTheStreamWhenItOpens) {
  auto c = make_connection(false);
  StreamTable t;
  c->peer_stream_limit_bidi.limit = 10;
  // ID 1 is the server's own first bidirectional stream. The code 77 waits here until the stream
  // exists.
  ASSERT_EQ(c->early_stop_sending.put(1, 77), EngineError::Ok);
  Found<QuicStream> f = get_or_open_stream(*c, t, 1, nullptr);
  ASSERT_EQ(f.error, EngineError::Ok);
  EXPECT_TRUE(f.record->reset);
  EXPECT_EQ(f.record->reset_error_code, 77u);
  // Opening uses up the early entry and moves the ID to stopped_streams.
  EXPECT_FALSE(c->early_stop_sending.contains(1));
  EXPECT_TRUE(c->stopped_streams.contains(1));
}

TEST(Streams, StoppedStreamsLimitAtAndBeyondRequestsClose) {
  auto c = make_connection(false);
  for (uint64_t i = 0; i < kMaxStoppedStreams; ++i) {
    TransportCloseRequest close;
    // Multiplying by 4 gives distinct client bidirectional IDs, so the set is filled exactly to
    // its limit with no close requested.
    ASSERT_EQ(note_peer_reset(*c, i * 4, &close), EngineError::Ok);
    ASSERT_FALSE(close.requested);
  }
  TransportCloseRequest again;
  EXPECT_EQ(note_peer_reset(*c, 0, &again), EngineError::Ok) << "a known ID is not counted twice";
  TransportCloseRequest close;
  EXPECT_EQ(note_peer_reset(*c, 4 * kMaxStoppedStreams, &close), EngineError::StreamLimitError);
  EXPECT_TRUE(close.requested);
  EXPECT_EQ(close.error_code, 0x1u);
  EXPECT_STREQ(close.reason, "peer reset stream limit");
}

TEST(Streams, RetiredRangesMergeInAnyOrder) {
  struct Case {
    const char* name;
    std::vector<uint64_t> sequences;
    std::vector<std::pair<uint64_t, uint64_t>> want;
  };
  // Ranges include low and exclude high. After 0 and 2 there are {0, 1} and {2, 3}; adding 1
  // touches both and leaves {0, 3}.
  const Case cases[] = {
      {"0, 2, 1 joins into one range", {0, 2, 1}, {{0, 3}}},
      {"descending", {5, 4, 3}, {{3, 6}}},
      {"repeat changes nothing", {1, 1}, {{1, 2}}},
      {"separate ranges stay ordered", {9, 1, 5}, {{1, 2}, {5, 6}, {9, 10}}},
      {"filling a hole joins neighbours", {1, 3, 2}, {{1, 4}}},
  };
  for (const Case& cs : cases) {
    auto c = make_connection(true);
    StreamTable t;
    for (uint64_t seq : cs.sequences) {
      uint64_t id = make_stream_id(seq, true, false);  // server-initiated bidi: peer streams of a client
      Found<QuicRecvStream> r = get_or_accept_peer_stream(*c, t, id);
      if (!r.record) continue;  // retired already: the frame handler ignores it
      // An empty frame with FIN finishes the stream with nothing to read, so it can be retired
      // straight away.
      ASSERT_EQ(receive_stream_data(*r.record, 0, ByteSlice(), true).error, EngineError::Ok);
      retire_stream(*c, t, id, nullptr);
    }
    std::vector<std::pair<uint64_t, uint64_t>> got;
    // Index 1 equals the two low ID bits of these server-initiated bidirectional streams.
    for (const SequenceRange& r : c->retired_stream_ranges[1]) got.push_back({r.low, r.high});
    EXPECT_EQ(got, cs.want) << cs.name;
  }
}

TEST(Streams, RetireOnlyFinishedReceiveHalvesAndCreditMaxStreams) {
  auto c = make_connection(false);
  StreamTable t;
  c->local_stream_limit_bidi = LocalStreamLimit{4, 0, 4, 0, 0};
  for (uint64_t seq = 0; seq < 4; ++seq)
    ASSERT_EQ(get_or_accept_peer_stream(*c, t, make_stream_id(seq, false, false)).error, EngineError::Ok);
  EXPECT_FALSE(c->max_streams_bidi_owed) << "nothing closed yet";
  // This pointer is used only up to the retirement below, after which the table no longer has the
  // record.
  QuicRecvStream* open = t.recv.find(0);
  EXPECT_FALSE(retire_stream(*c, t, 0, nullptr)) << "still receiving";
  ASSERT_EQ(receive_stream_data(*open, 0, ByteSlice("ab", 2), true).error, EngineError::Ok);
  EXPECT_FALSE(retire_stream(*c, t, 0, nullptr)) << "unread bytes";
  consume_stream_bytes(*open, 2);
  // A credit and an owed MAX_STREAM_DATA are planted so that the retirement can be seen to clear
  // both. Left behind, they would refer to a stream that is gone.
  ASSERT_EQ(c->receive_credits.put(0, ReceiveCredit{}), EngineError::Ok);
  ASSERT_EQ(c->max_stream_data_owed.insert(0), EngineError::Ok);
  EXPECT_TRUE(retire_stream(*c, t, 0, nullptr));
  EXPECT_EQ(t.recv.find(0), nullptr);
  EXPECT_FALSE(c->receive_credits.contains(0));
  EXPECT_FALSE(c->max_stream_data_owed.contains(0));
  EXPECT_EQ(c->local_stream_limit_bidi.closed, 1u);
  // With one of the four streams closed, the peer is owed a higher stream limit.
  EXPECT_TRUE(c->max_streams_bidi_owed);
  EXPECT_TRUE(stream_retired(*c, 0));
  EXPECT_FALSE(stream_retired(*c, 4));

  // A reset receive half retires too.
  ASSERT_EQ(reset_receive_stream(*t.recv.find(4), 1, 0).error, EngineError::Ok);
  EXPECT_TRUE(retire_stream(*c, t, 4, nullptr));
}

TEST(Streams, RetireFreesOnlyAFinishedSendHalf) {
  auto c = make_connection(true);
  StreamTable t;
  c->peer_stream_limit_bidi.limit = 10;
  QuicStream* s = get_or_open_stream(*c, t, 0, nullptr).record;
  ASSERT_EQ(queue_stream_data(*s, ByteSlice("abc", 3), true), EngineError::Ok);
  // Sending is not enough: lost data may have to be sent again, so the bytes stay until the range
  // and the FIN are acknowledged.
  mark_chunk_sent(*s, 0, 3, true);
  EXPECT_FALSE(retire_stream(*c, t, 0, nullptr));
  EXPECT_NE(t.send.find(0), nullptr) << "unacknowledged bytes keep the send half";
  ASSERT_EQ(ack_stream_range(*s, 0, 3, true), EngineError::Ok);
  ASSERT_EQ(c->send_credits.put(0, SendCredit{10, 3}), EngineError::Ok);
  // The result is not checked here; the test looks only at the send half and its credit.
  retire_stream(*c, t, 0, nullptr);
  EXPECT_EQ(t.send.find(0), nullptr);
  EXPECT_FALSE(c->send_credits.contains(0));
}

TEST(Streams, RetiredHistoryLimitAtAndBeyond) {
  auto c = make_connection(false);
  StreamTable t;
  c->local_stream_limit_uni = LocalStreamLimit{1000, 0, 1000, 0, 0};
  // Every other sequence number: each retirement needs a range of its own.
  for (uint64_t k = 0; k <= kMaxRetiredRanges; ++k) {
    uint64_t id = make_stream_id(2 * k, false, true);
    QuicRecvStream* r = get_or_accept_peer_stream(*c, t, id).record;
    ASSERT_NE(r, nullptr);
    // A reset with final size 0 finishes the stream without any data to read.
    ASSERT_EQ(reset_receive_stream(*r, 0, 0).error, EngineError::Ok);
    TransportCloseRequest close;
    bool retired = retire_stream(*c, t, id, &close);
    if (k < kMaxRetiredRanges) {
      ASSERT_TRUE(retired) << k;
      ASSERT_FALSE(close.requested) << k;
    } else {
      EXPECT_FALSE(retired);
      EXPECT_TRUE(close.requested);
      EXPECT_STREQ(close.reason, "retired stream history limit");
      // If it were dropped without being recorded, a late frame could create it again.
      EXPECT_NE(t.recv.find(id), nullptr) << "the stream is kept";
    }
  }
  EXPECT_EQ(c->retired_stream_ranges[2].size(), kMaxRetiredRanges);
  // A number that extends an existing range needs no new one.
  uint64_t id = make_stream_id(1, false, true);
  // Sequence 1 lies between {0, 1} and {2, 3} and joins them into {0, 3}, so it fits even though
  // the history is full.
  QuicRecvStream* r = get_or_accept_peer_stream(*c, t, id).record;
  ASSERT_EQ(reset_receive_stream(*r, 0, 0).error, EngineError::Ok);
  EXPECT_TRUE(retire_stream(*c, t, id, nullptr));
}

TEST(Streams, TouchedStreamsAreListedOnce) {
  auto c = make_connection(false);
  // Repeats are skipped and the order of first touch is kept: 4, 0, 8.
  for (uint64_t id : {4, 0, 4, 8, 0}) ASSERT_EQ(note_stream_touched(*c, id), EngineError::Ok);
  ASSERT_EQ(c->streams_touched.size(), 3u);
  EXPECT_EQ(c->streams_touched[0], 4u);
  EXPECT_EQ(c->streams_touched[1], 0u);
  EXPECT_EQ(c->streams_touched[2], 8u);
}

}  // namespace
}  // namespace vask::quic
