/*
 * Checks how queued body bytes turn into DATA frames under the connection and stream send windows.
 * Most tests open stream 1 on a server, queue a body, feed WINDOW_UPDATE or SETTINGS frames and
 * read back what was written; bytes that do not fit stay parked on the stream until credit
 * arrives. The last two tests cover splitting a header block into frames and the stream table by
 * themselves.
 */
#include "http2/flow_control.h"

#include <gtest/gtest.h>

#include "h2_test_peer.h"

namespace vask::h2test {
namespace {

// A server with stream 1 open (request head received, body to come).
struct ServerStream : OpenConn {
  // The POST head comes without END_STREAM, so the request side stays open. Output produced so far
  // is dropped, so that a test sees only the frames it causes itself.
  ServerStream() : OpenConn(false) {
    feed_pull(headers_frame(1, kPost, false));
    take_output();
  }
  // Looks the stream up afresh on each call and gives null once the table no longer holds it.
  H2Stream* s() { return e->streams.find(1); }
};

// Returns the payload size of each DATA frame and skips other types. Flags are appended to
// end_stream without clearing it, so a caller that reuses the vector must empty it first.
std::vector<size_t> data_sizes(const std::vector<OutFrame>& fs, std::vector<bool>* end_stream = nullptr) {
  std::vector<size_t> sizes;
  for (auto& f : fs)
    if (f.type == kH2Data) {
      sizes.push_back(f.payload.size());
      if (end_stream) end_stream->push_back(f.flags & kH2FlagEndStream);
    }
  return sizes;
}

TEST(FlowControl, BodyLeavesAsTheWindowsAllow) {
  ServerStream c;
  Bytes body(100000, 'b');
  ASSERT_TRUE(ok(queue_stream_body(*c.e, c.w, 1, ByteSlice(body), true)));
  std::vector<bool> ends;
  // The windows start at 65535, which is 3 * 16384 + 16383. The other 100000 - 65535 = 34465 bytes
  // stay parked, and END_STREAM is held back with them.
  EXPECT_EQ(data_sizes(c.take_frames(), &ends), (std::vector<size_t>{16384, 16384, 16384, 16383}));
  EXPECT_EQ(ends, (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(c.s()->parked_body_len(), 34465u);
  EXPECT_EQ(c.e->connection_send_window, 0);

  // Credit on both levels lets the rest go, END_STREAM on the last frame.
  auto evs = c.feed_pull(window_update_frame(0, 40000) + window_update_frame(1, 40000));
  ASSERT_EQ(evs.size(), 2u);
  ends.clear();
  // The 34465 parked bytes fit in the new credit of 40000 and split as 2 * 16384 + 1697.
  EXPECT_EQ(data_sizes(c.take_frames(), &ends), (std::vector<size_t>{16384, 16384, 1697}));
  EXPECT_EQ(ends, (std::vector<bool>{false, false, true}));
  ASSERT_NE(c.s(), nullptr);
  // The peer has not ended its request, so the stream stays in the table, closed for sending only.
  EXPECT_EQ(c.s()->state, H2StreamState::HalfClosedLocal);
}

// A body parked at once leaves window by window without its unsent rest
// being moved; the sent front is dropped only when new bytes need room,
// and the bytes leave in order either way.
TEST(FlowControl, ParkedBodyMovesOnlyToMakeRoom) {
  ServerStream c;
  Bytes first(1 << 20, '\0'), second(300000, '\0');
  // The two pieces use different byte patterns, so a lost, repeated or swapped chunk shows up in
  // the final comparison.
  for (size_t i = 0; i < first.size(); ++i) first[i] = char(i * 7);
  for (size_t i = 0; i < second.size(); ++i) second[i] = char(i * 13 + 1);
  std::string sent;
  auto collect = [&] {
    for (auto& f : c.take_frames())
      if (f.type == kH2Data) sent += f.payload;
  };
  ASSERT_TRUE(ok(queue_stream_body(*c.e, c.w, 1, ByteSlice(first), false)));
  collect();
  // Taken after the first piece is parked, since that step may allocate. Any later change of this
  // pointer means the buffer was replaced.
  const uint8_t* storage = c.s()->parked_body.data();
  for (int credit = 0; credit < 4; ++credit) {
    c.feed_pull(window_update_frame(0, 200000) + window_update_frame(1, 200000));
    collect();
    EXPECT_EQ(c.s()->parked_body.data(), storage) << "unsent bytes moved after credit " << credit;
  }
  // By now 65535 + 4 * 200000 = 865535 bytes have left, so 1048576 - 865535 = 183041 are unsent.
  const size_t unsent = c.s()->parked_body_len();
  ASSERT_GT(c.s()->parked_sent, second.size()) << "the sent front makes room for the second piece";
  const size_t capacity = c.s()->parked_body.capacity();
  ASSERT_TRUE(ok(queue_stream_body(*c.e, c.w, 1, ByteSlice(second), true)));
  // Zero shows that the sent front was dropped and the unsent bytes now begin the buffer.
  EXPECT_EQ(c.s()->parked_sent, 0u);
  EXPECT_EQ(c.s()->parked_body_len(), unsent + second.size());
  EXPECT_EQ(c.s()->parked_body.capacity(), capacity) << "room made without growing";
  c.feed_pull(window_update_frame(0, 2000000) + window_update_frame(1, 2000000));
  collect();
  const std::string want = first + second;
  EXPECT_EQ(sent.size(), want.size());
  EXPECT_TRUE(sent == want) << "bytes left out of order";
}

// A DATA frame without payload uses no window, so END_STREAM need not wait for credit.
TEST(FlowControl, EmptyFinLeavesEvenWithAClosedWindow) {
  ServerStream c;
  c.s()->send_window = 0;
  ASSERT_TRUE(ok(queue_stream_body(*c.e, c.w, 1, ByteSlice(), true)));
  auto frames = c.take_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, kH2Data);
  EXPECT_EQ(frames[0].flags, kH2FlagEndStream);
  EXPECT_EQ(frames[0].payload, "");
}

TEST(FlowControl, RefusedQueueing) {
  struct Case {
    const char* name;
    // An ASSERT that fails inside a setup function returns from that function only; the test body
    // carries on.
    void (*setup)(ServerStream&);
    uint32_t id;
  } cases[] = {
      {"FIN already parked", [](ServerStream& c) {
         c.s()->send_window = 0;
         ASSERT_TRUE(ok(queue_stream_body(*c.e, c.w, 1, ByteSlice("x", 1), true)));
       }, 1},
      {"half-closed (local)", [](ServerStream& c) {
         ASSERT_TRUE(ok(queue_stream_body(*c.e, c.w, 1, ByteSlice(), true)));
       }, 1},
      {"an ID below the highest that is gone", [](ServerStream& c) {
         c.feed_pull(headers_frame(3, kGet, false));
       }, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerStream c;
    tc.setup(c);
    c.take_output();
    // Measured after setup because "FIN already parked" leaves one byte waiting. A refused call
    // must neither add to it nor write anything.
    size_t parked = c.s() ? c.s()->parked_body_len() : 0;
    EXPECT_EQ(queue_stream_body(*c.e, c.w, tc.id, ByteSlice("more", 4), false), EngineError::LocalProtocol);
    EXPECT_EQ(c.take_output(), "");
    if (c.s()) { EXPECT_EQ(c.s()->parked_body_len(), parked); }
  }
}

TEST(FlowControl, InitialWindowDecreaseMakesWindowsNegative) {
  ServerStream c;
  Bytes body(20000, 'z');
  ASSERT_TRUE(ok(queue_stream_body(*c.e, c.w, 1, ByteSlice(body), false)));
  c.take_output();
  c.feed_pull(settings_frame({{0x4, 0}}));
  // 45535 was left after sending 20000. Lowering the initial size from 65535 to 0 takes 65535 off
  // the open stream as well, giving -20000.
  EXPECT_EQ(c.s()->send_window, -20000);
  EXPECT_TRUE(data_sizes(c.take_frames()).empty());
  ASSERT_TRUE(ok(queue_stream_body(*c.e, c.w, 1, ByteSlice("q", 1), false)));
  EXPECT_TRUE(data_sizes(c.take_frames()).empty());
  // This credit brings the window only to 0, so "q" still waits; one more byte of credit releases
  // it.
  c.feed_pull(window_update_frame(1, 20000));
  EXPECT_TRUE(data_sizes(c.take_frames()).empty());
  c.feed_pull(window_update_frame(1, 1));
  EXPECT_EQ(data_sizes(c.take_frames()), (std::vector<size_t>{1}));
  // Raising a window past 2^31 - 1 through SETTINGS fails the connection.
  c.feed_pull(window_update_frame(1, 5) + settings_frame({{0x4, 0x7fffffff}}));
  // The window is 0 once "q" has left. Adding 5 and then raising the initial size by 2^31 - 1 ends
  // 5 above the limit.
  EXPECT_EQ(c.error, EngineError::FlowControlError);
}

TEST(FlowControl, TrailersWaitBehindParkedBody) {
  ServerStream c;
  c.s()->send_window = 0;
  ASSERT_TRUE(ok(queue_stream_body(*c.e, c.w, 1, ByteSlice("0123456789", 10), false)));
  Bytes block = hpack_block({{"x-checksum", "1"}});
  H2Stream* s = c.s();
  // The trailers are parked by setting the stream's fields directly, so flush_stream alone decides
  // the order.
  ASSERT_TRUE(ok(s->parked_trailers.append(block.data(), block.size())));
  s->has_parked_trailers = true;
  s->fin_parked = true;
  ASSERT_TRUE(ok(flush_stream(*c.e, c.w, 1)));
  EXPECT_EQ(c.take_output(), "");
  c.feed_pull(window_update_frame(1, 100));
  auto frames = c.take_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, kH2Data);
  // Although fin_parked is set, the DATA frame carries no END_STREAM: the trailers follow it, and
  // their HEADERS frame ends the stream.
  EXPECT_EQ(frames[0].flags, 0);
  EXPECT_EQ(frames[1].type, kH2Headers);
  EXPECT_EQ(frames[1].flags, kH2FlagEndStream | kH2FlagEndHeaders);
}

TEST(FlowControl, HeaderBlockFraming) {
  H2Writer w(false);
  Bytes block(40000, 'h');
  ASSERT_TRUE(ok(write_header_block_frames(w, 5, ByteSlice(block), true)));
  auto frames = parse_output(Bytes(reinterpret_cast<const char*>(w.out.data()), w.out.size()), false);
  // 40000 bytes split as 2 * 16384 + 7232. END_STREAM goes on the HEADERS frame, while END_HEADERS
  // waits for the last CONTINUATION.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, kH2Headers);
  EXPECT_EQ(frames[0].flags, kH2FlagEndStream);
  EXPECT_EQ(frames[1].type, kH2Continuation);
  EXPECT_EQ(frames[1].flags, 0);
  EXPECT_EQ(frames[2].flags, kH2FlagEndHeaders);
  EXPECT_EQ(frames[2].payload.size(), 7232u);
}

TEST(StreamTable, LookupInsertEraseInAnyOrder) {
  H2StreamTable t;
  for (uint32_t id : {7u, 1u, 5u, 3u, 9u}) ASSERT_NE(t.insert(id), nullptr);
  H2Stream* five = t.find(5);
  ASSERT_NE(five, nullptr);
  t.erase(3);
  t.erase(4);  // absent: nothing happens
  EXPECT_EQ(t.find(5), five);  // records do not move
  EXPECT_EQ(t.find(3), nullptr);
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < t.size(); ++i) ids.push_back(t.at(i)->id);
  // Index order is ascending by ID whatever the order of insertion.
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 5, 7, 9}));
}

}  // namespace
}  // namespace vask::h2test
