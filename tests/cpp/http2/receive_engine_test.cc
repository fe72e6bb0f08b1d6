/*
 * Drives the HTTP/2 receive engine with hand-built frames and checks the events, replies and
 * connection errors that come out. The tests share one path: bytes go in through feed or
 * feed_pull, events come back, c.error holds the connection error, and take_frames or take_output
 * drains what the engine queued for the peer. Replies stay queued until drained, so where a test
 * drains decides what its later frame counts mean. Tables cover frames against stream states, the
 * limits and the connection errors. Other tests follow stream records, window credit, split input
 * and recorded peer traffic.
 */
#include "http2/receive_engine.h"

#include <gtest/gtest.h>

#include "h2_test_peer.h"

namespace vask::h2test {
namespace {

constexpr uint8_t kNone = 0xff;  // no event expected

// --- Frames against stream states, in both roles -------------------------

enum class St { Idle, Open, HalfClosedRemote, ClosedForgotten, ResetLocally, Refused, HalfClosedLocal };

// Server: puts stream 1 (or 3 for idle) in the state; returns the ID.
uint32_t server_setup(Conn& c, St st) {
  // The switch has no default, and each supported state returns from its own case. Reaching the
  // end of the function therefore means the state cannot be built for this role, and the test is
  // marked as failed.
  switch (st) {
    // Stream 1 is opened first so that the connection has already seen a request. ID 3 lies above
    // it and is therefore still idle, not closed.
    case St::Idle:
      c.feed_pull(headers_frame(1, kGet, false));
      return 3;
    case St::Open:
      c.feed_pull(headers_frame(1, kPost, false));
      return 1;
    case St::HalfClosedRemote:
      c.feed_pull(headers_frame(1, kGet, true));
      return 1;
    // The request ends with its HEADERS and the empty body with the end flag finishes the
    // response, so both halves are closed. The null lookup proves that the record is gone, so
    // later frames must be judged by stream ID alone.
    case St::ClosedForgotten:
      c.feed_pull(headers_frame(1, kGet, true));
      EXPECT_TRUE(ok(queue_stream_body(*c.e, c.w, 1, ByteSlice(), true)));
      EXPECT_EQ(c.e->streams.find(1), nullptr);
      return 1;
    // The POST leaves the peer's half open, so the peer may have frames in flight when the local
    // reset happens. Those late frames are what the table rows for this state send.
    case St::ResetLocally:
      c.feed_pull(headers_frame(1, kPost, false));
      EXPECT_TRUE(ok(reset_stream_locally(*c.e, c.w, 1, kH2Cancel)));
      return 1;
    // The limit must drop to 0 before the HEADERS arrive, because it is applied when the stream
    // would open. Stream 1 is then turned away without ever becoming active.
    case St::Refused:
      c.e->local_max_concurrent_streams = 0;
      c.feed_pull(headers_frame(1, kPost, false));
      return 1;
    case St::HalfClosedLocal:
      break;
  }
  ADD_FAILURE();
  return 0;
}

// Client: stream 1 is its request; returns the ID frames are sent on.
uint32_t client_setup(Conn& c, St st) {
  // Puts a request stream in the table directly instead of sending HEADERS. The highest local ID
  // has to be set by hand as well, since it separates idle IDs from closed ones: with it at 1, a
  // frame on stream 3 hits an idle stream.
  auto open_request = [&](bool ended) {
    EXPECT_TRUE(ok(open_h2_stream(*c.e, 1)));
    c.e->highest_local_stream_id = 1;
    if (ended) advance_on_end_stream_sent(*c.e->streams.find(1));
  };
  switch (st) {
    case St::Idle:
      open_request(true);
      return 3;
    case St::Open:
      open_request(false);
      c.feed_pull(headers_frame(1, kOk, false));
      return 1;
    // Same response head as the open case, but the request has already ended, so only the peer can
    // still send on the stream.
    case St::HalfClosedLocal:
      open_request(true);
      c.feed_pull(headers_frame(1, kOk, false));
      return 1;
    // The response ends while the request is still unfinished. The record therefore stays, unlike
    // in the next case, where both sides have ended.
    case St::HalfClosedRemote:
      open_request(false);
      c.feed_pull(headers_frame(1, kOk, true));
      return 1;
    case St::ClosedForgotten:
      open_request(true);
      c.feed_pull(headers_frame(1, kOk, true));
      EXPECT_EQ(c.e->streams.find(1), nullptr);
      return 1;
    // The request is left open and the response has begun without ending, so the reset hits a
    // stream that is live in both directions.
    case St::ResetLocally:
      open_request(false);
      c.feed_pull(headers_frame(1, kOk, false));
      EXPECT_TRUE(ok(reset_stream_locally(*c.e, c.w, 1, kH2Cancel)));
      return 1;
    case St::Refused:
      break;
  }
  ADD_FAILURE();
  return 0;
}

enum class Fr { Data, Headers, Priority, Rst, WindowUpdate, Continuation };

// Builds the frame under test. DATA carries one byte without END_STREAM, so on a live stream it
// yields a Data event and does not close anything. HEADERS end the stream, because a trailer block
// has to.
Bytes make_frame(Fr f, uint32_t sid, St st) {
  switch (f) {
    case Fr::Data: return data_frame(sid, "x", false);
    case Fr::Headers:
      // On an idle ID a request head; elsewhere a trailer block.
      return st == St::Idle ? headers_frame(sid, kGet, true) : headers_frame(sid, {{"x-t", "1"}}, true);
    case Fr::Priority: return priority_frame(sid);
    case Fr::Rst: return rst_frame(sid, kH2Cancel);
    case Fr::WindowUpdate: return window_update_frame(sid, 1);
    // Carries END_HEADERS but follows no unfinished header block, which is why the CONTINUATION
    // rows expect a protocol error whatever the stream state.
    case Fr::Continuation: return frame(kH2Continuation, kH2FlagEndHeaders, sid, "");
  }
  return {};
}

// One row of the table: the role, the state to build, the frame to send and the outcome. When
// error is not Ok the event fields are not looked at.
struct StateCase {
  const char* name;
  bool client;
  St state;
  Fr frame;
  uint8_t event;      // kind of the single event expected, or kNone
  uint64_t code;      // its RstStream code / WindowUpdate increment
  EngineError error;  // connection error expected
};

// An RstStream event has two sources, told apart by its code. kH2Cancel was sent by the peer,
// while kH2StreamClosed is the engine's own answer to DATA on a stream that can no longer take it.
// DATA after the peer's end costs only the stream, but HEADERS there fail the connection. After a
// local reset, DATA and trailers are ignored, since the peer may have sent them before it learned
// of the reset.
const StateCase kStateCases[] = {
    // Server role.
    {"server DATA idle", false, St::Idle, Fr::Data, kNone, 0, EngineError::ProtocolError},
    {"server HEADERS idle opens a stream", false, St::Idle, Fr::Headers, h2_kind::Request, 0, EngineError::Ok},
    {"server PRIORITY idle", false, St::Idle, Fr::Priority, kNone, 0, EngineError::Ok},
    {"server RST_STREAM idle", false, St::Idle, Fr::Rst, kNone, 0, EngineError::ProtocolError},
    {"server WINDOW_UPDATE idle", false, St::Idle, Fr::WindowUpdate, kNone, 0, EngineError::ProtocolError},
    {"server CONTINUATION idle", false, St::Idle, Fr::Continuation, kNone, 0, EngineError::ProtocolError},
    {"server DATA open", false, St::Open, Fr::Data, h2_kind::Data, 0, EngineError::Ok},
    {"server trailers open", false, St::Open, Fr::Headers, h2_kind::EndOfMessage, 0, EngineError::Ok},
    {"server PRIORITY open", false, St::Open, Fr::Priority, kNone, 0, EngineError::Ok},
    {"server RST_STREAM open", false, St::Open, Fr::Rst, h2_kind::RstStream, kH2Cancel, EngineError::Ok},
    {"server WINDOW_UPDATE open", false, St::Open, Fr::WindowUpdate, h2_kind::WindowUpdate, 1, EngineError::Ok},
    {"server CONTINUATION open", false, St::Open, Fr::Continuation, kNone, 0, EngineError::ProtocolError},
    {"server DATA half-closed remote", false, St::HalfClosedRemote, Fr::Data, h2_kind::RstStream, kH2StreamClosed,
     EngineError::Ok},
    {"server HEADERS half-closed remote", false, St::HalfClosedRemote, Fr::Headers, kNone, 0,
     EngineError::ProtocolError},
    {"server RST_STREAM half-closed remote", false, St::HalfClosedRemote, Fr::Rst, h2_kind::RstStream, kH2Cancel,
     EngineError::Ok},
    {"server WINDOW_UPDATE half-closed remote", false, St::HalfClosedRemote, Fr::WindowUpdate, h2_kind::WindowUpdate,
     1, EngineError::Ok},
    {"server DATA closed", false, St::ClosedForgotten, Fr::Data, h2_kind::RstStream, kH2StreamClosed,
     EngineError::Ok},
    {"server HEADERS closed", false, St::ClosedForgotten, Fr::Headers, kNone, 0, EngineError::ProtocolError},
    {"server PRIORITY closed", false, St::ClosedForgotten, Fr::Priority, kNone, 0, EngineError::Ok},
    {"server RST_STREAM closed", false, St::ClosedForgotten, Fr::Rst, kNone, 0, EngineError::Ok},
    {"server WINDOW_UPDATE closed", false, St::ClosedForgotten, Fr::WindowUpdate, kNone, 0, EngineError::Ok},
    {"server DATA reset locally is ignored", false, St::ResetLocally, Fr::Data, kNone, 0, EngineError::Ok},
    {"server trailers reset locally are ignored", false, St::ResetLocally, Fr::Headers, kNone, 0, EngineError::Ok},
    {"server RST_STREAM reset locally", false, St::ResetLocally, Fr::Rst, kNone, 0, EngineError::Ok},
    {"server WINDOW_UPDATE reset locally", false, St::ResetLocally, Fr::WindowUpdate, kNone, 0, EngineError::Ok},
    {"server CONTINUATION reset locally", false, St::ResetLocally, Fr::Continuation, kNone, 0,
     EngineError::ProtocolError},
    {"server DATA refused", false, St::Refused, Fr::Data, h2_kind::RstStream, kH2StreamClosed, EngineError::Ok},
    {"server trailers refused are dropped", false, St::Refused, Fr::Headers, kNone, 0, EngineError::Ok},
    {"server RST_STREAM refused", false, St::Refused, Fr::Rst, kNone, 0, EngineError::Ok},
    {"server WINDOW_UPDATE refused", false, St::Refused, Fr::WindowUpdate, kNone, 0, EngineError::Ok},
    // Client role.
    {"client DATA idle", true, St::Idle, Fr::Data, kNone, 0, EngineError::ProtocolError},
    {"client HEADERS idle", true, St::Idle, Fr::Headers, kNone, 0, EngineError::ProtocolError},
    {"client PRIORITY idle", true, St::Idle, Fr::Priority, kNone, 0, EngineError::Ok},
    {"client RST_STREAM idle", true, St::Idle, Fr::Rst, kNone, 0, EngineError::ProtocolError},
    {"client WINDOW_UPDATE idle", true, St::Idle, Fr::WindowUpdate, kNone, 0, EngineError::ProtocolError},
    {"client DATA open", true, St::Open, Fr::Data, h2_kind::Data, 0, EngineError::Ok},
    {"client trailers open", true, St::Open, Fr::Headers, h2_kind::EndOfMessage, 0, EngineError::Ok},
    {"client RST_STREAM open", true, St::Open, Fr::Rst, h2_kind::RstStream, kH2Cancel, EngineError::Ok},
    {"client WINDOW_UPDATE open", true, St::Open, Fr::WindowUpdate, h2_kind::WindowUpdate, 1, EngineError::Ok},
    {"client CONTINUATION open", true, St::Open, Fr::Continuation, kNone, 0, EngineError::ProtocolError},
    {"client DATA half-closed local", true, St::HalfClosedLocal, Fr::Data, h2_kind::Data, 0, EngineError::Ok},
    {"client trailers half-closed local", true, St::HalfClosedLocal, Fr::Headers, h2_kind::EndOfMessage, 0,
     EngineError::Ok},
    {"client DATA half-closed remote", true, St::HalfClosedRemote, Fr::Data, h2_kind::RstStream, kH2StreamClosed,
     EngineError::Ok},
    {"client HEADERS half-closed remote", true, St::HalfClosedRemote, Fr::Headers, kNone, 0,
     EngineError::ProtocolError},
    {"client DATA closed", true, St::ClosedForgotten, Fr::Data, h2_kind::RstStream, kH2StreamClosed,
     EngineError::Ok},
    {"client HEADERS closed is decoded and dropped", true, St::ClosedForgotten, Fr::Headers, kNone, 0,
     EngineError::Ok},
    {"client RST_STREAM closed", true, St::ClosedForgotten, Fr::Rst, kNone, 0, EngineError::Ok},
    {"client WINDOW_UPDATE closed", true, St::ClosedForgotten, Fr::WindowUpdate, kNone, 0, EngineError::Ok},
    {"client DATA reset locally is ignored", true, St::ResetLocally, Fr::Data, kNone, 0, EngineError::Ok},
    {"client trailers reset locally are ignored", true, St::ResetLocally, Fr::Headers, kNone, 0, EngineError::Ok},
};

TEST(ReceiveEngine, FrameAgainstStreamState) {
  for (const StateCase& tc : kStateCases) {
    SCOPED_TRACE(tc.name);
    OpenConn c(tc.client);
    uint32_t sid = tc.client ? client_setup(c, tc.state) : server_setup(c, tc.state);
    // A setup that already failed would make the frame under test meaningless, as connection
    // errors are sticky.
    ASSERT_TRUE(ok(c.error));
    // Drops whatever the setup queued, such as the RST_STREAM of a local reset, so the frames read
    // below come from the tested frame.
    c.take_output();
    std::vector<Ev> evs = c.feed_pull(make_frame(tc.frame, sid, tc.state));
    EXPECT_EQ(c.error, tc.error);
    // A connection error must be announced by exactly one GOAWAY. There is no event to compare in
    // these rows, so the loop moves on.
    if (!ok(tc.error)) {
      auto frames = c.take_frames();
      ASSERT_EQ(count_frames(frames, kH2Goaway), 1);
      continue;
    }
    if (tc.event == kNone) {
      EXPECT_TRUE(evs.empty()) << int(evs.empty() ? 0 : evs[0].kind);
      continue;
    }
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs[0].kind, tc.event);
    EXPECT_EQ(evs[0].stream, sid);
    // The code is compared only for the two kinds whose rows give a real value. Rows for other
    // kinds hold 0 as filler.
    if (tc.event == h2_kind::RstStream || tc.event == h2_kind::WindowUpdate) { EXPECT_EQ(evs[0].code, tc.code); }
  }
}

// --- Limits at N and N+1 -------------------------------------------------

Bytes many(const Bytes& one, size_t n) {
  // Repeats one encoded frame n times. That suits stateless frames such as PING or PRIORITY, but
  // not request heads, which need a new stream ID each time.
  Bytes out;
  out.reserve(one.size() * n);
  for (size_t i = 0; i < n; ++i) out += one;
  return out;
}

// The POST heads do not end their streams, so the streams pile up. IDs run 1, 3, 5 and so on:
// number 128 is stream 255, and number 129 is 1 + 2 * 128 = 257, the one refused. Going over costs
// that stream only, not the connection.
TEST(ReceiveEngine, ConcurrentStreamLimitRefusesTheNextStream) {
  OpenConn c(false);
  Bytes in;
  for (uint32_t i = 0; i < 129; ++i) in += headers_frame(1 + 2 * i, kPost, false);
  auto evs = c.feed_pull(in);
  ASSERT_TRUE(ok(c.error));
  ASSERT_EQ(evs.size(), 129u);
  for (size_t i = 0; i < 128; ++i) EXPECT_EQ(evs[i].kind, h2_kind::Request);
  EXPECT_EQ(evs[128].kind, h2_kind::RstStream);
  EXPECT_EQ(evs[128].code, kH2RefusedStream);
  EXPECT_EQ(evs[128].stream, 257u);
}

// Each stream is opened and reset at once, so the concurrent stream limit is never reached and
// only the count of received resets matters. 256 are accepted and the 257th fails the connection.
TEST(ReceiveEngine, ReceivedResetsFailTheConnectionPastTheLimit) {
  for (uint32_t n : {256u, 257u}) {
    SCOPED_TRACE(n);
    OpenConn c(false);
    Bytes in;
    for (uint32_t i = 0; i < n; ++i) in += headers_frame(1 + 2 * i, kPost, false) + rst_frame(1 + 2 * i, kH2Cancel);
    auto evs = c.feed_pull(in);
    int resets = 0;
    for (auto& e : evs) resets += e.kind == h2_kind::RstStream;
    EXPECT_EQ(c.e->streams.size(), 0u);  // reset streams leave no record behind
    if (n == 256) {
      EXPECT_TRUE(ok(c.error));
      EXPECT_EQ(resets, 256);
    } else {
      EXPECT_EQ(c.error, EngineError::EnhanceYourCalm);
      // Still 256, because the reset that crosses the limit surfaces as the connection error and
      // not as an event.
      EXPECT_EQ(resets, 256);
      auto frames = c.take_frames();
      ASSERT_EQ(count_frames(frames, kH2Goaway), 1);
      // A GOAWAY payload starts with the four-byte last stream ID, so the error code is read at
      // offset 4.
      EXPECT_EQ(read_u32_be(reinterpret_cast<const uint8_t*>(frames.back().payload.data()) + 4), kH2EnhanceYourCalm);
    }
  }
}

struct LimitCase {
  const char* name;
  Bytes input;
  EngineError error;
};

// Starts a header block without END_HEADERS and adds n empty CONTINUATION frames that do not end
// it either. The block stays open and adds no bytes, so the frame count alone can trip a limit.
Bytes continuations(int n) {
  Bytes b = headers_frame(1, kGet, true, false);
  for (int i = 0; i < n; ++i) b += frame(kH2Continuation, 0, 1, "");
  return b;
}
// Spreads total bytes over frames of at most 16384 bytes. 65536 gives one HEADERS and three
// CONTINUATION frames; 65537 adds a fourth CONTINUATION of one byte. That stays well under the
// CONTINUATION limit, so the block size is what gets tested. The junk is never decoded, as the
// block does not end.
Bytes block_of(size_t total) {
  // HEADERS and CONTINUATION payloads of junk, block left open.
  Bytes b = frame(kH2Headers, 0, 1, Bytes(std::min<size_t>(total, 16384), 'a'));
  for (size_t done = std::min<size_t>(total, 16384); done < total;) {
    size_t n = std::min<size_t>(total - done, 16384);
    b += frame(kH2Continuation, 0, 1, Bytes(n, 'a'));
    done += n;
  }
  return b;
}

TEST(ReceiveEngine, LimitsAtTheEdge) {
  // Most limits come as a pair, the last accepted count and the first refused one. The oversized
  // frame is a bare nine-byte header with length 0x4001 = 16385, so the error must come without
  // waiting for a payload. In the case with a message between two runs of 1000 PRIORITY frames,
  // 2000 pass in total, because the GET starts the count again. PING ACKs may exceed 1000 since
  // they queue no reply.
  const LimitCase cases[] = {
      {"16 CONTINUATION frames", continuations(16), EngineError::Ok},
      {"17 CONTINUATION frames", continuations(17), EngineError::EnhanceYourCalm},
      {"header block of 65536 bytes", block_of(65536), EngineError::Ok},
      {"header block of 65537 bytes", block_of(65537), EngineError::EnhanceYourCalm},
      {"DATA of 16384 bytes", headers_frame(1, kPost, false) + data_frame(1, Bytes(16384, 'd'), false),
       EngineError::Ok},
      {"frame header of 16385 bytes fails before its payload",
       headers_frame(1, kPost, false) + Bytes("\x00\x40\x01\x00\x00\x00\x00\x00\x01", 9), EngineError::FrameSizeError},
      {"1000 PRIORITY frames", many(priority_frame(1), 1000), EngineError::Ok},
      {"1001 PRIORITY frames", many(priority_frame(1), 1001), EngineError::EnhanceYourCalm},
      {"1001 unknown frames", many(frame(0x20, 0, 0, "zz"), 1001), EngineError::EnhanceYourCalm},
      {"1001 SETTINGS ACKs", many(frame(kH2Settings, kH2FlagAck, 0, ""), 1001), EngineError::EnhanceYourCalm},
      {"1000 empty DATA frames", headers_frame(1, kPost, false) + many(data_frame(1, "", false), 1000),
       EngineError::Ok},
      {"1001 empty DATA frames", headers_frame(1, kPost, false) + many(data_frame(1, "", false), 1001),
       EngineError::EnhanceYourCalm},
      {"idle frames counted again after a message",
       many(priority_frame(1), 1000) + headers_frame(1, kGet, true) + many(priority_frame(1), 1000), EngineError::Ok},
      {"1000 PINGs left undrained", many(ping_frame(false), 1000), EngineError::Ok},
      {"1001 PINGs left undrained", many(ping_frame(false), 1001), EngineError::EnhanceYourCalm},
      {"1001 SETTINGS left undrained", many(settings_frame(), 1001), EngineError::EnhanceYourCalm},
      {"1001 PING ACKs need no reply", many(ping_frame(true), 1001), EngineError::Ok},
  };
  for (const LimitCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    OpenConn c(false);
    // The whole input goes in with no draining in between, so replies to PING and SETTINGS build
    // up as they would with a peer that does not read.
    c.feed_pull(tc.input);
    EXPECT_EQ(c.error, tc.error);
    auto frames = c.take_frames();
    // Hitting a limit queues one GOAWAY; staying within it queues none.
    EXPECT_EQ(count_frames(frames, kH2Goaway), ok(tc.error) ? 0 : 1);
    // Undrained replies stay bounded.
    EXPECT_LE(frames.size(), kH2MaxUnsentReplies + 4);
  }
}

// With a limit of 0 every request is refused, so none of them counts as a message that would
// restart the idle count. The 1001st refusal fails the connection, the same edge as for PRIORITY
// frames, and refused streams leave no record.
TEST(ReceiveEngine, RefusedStreamsCountAsIdleFrames) {
  for (uint32_t n : {1000u, 1001u}) {
    OpenConn c(false);
    c.e->local_max_concurrent_streams = 0;
    Bytes in;
    for (uint32_t i = 0; i < n; ++i) in += headers_frame(1 + 2 * i, kGet, true);
    c.feed_pull(in);
    EXPECT_EQ(c.error, n == 1000 ? EngineError::Ok : EngineError::EnhanceYourCalm);
    EXPECT_EQ(c.e->streams.size(), 0u);
  }
}

// Sends 300 * 100 = 30000 PINGs, far beyond the limit of 1000 unsent replies. Draining after each
// batch keeps at most 100 replies waiting, which shows that the limit is on what is unsent and not
// on the total received.
TEST(ReceiveEngine, PingsDrainedBetweenBatchesNeverFlood) {
  OpenConn c(false);
  for (int round = 0; round < 300; ++round) {
    auto evs = c.feed_pull(many(ping_frame(false), 100));
    ASSERT_TRUE(ok(c.error));
    ASSERT_EQ(evs.size(), 100u);
    ASSERT_EQ(count_frames(c.take_frames(), kH2Ping), 100);
  }
  // 510 KB went through; compaction keeps the receive buffer small.
  EXPECT_LT(c.e->receive_buffer.capacity(), 256u * 1024);
}

// DATA on a stream that was reset here yields no event, yet it used up connection window. Were
// that credit not returned, the window would shrink with each such stream until the connection
// stalled.
TEST(ReceiveEngine, DataOnLocallyResetStreamKeepsConnectionCredit) {
  OpenConn c(false);
  c.feed_pull(headers_frame(1, kPost, false));
  ASSERT_TRUE(ok(reset_stream_locally(*c.e, c.w, 1, kH2Cancel)));
  auto frames = c.take_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, kH2RstStream);
  auto evs = c.feed_pull(data_frame(1, Bytes(16384, 'a'), false) + data_frame(1, Bytes(16383, 'b'), true));
  EXPECT_TRUE(evs.empty());
  ASSERT_TRUE(ok(c.error));
  frames = c.take_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, kH2WindowUpdate);
  EXPECT_EQ(frames[0].stream, 0u);
  // 16384 + 16383 = 32767, the amount at which credit is returned. The single WINDOW_UPDATE names
  // stream 0, as the reset stream needs no more window of its own.
  EXPECT_EQ(read_u32_be(reinterpret_cast<const uint8_t*>(frames[0].payload.data())), 32767u);
}

