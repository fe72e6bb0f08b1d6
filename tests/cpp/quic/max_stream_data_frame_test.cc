#include <gtest/gtest.h>

#include <memory>

#include "quic/send_stream.h"
#include "quic/stream_frames.h"
#include "quic/stream_id.h"
#include "quic/streams.h"

namespace vask::quic {
namespace {

// A server whose peer may open 4 streams of each direction. Every
// MAX_STREAM_DATA frame that is accepted may leave a send-credit entry, so
// the frame must name a stream that can exist: otherwise a peer grows the
// credit table without bound, one entry per made-up stream ID.
struct Server {
  std::unique_ptr<QuicConnection> c = std::make_unique<QuicConnection>();
  StreamTable t;
  Server() {
    c->is_client = false;
    c->local_stream_limit_bidi = LocalStreamLimit{4, 0, 4, 0, 0};
    c->local_stream_limit_uni = LocalStreamLimit{4, 0, 4, 0, 0};
    c->local_params.initial_max_stream_data_bidi_remote = 100;
    c->receive_limit = c->receive_window = 1000;
    c->peer_stream_limit_bidi.limit = 4;
    c->peer_stream_limit_uni.limit = 4;
  }
  // The peer's stream finishes, is read, and the HTTP/3 layer retires it.
  void retire_peer_stream(uint64_t id) {
    ASSERT_EQ(apply_stream_frame(*c, t, id, 0, ByteSlice("abc", 3), true), EngineError::Ok);
    consume_stream_bytes_by_id(t, id, 3);
    ASSERT_TRUE(retire_stream(*c, t, id, nullptr));
  }
};

enum class Before { None, OpenLocal, RetiredPeer, RetiredPeerWithSendHalf };

TEST(MaxStreamDataFrame, OnlyStreamsThatCanExistGetCredit) {
  struct Case {
    const char* name;
    uint64_t id;
    Before before;
    EngineError want;
    bool credit_kept;
  };
  const Case cases[] = {
      {"peer bidi stream opens implicitly", make_stream_id(0, false, false), Before::None, EngineError::Ok, true},
      {"last peer bidi stream within the limit", make_stream_id(3, false, false), Before::None, EngineError::Ok, true},
      {"peer bidi stream beyond the limit", make_stream_id(4, false, false), Before::None,
       EngineError::StreamLimitError, false},
      {"far-off peer bidi stream", make_stream_id(1u << 20, false, false), Before::None,
       EngineError::StreamLimitError, false},
      {"peer uni stream", make_stream_id(0, false, true), Before::None, EngineError::StreamStateError, false},
      {"local bidi stream not opened", make_stream_id(0, true, false), Before::None, EngineError::StreamStateError,
       false},
      {"local uni stream not opened", make_stream_id(0, true, true), Before::None, EngineError::StreamStateError,
       false},
      {"local uni stream opened", make_stream_id(0, true, true), Before::OpenLocal, EngineError::Ok, true},
      {"retired peer stream without send half", make_stream_id(0, false, false), Before::RetiredPeer,
       EngineError::Ok, false},
      {"retired peer stream still sending", make_stream_id(0, false, false), Before::RetiredPeerWithSendHalf,
       EngineError::Ok, true},
  };
  for (const Case& k : cases) {
    Server s;
    switch (k.before) {
      case Before::None:
        break;
      case Before::OpenLocal:
        ASSERT_NE(get_or_open_stream(*s.c, s.t, k.id, nullptr).record, nullptr) << k.name;
        break;
      case Before::RetiredPeer:
        s.retire_peer_stream(k.id);
        break;
      case Before::RetiredPeerWithSendHalf: {
        QuicStream* send = get_or_open_stream(*s.c, s.t, k.id, nullptr).record;
        ASSERT_NE(send, nullptr) << k.name;
        ASSERT_EQ(queue_stream_data(*send, ByteSlice("reply", 5), false), EngineError::Ok);
        s.retire_peer_stream(k.id);
        ASSERT_NE(s.t.send.find(k.id), nullptr) << "unsent bytes keep the send half";
        break;
      }
    }
    EXPECT_EQ(apply_max_stream_data_frame(*s.c, s.t, k.id, 5000), k.want) << k.name;
    const SendCredit* credit = s.c->send_credits.find(k.id);
    EXPECT_EQ(credit != nullptr, k.credit_kept) << k.name;
    if (credit && k.credit_kept) { EXPECT_EQ(credit->limit, 5000u) << k.name; }
  }
}

// A peer stream whose response went out whole and was acknowledged loses its
// send half while the peer is still sending; a late MAX_STREAM_DATA then
// leaves credit that must go when the stream is retired.
TEST(MaxStreamDataFrame, CreditOutlivingTheSendHalfGoesAtRetirement) {
  Server s;
  const uint64_t id = make_stream_id(0, false, false);
  QuicStream* send = get_or_open_stream(*s.c, s.t, id, nullptr).record;
  ASSERT_NE(send, nullptr);
  ASSERT_EQ(queue_stream_data(*send, ByteSlice("reply", 5), true), EngineError::Ok);
  mark_chunk_sent(*send, 0, 5, true);
  ASSERT_EQ(ack_stream_range(*send, 0, 5, true), EngineError::Ok);
  ASSERT_TRUE(release_send_stream_if_finished(*s.c, s.t, id));
  EXPECT_EQ(apply_max_stream_data_frame(*s.c, s.t, id, 5000), EngineError::Ok);
  s.retire_peer_stream(id);
  EXPECT_FALSE(s.c->send_credits.contains(id));
}

}  // namespace
}  // namespace vask::quic
