#include <gtest/gtest.h>

#include <memory>

#include "quic/send_stream.h"
#include "quic/streams.h"

namespace vask::quic {
namespace {

// An acknowledgement may free a send half only once nothing more can be
// written to it: its reset, or every byte and its FIN, acknowledged. A half
// without a FIN is still open for writes; only retire_stream (the HTTP/3
// layer is done with the stream) frees it then.
TEST(SendHalfRelease, AcknowledgementKeepsAnOpenHalfRetirementFreesIt) {
  struct Case {
    const char* name;
    bool fin, ack_bytes, ack_fin, reset, reset_acked;
    bool freed_by_ack, freed_by_retire;
  };
  const Case cases[] = {
      {"all bytes acknowledged, no FIN queued", false, true, false, false, false, false, true},
      {"all bytes and FIN acknowledged", true, true, true, false, false, true, true},
      {"FIN queued, not acknowledged", true, true, false, false, false, false, false},
      {"bytes unacknowledged", false, false, false, false, false, false, false},
      {"reset acknowledged", false, false, false, true, true, true, true},
      {"reset not acknowledged", false, true, false, true, false, false, false},
  };
  for (const Case& k : cases) {
    for (bool via_retire : {false, true}) {
      auto c = std::make_unique<QuicConnection>();
      c->is_client = true;
      c->peer_stream_limit_bidi.limit = 10;
      StreamTable t;
      QuicStream* s = get_or_open_stream(*c, t, 0, nullptr).record;
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(queue_stream_data(*s, ByteSlice("abc", 3), k.fin), EngineError::Ok);
      mark_chunk_sent(*s, 0, 3, k.fin);
      if (k.ack_bytes) { ASSERT_EQ(ack_stream_range(*s, 0, 3, k.ack_fin), EngineError::Ok); }
      if (k.reset) reset_send_stream(*s, 1);
      s->reset_acked = k.reset_acked;
      ASSERT_EQ(c->send_credits.put(0, SendCredit{10, 3}), EngineError::Ok);
      if (via_retire)
        retire_stream(*c, t, 0, nullptr);
      else
        release_send_stream_if_finished(*c, t, 0);
      const bool want = via_retire ? k.freed_by_retire : k.freed_by_ack;
      EXPECT_EQ(t.send.find(0) == nullptr, want) << k.name << (via_retire ? " (retire)" : " (ack)");
      EXPECT_EQ(c->send_credits.contains(0), !want) << k.name;
    }
  }
}

}  // namespace
}  // namespace vask::quic