// Only feed is called, with no pull, so the bytes stay in the buffer. Exactly 8388608 bytes (8
// MiB) fit and one more gives MessageTooLong.
TEST(ReceiveEngine, ReceiveBufferLimit) {
  for (size_t extra : {0u, 1u}) {
    Conn c(false);
    Bytes big(8388608 + extra, 'P');
    EngineError err = c.feed(big);
    EXPECT_EQ(err, extra ? EngineError::MessageTooLong : EngineError::Ok);
    if (extra) {
      EXPECT_EQ(count_frames(c.take_frames(), kH2Goaway), 1);
      // The error sticks: another feed returns the same one, and the empty output shows that no
      // second GOAWAY is queued.
      EXPECT_EQ(c.feed("x"), EngineError::MessageTooLong);
      EXPECT_EQ(c.take_output(), "");
    }
  }
}

// --- Peer stream lifetime cap ---------------------------------------------

TEST(ReceiveEngine, StreamLifetimeCapDrainsGracefully) {
  OpenConn c(false);
  std::vector<Ev> evs;
  // Uses up the lifetime cap of 4096 peer streams. The last ID is 1 + 2 * 4095 = 8191, the value
  // the GOAWAY must carry.
  for (uint32_t i = 0; i < 4096; ++i) {
    auto got = c.feed_pull(headers_frame(1 + 2 * i, kGet, true));
    ASSERT_EQ(got.size(), 1u);
    // Ends the response at once so that the stream closes. Otherwise the limit of 128 concurrent
    // streams would refuse requests long before the lifetime cap is reached.
    ASSERT_TRUE(ok(queue_stream_body(*c.e, c.w, 1 + 2 * i, ByteSlice(), true)));
    evs.push_back(got[0]);
  }
  ASSERT_TRUE(ok(c.error));
  for (auto& ev : evs) ASSERT_EQ(ev.kind, h2_kind::Request);
  auto frames = c.take_frames();
  // Reaching the cap announces a shutdown with no error, once, naming the last stream that is
  // still served.
  ASSERT_EQ(count_frames(frames, kH2Goaway), 1);
  for (auto& f : frames)
    if (f.type == kH2Goaway) {
      auto p = reinterpret_cast<const uint8_t*>(f.payload.data());
      EXPECT_EQ(read_u32_be(p), 8191u);
      EXPECT_EQ(read_u32_be(p + 4), kH2NoError);
    }
  // The 4097th stream is refused, the connection lives on.
  evs = c.feed_pull(headers_frame(8193, kGet, true) + ping_frame(false));
  ASSERT_TRUE(ok(c.error));
  // The PING after the refused request proves that the connection still works: it gives its own
  // event.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].kind, h2_kind::RstStream);
  EXPECT_EQ(evs[0].code, kH2RefusedStream);
  EXPECT_EQ(evs[1].kind, h2_kind::Ping);
  // The refusal must not repeat the GOAWAY that was already sent.
  EXPECT_EQ(count_frames(c.take_frames(), kH2Goaway), 0);
  // A later connection error names no higher stream than the first GOAWAY.
  c.feed_pull(frame(kH2PushPromise, 0, 1, Bytes(4, '\0')));
  EXPECT_EQ(c.error, EngineError::ProtocolError);
  frames = c.take_frames();
  ASSERT_EQ(count_frames(frames, kH2Goaway), 1);
  EXPECT_EQ(read_u32_be(reinterpret_cast<const uint8_t*>(frames.back().payload.data())), 8191u);
}

