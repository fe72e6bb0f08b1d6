// A STOP_SENDING that arrives after the send half is over (its reset or its
// FIN acknowledged and the record freed) must neither bring the send half
// back nor stay in the stopped-streams history: peers repeat STOP_SENDING
// until they see our RESET_STREAM acknowledged, and the history is bounded.
#include <gtest/gtest.h>

#include <memory>

#include "quic/send_stream.h"
#include "quic/stream_frames.h"
#include "quic/streams.h"

namespace vask::quic {
namespace {

TEST(LateStopSending, LeavesNoSendHalfAndNoHistoryBehind) {
  struct Case {
    const char* name;
    bool is_client;        // client: the stream is its own; server: the peer's
    bool end_by_reset;     // the send half ends by an acknowledged reset, else by its FIN
    bool after_retire;     // STOP_SENDING arrives once the stream is retired
  };
  const Case cases[] = {
      {"server, reset acknowledged", false, true, false},
      {"server, FIN acknowledged", false, false, false},
      {"server, after retirement", false, true, true},
      {"client, reset acknowledged", true, true, false},
      {"client, FIN acknowledged", true, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = std::make_unique<QuicConnection>();
    c->is_client = k.is_client;
    c->peer_stream_limit_bidi.limit = 1000;
    c->local_stream_limit_bidi.limit = 1000;
    StreamTable t;
    // More streams than the stopped-streams history holds.
    for (uint64_t id = 0; id < 4 * (kMaxStoppedStreams + 20); id += 4) {
      QuicRecvStream* r = get_or_accept_peer_stream(*c, t, id).record;
      ASSERT_NE(r, nullptr);
      ASSERT_EQ(receive_stream_data(*r, 0, ByteSlice("req", 3), true).error, EngineError::Ok);
      consume_stream_bytes(*r, 3);
      QuicStream* s = get_or_open_stream(*c, t, id, nullptr).record;
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(queue_stream_data(*s, ByteSlice("resp", 4), !k.end_by_reset), EngineError::Ok);
      mark_chunk_sent(*s, 0, 4, !k.end_by_reset);
      if (k.end_by_reset) {
        reset_send_stream(*s, 7);
        s->reset_acked = true;
      } else {
        ASSERT_EQ(ack_stream_range(*s, 0, 4, true), EngineError::Ok);
      }
      ASSERT_TRUE(release_send_stream_if_finished(*c, t, id));
      if (k.after_retire) {
        ASSERT_TRUE(retire_stream(*c, t, id, nullptr));
      }
      TransportCloseRequest close;
      for (int repeat = 0; repeat < 3; ++repeat)
        ASSERT_EQ(apply_stop_sending_frame(*c, t, id, 9, &close), EngineError::Ok) << id;
      EXPECT_FALSE(close.requested) << id;
      if (!k.after_retire) {
        ASSERT_TRUE(retire_stream(*c, t, id, &close)) << id;
      }
      EXPECT_FALSE(close.requested) << id;
      ASSERT_EQ(t.send.find(id), nullptr) << "no send half comes back to send RESET_STREAM with final size 0";
    }
    EXPECT_EQ(c->stopped_streams.size(), 0u);
    EXPECT_EQ(c->early_stop_sending.size(), 0u);
  }
}

TEST(LateStopSending, StillResetsAHalfThatIsOpenOrNotYetCreated) {
  auto c = std::make_unique<QuicConnection>();
  c->is_client = false;
  c->local_stream_limit_bidi.limit = 10;
  StreamTable t;
  QuicRecvStream* r = get_or_accept_peer_stream(*c, t, 0).record;
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(receive_stream_data(*r, 0, ByteSlice("req", 3), true).error, EngineError::Ok);
  consume_stream_bytes(*r, 3);
  // Before any response: remembered, and applied when the half is created.
  ASSERT_EQ(apply_stop_sending_frame(*c, t, 0, 9, nullptr), EngineError::Ok);
  EXPECT_TRUE(c->early_stop_sending.contains(0));
  ASSERT_TRUE(retire_stream(*c, t, 0, nullptr));
  const QuicStream* s = t.send.find(0);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->reset);
  EXPECT_EQ(s->reset_error_code, 9u);
  // An open half with data in flight is reset at once.
  ASSERT_NE(get_or_accept_peer_stream(*c, t, 4).record, nullptr);
  QuicStream* open = get_or_open_stream(*c, t, 4, nullptr).record;
  ASSERT_NE(open, nullptr);
  ASSERT_EQ(queue_stream_data(*open, ByteSlice("resp", 4), false), EngineError::Ok);
  ASSERT_EQ(apply_stop_sending_frame(*c, t, 4, 5, nullptr), EngineError::Ok);
  EXPECT_TRUE(open->reset);
  EXPECT_EQ(open->reset_error_code, 5u);
}

}  // namespace
}  // namespace vask::quic
