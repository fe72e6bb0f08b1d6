/*
 * Exercises credit accounting in both directions on a bare connection object, with no packets or
 * timers. On the receive side, entries start from the local parameters, are checked against
 * incoming offsets, and are consumed until a MAX_DATA or MAX_STREAM_DATA is owed. On the send
 * side, entries start from the peer's parameters, grow with the peer's updates, and leave a
 * blocked report when no allowance remains. The helper fills in only per-stream parameters, so
 * tests that need connection-wide limits set them by hand.
 */
#include "quic/flow_control.h"

#include <gtest/gtest.h>

#include <memory>

#include "quic/stream_id.h"

namespace vask::quic {
namespace {

// The six limits are all different, so a lookup that picks the wrong side or the wrong stream kind
// shows up as a wrong number.
std::unique_ptr<QuicConnection> make_connection(bool is_client) {
  auto c = std::make_unique<QuicConnection>();
  c->is_client = is_client;
  TransportParameters& lp = c->local_params;
  lp.initial_max_stream_data_bidi_local = 1000;
  lp.initial_max_stream_data_bidi_remote = 2000;
  lp.initial_max_stream_data_uni = 3000;
  TransportParameters& pp = c->peer_params;
  pp.initial_max_stream_data_bidi_local = 10;
  pp.initial_max_stream_data_bidi_remote = 20;
  pp.initial_max_stream_data_uni = 30;
  return c;
}

TEST(FlowControl, EntriesStartFromTheParameterOfTheStreamKind) {
  struct Case {
    const char* name;
    bool is_client;
    uint64_t id;
    uint64_t want_receive, want_send;
  };
  // The low bit of an ID names the opener (0 client, 1 server) and the next bit marks
  // unidirectional streams. Each side names its parameters from its own viewpoint, so a client's
  // stream 0 receives under its own bidi_local (1000) but sends under the server's bidi_remote
  // (20).
  const Case cases[] = {
      {"client's own bidi", true, 0, 1000, 20},
      {"client, server's bidi", true, 1, 2000, 10},
      {"server's own bidi", false, 1, 1000, 20},
      {"server, client's bidi", false, 0, 2000, 10},
      {"uni either way", true, 3, 3000, 30},
      {"own uni", true, 2, 3000, 30},
  };
  for (const Case& cs : cases) {
    auto c = make_connection(cs.is_client);
    CreditRef<ReceiveCredit> r = get_or_create_receive_credit(*c, cs.id);
    ASSERT_EQ(r.error, EngineError::Ok);
    EXPECT_EQ(r.entry->limit, cs.want_receive) << cs.name;
    EXPECT_EQ(r.entry->window, cs.want_receive) << cs.name;
    CreditRef<SendCredit> s = get_or_create_send_credit(*c, cs.id);
    ASSERT_EQ(s.error, EngineError::Ok);
    EXPECT_EQ(s.entry->limit, cs.want_send) << cs.name;
  }
}

TEST(FlowControl, ReceiveChecksAtAndBeyondTheLimits) {
  auto c = make_connection(false);
  // This leaves 1000 bytes of connection credit. The connection cases keep the stream end at 100,
  // far below 2000, so that only the increase can fail them. For the last one a plain sum would
  // wrap to 3999 and seem to fit.
  c->receive_limit = 5000;
  c->total_received = 4000;
  struct Case {
    const char* name;
    uint64_t end, increase;
    EngineError want;
  };
  // Client bidi stream 0 at a server: limit 2000 before any entry exists.
  const Case cases[] = {
      {"stream limit exactly", 2000, 0, EngineError::Ok},
      {"one past the stream limit", 2001, 0, EngineError::FlowControlError},
      {"connection limit exactly", 100, 1000, EngineError::Ok},
      {"one past the connection limit", 100, 1001, EngineError::FlowControlError},
      {"overflowing increase", 100, UINT64_MAX, EngineError::FlowControlError},
  };
  for (const Case& cs : cases) EXPECT_EQ(check_receive_credit(*c, 0, cs.end, cs.increase), cs.want) << cs.name;
  ASSERT_EQ(get_or_create_receive_credit(*c, 0).error, EngineError::Ok);
  // An end of 2500 is above the 2000 of the parameter, so success here proves that an existing
  // entry takes precedence.
  c->receive_credits.find(0)->limit = 2500;
  EXPECT_EQ(check_receive_credit(*c, 0, 2500, 0), EngineError::Ok) << "the entry's raised limit applies";
}

TEST(FlowControl, MaxDataOwedOnceLessThanHalfTheWindowRemains) {
  auto c = make_connection(false);
  StreamTable t;
  c->receive_limit = c->receive_window = 1048576;
  QuicRecvStream s;
  // The limit minus the consumed bytes is 524288, exactly half the window, and the threshold is
  // strict. The next single byte leaves 524287 and makes the update due.
  update_receive_credit(*c, 0, s, 524288);
  EXPECT_FALSE(c->max_data_owed) << "exactly half remains";
  update_receive_credit(*c, 0, s, 1);
  EXPECT_TRUE(c->max_data_owed);
  // The new limit counts from what was consumed, not from the old limit: 524289 + 1048576 =
  // 1572865.
  EXPECT_EQ(next_max_data(*c), 524289u + 1048576u);
  EXPECT_EQ(c->consumed_bytes, 524289u) << "no credit entry: only connection counters move";
}

TEST(FlowControl, MaxStreamDataOwedOnceLessThanHalfTheStreamWindowRemains) {
  auto c = make_connection(false);
  c->receive_limit = c->receive_window = 1 << 30;
  // Must come before the entry is created, because the entry takes its limit and window from the
  // parameter at that moment.
  c->local_params.initial_max_stream_data_bidi_remote = 262144;
  ASSERT_EQ(get_or_create_receive_credit(*c, 0).error, EngineError::Ok);
  QuicRecvStream s;
  // The caller advances credited_offset before the call; the byte count passed in is not added to
  // it again. Here 131072 of 262144 remain, exactly half.
  s.credited_offset = 131072;
  update_receive_credit(*c, 0, s, 131072);
  EXPECT_FALSE(c->max_stream_data_owed.contains(0));
  s.credited_offset = 131073;
  update_receive_credit(*c, 0, s, 1);
  EXPECT_TRUE(c->max_stream_data_owed.contains(0));
  EXPECT_EQ(next_max_stream_data(*c->receive_credits.find(0)), 131073u + 262144u);
}

TEST(FlowControl, ConsumeAllReceivedCreditsWhatArrivedAndZeroesTheCount) {
  auto c = make_connection(false);
  StreamTable t;
  uint64_t unconsumed = 99;
  consume_all_received(*c, t, 0, &unconsumed);
  EXPECT_EQ(unconsumed, 0u) << "zeroed without a stream";
  EXPECT_EQ(c->consumed_bytes, 0u);

  QuicRecvStream* s = t.recv.create(0);
  ASSERT_EQ(receive_stream_data(*s, 100, ByteSlice("abc", 3), false).error, EngineError::Ok);
  // Three bytes at offset 100 put the highest received offset at 103, and the gap below counts as
  // received for flow control. Credit is therefore 103 - 10 = 93, whatever the value in
  // unconsumed.
  s->credited_offset = 10;
  unconsumed = 5;
  consume_all_received(*c, t, 0, &unconsumed);
  EXPECT_EQ(s->credited_offset, 103u);
  EXPECT_EQ(c->consumed_bytes, 93u);
  EXPECT_EQ(unconsumed, 0u);
  // The count pointer may be null. With credited_offset already at 103 there is nothing left to
  // credit.
  consume_all_received(*c, t, 0, nullptr);
  EXPECT_EQ(c->consumed_bytes, 93u) << "nothing credited twice";
}

TEST(FlowControl, StopSendingKeepsTheFirstCode) {
  auto c = make_connection(false);
  ASSERT_EQ(queue_stop_sending(*c, 4, 1), EngineError::Ok);
  // A repeated request succeeds but does not replace the queued code.
  ASSERT_EQ(queue_stop_sending(*c, 4, 2), EngineError::Ok);
  EXPECT_EQ(c->stop_sending_queue.find(4)->error_code, 1u);
}

TEST(FlowControl, PeerCreditOnlyGrowsAndClearsStaleBlockedReports) {
  auto c = make_connection(true);
  c->send_limit = 100;
  c->data_blocked = BlockedReport{100, true, true};
  // Updates can arrive out of order, so a smaller maximum is ignored without error and the blocked
  // report stays pending.
  apply_max_data(*c, 50);
  EXPECT_EQ(c->send_limit, 100u);
  EXPECT_TRUE(c->data_blocked.pending);
  apply_max_data(*c, 150);
  EXPECT_EQ(c->send_limit, 150u);
  EXPECT_FALSE(c->data_blocked.pending);

  ASSERT_EQ(c->stream_data_blocked_to_send.put(0, LimitAndSent{20, false}), EngineError::Ok);
  // No send entry exists yet, so this call creates one at the peer's 20 and then ignores the
  // smaller 5. The later 21 is a real increase and drops the report.
  ASSERT_EQ(apply_max_stream_data(*c, 0, 5), EngineError::Ok);
  EXPECT_EQ(c->send_credits.find(0)->limit, 20u);
  EXPECT_TRUE(c->stream_data_blocked_to_send.contains(0));
  ASSERT_EQ(apply_max_stream_data(*c, 0, 21), EngineError::Ok);
  EXPECT_FALSE(c->stream_data_blocked_to_send.contains(0));
}

TEST(FlowControl, SendAllowanceRecordsBlockedReports) {
  auto c = make_connection(true);
  c->send_limit = 100;
  c->bytes_sent = 100;
  // The stream still has 40 bytes left (limit 50, sent 10), so the connection alone is blocking
  // and only its report may appear.
  SendCredit credit{50, 10};
  EXPECT_EQ(send_credit_allowance(*c, 0, credit), 0u);
  EXPECT_TRUE(c->data_blocked.pending);
  EXPECT_EQ(c->data_blocked.limit, 100u);
  EXPECT_FALSE(c->stream_data_blocked_to_send.contains(0));

  c->bytes_sent = 0;
  credit = SendCredit{50, 50};
  EXPECT_EQ(send_credit_allowance(*c, 0, credit), 0u);
  ASSERT_TRUE(c->stream_data_blocked_to_send.contains(0));
  EXPECT_EQ(c->stream_data_blocked_to_send.find(0)->limit, 50u);
  // The stream's 80 - 50 = 30 is below the connection's free 100, and the smaller of the two is
  // the allowance.
  credit = SendCredit{80, 50};
  EXPECT_EQ(send_credit_allowance(*c, 0, credit), 30u);
}

}  // namespace
}  // namespace vask::quic