// A last stream ID, once named, tells the peer which requests it may retry elsewhere, so a later
// GOAWAY must not raise it.
TEST(ReceiveEngine, GoawayLastStreamNeverGrows) {
  OpenConn c(false);
  c.feed_pull(headers_frame(1, kGet, true));
  ASSERT_TRUE(ok(write_engine_goaway(*c.e, c.w, 1, kH2NoError)));
  // Streams above the last stream ID named are not served.
  auto evs = c.feed_pull(headers_frame(3, kGet, true) + headers_frame(5, kGet, true));
  ASSERT_EQ(evs.size(), 2u);
  for (auto& ev : evs) {
    EXPECT_EQ(ev.kind, h2_kind::RstStream);
    EXPECT_EQ(ev.code, kH2RefusedStream);
  }
  // Asks for 5 although 1 was already named. The frame is still written, but with 1.
  ASSERT_TRUE(ok(write_engine_goaway(*c.e, c.w, 5, kH2NoError)));
  c.feed_pull(frame(kH2Continuation, 0, 1, ""));
  EXPECT_EQ(c.error, EngineError::ProtocolError);
  std::vector<uint32_t> named;
  for (auto& f : c.take_frames())
    if (f.type == kH2Goaway) named.push_back(read_u32_be(reinterpret_cast<const uint8_t*>(f.payload.data())));
  // Nothing was drained before this point, so the list holds the two GOAWAYs written by hand and
  // the one from the protocol error, in that order.
  EXPECT_EQ(named, (std::vector<uint32_t>{1, 1, 1}));
}

// --- Sticky errors -------------------------------------------------------

TEST(ReceiveEngine, ConnectionErrorIsStickyWithOneGoaway) {
  // Each input is one frame that must fail the connection, paired with the engine error and the
  // wire code for the GOAWAY. The HPACK byte 0x80 is an indexed field with index 0, which no table
  // entry has. The window case adds 0x7fffffff to a window that is already above zero, passing the
  // largest size allowed.
  struct Case {
    const char* name;
    Bytes input;
    EngineError error;
    uint32_t code;
  } cases[] = {
      {"PUSH_PROMISE", frame(kH2PushPromise, kH2FlagEndHeaders, 1, Bytes(4, '\0')), EngineError::ProtocolError,
       kH2ProtocolError},
      {"stray CONTINUATION", frame(kH2Continuation, kH2FlagEndHeaders, 1, ""), EngineError::ProtocolError,
       kH2ProtocolError},
      {"bad HPACK index", frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1, "\x80"),
       EngineError::CompressionError, kH2CompressionError},
      {"PING of 7 bytes", frame(kH2Ping, 0, 0, "1234567"), EngineError::FrameSizeError, kH2FrameSizeError},
      {"connection window overflow", window_update_frame(0, 0x7fffffff), EngineError::FlowControlError,
       kH2FlowControlError},
      {"WINDOW_UPDATE of 0 on the connection", window_update_frame(0, 0), EngineError::ProtocolError,
       kH2ProtocolError},
      {"SETTINGS on a stream", frame(kH2Settings, 0, 1, ""), EngineError::ProtocolError, kH2ProtocolError},
  };
  for (const Case& tc : cases) {
    for (bool client : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (client ? " client" : " server"));
      OpenConn c(client);
      // A client accepts HEADERS only for a request it has made. Without an open stream 1 the
      // frame would fail as a protocol error on an idle stream, and the HPACK error would not be
      // reached.
      if (client && tc.error == EngineError::CompressionError) {
        ASSERT_TRUE(ok(open_h2_stream(*c.e, 1)));
        c.e->highest_local_stream_id = 1;
      }
      c.feed_pull(tc.input);
      EXPECT_EQ(c.error, tc.error);
      EXPECT_EQ(c.raise, H2Raise::Remote);
      EXPECT_STREQ(h2_receive_error_text(c.error), h2_receive_error_text(tc.error));
      // Further pulls and feeds must keep failing without adding output. The single GOAWAY counted
      // below covers these three rounds too.
      for (int again = 0; again < 3; ++again) {
        EXPECT_FALSE(ok(next_h2_event(*c.e, c.w, &c.preface_sent).error));
        EXPECT_EQ(c.feed("more"), tc.error);
      }
      auto frames = c.take_frames();
      ASSERT_EQ(count_frames(frames, kH2Goaway), 1);
      EXPECT_EQ(read_u32_be(reinterpret_cast<const uint8_t*>(frames.back().payload.data()) + 4), tc.code);
    }
  }
}

// Pins the exact wording, so a changed message must be changed here as well.
TEST(ReceiveEngine, ErrorTexts) {
  EXPECT_STREQ(h2_receive_error_text(EngineError::ProtocolError), "HTTP/2 protocol error");
  EXPECT_STREQ(h2_receive_error_text(EngineError::EnhanceYourCalm), "HTTP/2 flood detected (enhance your calm)");
  EXPECT_STREQ(h2_receive_error_text(EngineError::MessageTooLong), "message exceeded configured size limit");
  EXPECT_STREQ(h2_receive_error_text(EngineError::CompressionError), "HPACK compression error");
  EXPECT_STREQ(h2_receive_error_text(EngineError::FlowControlError), "HTTP/2 flow-control error");
  EXPECT_STREQ(h2_receive_error_text(EngineError::FrameSizeError), "HTTP/2 frame size error");
}

// --- Preface and push ----------------------------------------------------

TEST(ReceiveEngine, ServerPrefaceByteByByte) {
  Conn c(false);
  Bytes preface(kH2ClientPreface);
  // Pulling after each byte checks that an incomplete but matching preface is neither an error nor
  // an event; the engine just waits for more.
  for (char ch : preface) {
    c.feed(Bytes(1, ch));
    EXPECT_TRUE(c.pull().empty());
    ASSERT_TRUE(ok(c.error));
  }
  Conn bad(false);
  // The X stands where the preface has an S. Only 20 of the 24 preface bytes are given, so the
  // mismatch must be noticed before the full length has arrived.
  bad.feed_pull("PRI * HTTP/2.0\r\n\r\nXM");
  EXPECT_EQ(bad.error, EngineError::ProtocolError);
  Conn not_settings(false);
  // The preface is right, but the first frame after it has to be SETTINGS, so a valid PING is a
  // protocol error here.
  not_settings.feed_pull(preface + ping_frame(false));
  EXPECT_EQ(not_settings.error, EngineError::ProtocolError);
}

TEST(ReceiveEngine, ClientDisablesPushAndRefusesPushPromise) {
  Conn c(true);
  c.pull();  // the first next_event sends the preface
  Bytes out = c.take_output();
  // The client preface is 24 bytes long and has to come before any frame.
  ASSERT_EQ(out.compare(0, 24, kH2ClientPreface), 0);
  auto frames = parse_output(out, true);
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames[0].type, kH2Settings);
  bool push_off = false;
  // A SETTINGS payload is a run of six-byte entries, a two-byte ID and a four-byte value. The
  // bound off + 6 keeps both reads inside the payload.
  for (size_t off = 0; off + 6 <= frames[0].payload.size(); off += 6) {
    auto p = reinterpret_cast<const uint8_t*>(frames[0].payload.data() + off);
    if (read_u16_be(p) == kH2SettingEnablePush) push_off = read_u32_be(p + 2) == 0;
  }
  EXPECT_TRUE(push_off);
  // The peer's SETTINGS go first, so the error comes from the push and not from a missing opening
  // frame.
  c.feed_pull(settings_frame() + frame(kH2PushPromise, kH2FlagEndHeaders, 1, Bytes(4, '\0')));
  EXPECT_EQ(c.error, EngineError::ProtocolError);
}

// --- Automatic replies ---------------------------------------------------

TEST(ReceiveEngine, SettingsAndPingReplies) {
  // Three frames arrive but only two need an answer: SETTINGS gets an ACK and the PING gets its
  // payload back. The PING that is itself an ACK is only reported.
  OpenConn c(false);
  auto evs = c.feed_pull(settings_frame({{0x4, 1000}, {0x99, 7}}) + ping_frame(false, "abcdefgh") +
                         ping_frame(true, "ABCDEFGH"));
  ASSERT_EQ(kinds(evs), (std::vector<uint8_t>{h2_kind::Settings, h2_kind::Ping, h2_kind::Ping}));
  // Setting IDs are reported as decimal text, so 0x99 becomes 153. The unknown ID is passed on and
  // does not cause an error.
  EXPECT_EQ(evs[0].fields, (Headers{{"4", "1000"}, {"153", "7"}}));
  // Code 1 marks a PING that is an ACK.
  EXPECT_EQ(evs[2].code, 1u);
  auto frames = c.take_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, kH2Settings);
  EXPECT_EQ(frames[0].flags, kH2FlagAck);
  EXPECT_EQ(frames[1].type, kH2Ping);
  EXPECT_EQ(frames[1].payload, "abcdefgh");
}

TEST(ReceiveEngine, WindowCreditAtThreshold) {
  // One byte on either side of the credit threshold. The second frame carries 16382 or 16383
  // bytes, so both frames stay within the 16384-byte frame limit.
  for (size_t total : {32766u, 32767u}) {
    SCOPED_TRACE(total);
    OpenConn c(false);
    c.feed_pull(headers_frame(1, kPost, false));
    c.take_output();
    Bytes in = data_frame(1, Bytes(16384, 'a'), false) + data_frame(1, Bytes(total - 16384, 'b'), false);
    auto evs = c.feed_pull(in);
    ASSERT_EQ(evs.size(), 2u);
    auto frames = c.take_frames();
    if (total == 32766) {
      EXPECT_TRUE(frames.empty());
    } else {
      // At the threshold the connection and the stream are both credited, connection first, as
      // separate updates of 32767. Below it nothing is sent and the bytes stay owed.
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames[0].stream, 0u);
      EXPECT_EQ(frames[1].stream, 1u);
      for (auto& f : frames) EXPECT_EQ(read_u32_be(reinterpret_cast<const uint8_t*>(f.payload.data())), 32767u);
    }
  }
}

TEST(ReceiveEngine, PaddedDataCountsFullLengthAndDeliversContent) {
  OpenConn c(false);
  c.feed_pull(headers_frame(1, kPost, false));
  // The payload is one pad length byte, two content bytes and three bytes of padding.
  Bytes padded = frame(kH2Data, kH2FlagPadded | kH2FlagEndStream, 1, Bytes("\x03", 1) + "hi" + Bytes(3, '\0'));
  auto evs = c.feed_pull(padded);
  ASSERT_EQ(kinds(evs), (std::vector<uint8_t>{h2_kind::Data, h2_kind::EndOfMessage}));
  EXPECT_EQ(evs[0].bytes, "hi");
  // Flow control counts the whole payload, 1 + 2 + 3 = 6 bytes, although only two are delivered.
  // Counting just the content would leak window on padded frames.
  EXPECT_EQ(c.e->connection_bytes_owed, 6u);
  OpenConn bad(false);
  // The pad length claims 5 bytes where only 2 remain, so the padding cannot fit in the frame.
  bad.feed_pull(headers_frame(1, kPost, false) + frame(kH2Data, kH2FlagPadded, 1, Bytes("\x05", 1) + "hi"));
  EXPECT_EQ(bad.error, EngineError::ProtocolError);
}

// --- Stream table hygiene --------------------------------------------------

TEST(ReceiveEngine, FinishedStreamsLeaveTheTable) {
  // Server: request ends, the response ends; client: the request was sent
  // whole, the response ends. Neither keeps a record afterwards.
  OpenConn server(false);
  OpenConn client(true);
  // 500 rounds exceed the limit of 128 concurrent streams, so records left behind would make the
  // server refuse requests well before the final size checks.
  for (uint32_t i = 0; i < 500; ++i) {
    uint32_t id = 1 + 2 * i;
    auto evs = server.feed_pull(headers_frame(id, kGet, true));
    ASSERT_EQ(evs.size(), 1u);
    ASSERT_TRUE(ok(queue_stream_body(*server.e, server.w, id, ByteSlice("ok", 2), true)));
    ASSERT_TRUE(ok(open_h2_stream(*client.e, id)));
    client.e->highest_local_stream_id = id;
    // Marks the request as fully sent, without which the end of the response would leave the
    // stream half closed and still in the table.
    advance_on_end_stream_sent(*client.e->streams.find(id));
    evs = client.feed_pull(headers_frame(id, kOk, false) + data_frame(id, "body", true));
    ASSERT_EQ(kinds(evs), (std::vector<uint8_t>{h2_kind::Response, h2_kind::Data, h2_kind::EndOfMessage}));
  }
  EXPECT_EQ(server.e->streams.size(), 0u);
  EXPECT_EQ(client.e->streams.size(), 0u);
}

// --- Chunking invariance --------------------------------------------------

TEST(ReceiveEngine, SameEventsAndOutputAtEverySplit) {
  for (bool client : {false, true}) {
    SCOPED_TRACE(client ? "client" : "server");
    // The script begins with the peer's opening, so the splits also fall inside the preface and
    // the first SETTINGS. On the server side, stream 3 spreads its header block over HEADERS and
    // an empty CONTINUATION, which puts a split inside an unfinished block. On the client side it
    // has a 103 response before the final 204.
    Bytes script = peer_opening(client);
    if (client) {
      script += headers_frame(1, kOk, false) + data_frame(1, "hello", false) +
                headers_frame(1, {{"x-trailer", "t"}}, true) + headers_frame(3, {{":status", "103"}}, false) +
                headers_frame(3, {{":status", "204"}}, true);
    } else {
      script += headers_frame(1, kPost, false) + priority_frame(1) + data_frame(1, "hello", false) +
                frame(kH2Headers, 0, 3, hpack_block(kGet)) + frame(kH2Continuation, kH2FlagEndHeaders, 3, "") +
                headers_frame(1, {{"x-trailer", "t"}}, true) + rst_frame(3, kH2Cancel);
    }
    script += ping_frame(false) + window_update_frame(0, 10) + settings_frame({{0x4, 70000}}) +
              frame(kH2Goaway, 0, 0, u32(7) + u32(0) + "bye");
    // Plays the script on a fresh connection in two pieces and collects the events and output. It
    // returns through pointers because ASSERT macros need a function that returns void.
    auto run = [&](size_t split, std::vector<Ev>* evs, Bytes* out) {
      // The client's streams 1 and 3 must exist before the script runs, since it holds responses
      // to both.
      Conn c(client);
      if (client) {
        open_h2_stream(*c.e, 1);
        open_h2_stream(*c.e, 3);
        c.e->highest_local_stream_id = 3;
      }
      for (Bytes piece : {script.substr(0, split), script.substr(split)}) {
        auto got = c.feed_pull(piece);
        evs->insert(evs->end(), got.begin(), got.end());
      }
      ASSERT_TRUE(ok(c.error));
      *out = c.take_output();
    };
    std::vector<Ev> want;
    Bytes want_out;
    // The reference run takes the script in one go: with the split at its end, the second piece is
    // empty.
    run(script.size(), &want, &want_out);
    // Guards against a comparison that passes because both runs produced little or nothing.
    ASSERT_GE(want.size(), 9u);
    // Covers each byte position, both ends included. Events and output must match exactly, so
    // neither may depend on how the transport cuts the stream.
    for (size_t split = 0; split <= script.size(); ++split) {
      std::vector<Ev> got;
      Bytes out;
      run(split, &got, &out);
      ASSERT_EQ(got, want) << "split at " << split;
      ASSERT_EQ(out, want_out) << "split at " << split;
    }
  }
}

// --- Automatic reply failure ------------------------------------------------

TEST(ReceiveEngine, EndOfInputIsRecordedOnly) {
  // An empty feed is how the end of input is signalled. It sets eof but gives no event and no
  // error, so the caller has to look at the flag.
  OpenConn c(false);
  EXPECT_TRUE(ok(c.feed("")));
  EXPECT_TRUE(c.e->eof);
  EXPECT_TRUE(c.pull().empty());
  EXPECT_TRUE(ok(c.error));
}

}  // namespace
}  // namespace vask::h2test

// --- Bytes written by an independent HTTP/2 implementation ---------------

namespace vask::h2test {
namespace {

// A client's preface and SETTINGS, a GET ending on its HEADERS (Huffman
// coded, indexed into the dynamic table), a POST with body and trailers,
// a PING, and the GET again in fully indexed form.
const Bytes kPeerClientBytes(
    "\x50\x52\x49\x20\x2a\x20\x48\x54\x54\x50\x2f\x32\x2e\x30\x0d\x0a\x0d\x0a\x53\x4d\x0d\x0a\x0d\x0a\x00\x00\x2a\x04"
    "\x00\x00\x00\x00\x00\x00\x01\x00\x00\x10\x00\x00\x02\x00\x00\x00\x01\x00\x04\x00\x00\xff\xff\x00\x05\x00\x00\x40"
    "\x00\x00\x08\x00\x00\x00\x00\x00\x03\x00\x00\x00\x64\x00\x06\x00\x01\x00\x00\x00\x00\x26\x01\x05\x00\x00\x00\x01"
    "\x82\x87\x41\x88\x2f\x91\xd3\x5d\x05\x5c\x87\xa7\x44\x8c\x60\xd5\x48\x5f\x2b\xce\x9a\x68\xff\x3c\xc0\x1f\x7a\x85"
    "\x9c\x4b\x56\x52\xd9\x53\x83\xf9\x63\xe7\x00\x00\x0e\x01\x04\x00\x00\x00\x03\x83\x87\xc1\x44\x85\x62\xda\xe8\x38"
    "\xe4\x5c\x82\x08\x7f\x00\x00\x0b\x00\x00\x00\x00\x00\x03\x68\x65\x6c\x6c\x6f\x20\x77\x6f\x72\x6c\x64\x00\x00\x0d"
    "\x01\x05\x00\x00\x00\x03\x40\x88\xf2\xb1\x27\x29\x3a\xa2\xda\x7f\x82\x1c\x64\x00\x00\x08\x06\x00\x00\x00\x00\x00"
    "\x70\x69\x6e\x67\x70\x6f\x6e\x67\x00\x00\x06\x01\x05\x00\x00\x00\x05\x82\x87\xc4\xc3\xc2\xc1",
    219);

// A server's SETTINGS, its ACK of ours, and a response on stream 1 with
// body and trailers.
const Bytes kPeerServerBytes(
    "\x00\x00\x2a\x04\x00\x00\x00\x00\x00\x00\x01\x00\x00\x10\x00\x00\x02\x00\x00\x00\x00\x00\x04\x00\x00\xff\xff\x00"
    "\x05\x00\x00\x40\x00\x00\x08\x00\x00\x00\x00\x00\x03\x00\x00\x00\x64\x00\x06\x00\x01\x00\x00\x00\x00\x00\x04\x01"
    "\x00\x00\x00\x00\x00\x00\x11\x01\x04\x00\x00\x00\x01\x88\x5f\x87\x49\x7c\xa5\x8a\xe8\x19\xaa\x76\x85\x9c\x4b\x56"
    "\x52\xd9\x00\x00\x08\x00\x00\x00\x00\x00\x01\x68\x69\x20\x74\x68\x65\x72\x65\x00\x00\x0c\x01\x05\x00\x00\x00\x01"
    "\x40\x88\x9a\xca\xc8\xb2\x12\x34\xda\x8f\x81\x07",
    124);

TEST(ReceiveEngine, RequestsFromAnIndependentClient) {
  // A plain Conn is used because the recorded bytes bring their own preface and SETTINGS.
  Conn c(false);
  auto evs = c.feed_pull(kPeerClientBytes);
  ASSERT_TRUE(ok(c.error));
  ASSERT_EQ(kinds(evs), (std::vector<uint8_t>{h2_kind::Settings, h2_kind::Request, h2_kind::Request, h2_kind::Data,
                                              h2_kind::EndOfMessage, h2_kind::Ping, h2_kind::Request}));
  // Compared twice, for streams 1 and 5. The second request is fully indexed, so it decodes to the
  // same fields only if the HPACK table survived the frames in between, including the other
  // request and its trailers.
  const Headers get_fields = {{"user-agent", "h2-peer"}, {"accept", "*/*"}, {"host", "example.com"}};
  EXPECT_EQ(evs[1].bytes, "/index.html?x=1");
  EXPECT_EQ(evs[1].fields, get_fields);
  // The GET ends on its HEADERS, which is shown by this flag; no separate EndOfMessage follows it
  // in the list above.
  EXPECT_TRUE(evs[1].end_stream);
  EXPECT_EQ(evs[2].fields, (Headers{{"content-length", "11"}, {"host", "example.com"}}));
  EXPECT_EQ(evs[3].bytes, "hello world");
  EXPECT_EQ(evs[4].fields, (Headers{{"x-checksum", "abc"}}));
  EXPECT_EQ(evs[5].bytes, "pingpong");
  EXPECT_EQ(evs[6].stream, 5u);
  EXPECT_EQ(evs[6].fields, get_fields);
  auto frames = c.take_frames();
  ASSERT_EQ(frames.size(), 3u);  // our SETTINGS, the SETTINGS ACK, the PING ACK
  EXPECT_EQ(frames[0].type, kH2Settings);
  EXPECT_EQ(frames[1].flags, kH2FlagAck);
  EXPECT_EQ(frames[2].payload, "pingpong");
}

TEST(ReceiveEngine, ResponseFromAnIndependentServer) {
  Conn c(true);
  // The response needs a matching request, so stream 1 is registered and marked as fully sent by
  // hand before the bytes go in.
  ASSERT_TRUE(ok(open_h2_stream(*c.e, 1)));
  c.e->highest_local_stream_id = 1;
  advance_on_end_stream_sent(*c.e->streams.find(1));
  auto evs = c.feed_pull(kPeerServerBytes);
  ASSERT_TRUE(ok(c.error));
  // Only one Settings event is expected: the peer's ACK of our SETTINGS is consumed without an
  // event.
  ASSERT_EQ(kinds(evs), (std::vector<uint8_t>{h2_kind::Settings, h2_kind::Response, h2_kind::Data,
                                              h2_kind::EndOfMessage}));
  // The status arrives in code and is not repeated among the header fields.
  EXPECT_EQ(evs[1].code, 200u);
  EXPECT_EQ(evs[1].fields, (Headers{{"content-type", "text/plain"}, {"server", "h2-peer"}}));
  EXPECT_EQ(evs[2].bytes, "hi there");
  EXPECT_EQ(evs[3].fields, (Headers{{"grpc-status", "0"}}));
  // The trailers close the peer's half and the request had already ended, so the record is
  // dropped.
  EXPECT_EQ(c.e->streams.size(), 0u);
}

}  // namespace
}  // namespace vask::h2test
