/*
 * Drives the receive side of an HTTP/1 engine through its buffer: input is appended with
 * buffer_h1_input and taken out as events by next_h1_event. The tests watch the shared engine
 * fields directly, above all recv_buf, the consumed offset into it, scan_pos and state. They cover
 * three things: finding the end of a head, limiting unconsumed input, and dropping parsed bytes
 * from the front of the buffer. Errors in the limit and end-of-input tests move the engine to the
 * Failed state.
 */
#include "http1/receive_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "h1_harness.h"

namespace vask {
namespace {

using test::Engine;

TEST(FindEndOfHead, FirstBlankLine) {
  struct Case {
    const char* input;
    int64_t end;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      {"a\n\nb", 3},
      {"a\r\n\nb", 4},
      {"a\n\r\nb", 4},
      {"a\r\n\r", -1},
      {"a\r\nb\r\n", -1},
      {"", -1},
      {"\n\n", 2},
      {"a\n\r\n\r\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(find_end_of_head(ByteSlice(std::string_view(c.input))), c.end);
  }
}

TEST(BufferInput, MaxBufferAtTheLimitAndOneOver) {
  Engine eng;
  // No limit is set here, so the engine's default applies: eight chunks of 1048576 bytes fill it
  // exactly at 8388608, and a single byte more fails.
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) ASSERT_EQ(buffer_h1_input(eng.e, ByteSlice(chunk)), EngineError::Ok);
  EXPECT_EQ(eng.e.recv_buf.size(), 8388608u);
  EXPECT_EQ(check_h1_input_limit(eng.e, 0), EngineError::Ok);
  EXPECT_EQ(buffer_h1_input(eng.e, ByteSlice("y")), EngineError::MessageTooLong);
  EXPECT_EQ(eng.e.state, H1ReceiveState::Failed);
  // The failure sticks: even an empty slice, which would otherwise signal end of input, and the
  // next event call return the same error.
  EXPECT_EQ(buffer_h1_input(eng.e, ByteSlice()), EngineError::MessageTooLong);
  EngineEvent ev;
  EXPECT_EQ(next_h1_event(eng.e, &ev), EngineError::MessageTooLong);
}

TEST(BufferInput, LimitCountsOnlyUnconsumedBytes) {
  Engine eng;
  eng.e.max_buffer = 100;
  // This head is 49 bytes long. If consumed bytes still counted, the 100 body bytes below would
  // bring the total to 149 and break the limit of 100.
  std::string req = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 200\r\n\r\n";
  ASSERT_EQ(buffer_h1_input(eng.e, ByteSlice(req)), EngineError::Ok);
  EngineEvent ev;
  ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
  // The head is consumed, so a full buffer's worth of body fits again.
  EXPECT_EQ(check_h1_input_limit(eng.e, 100), EngineError::Ok);
  ASSERT_EQ(buffer_h1_input(eng.e, ByteSlice(std::string(100, 'b'))), EngineError::Ok);
  // The emptied buffer was reset instead of growing.
  EXPECT_EQ(eng.e.consumed, 0u);
  EXPECT_EQ(eng.e.recv_buf.size(), 100u);
  // The buffer now holds 100 unconsumed bytes, so one more would make 101. The check alone is
  // enough to fail the engine, without any bytes being appended.
  EXPECT_EQ(check_h1_input_limit(eng.e, 1), EngineError::MessageTooLong);
  EXPECT_EQ(eng.e.state, H1ReceiveState::Failed);
}

TEST(BufferInput, NoLimitWhenZero) {
  Engine eng;
  // Zero switches the limit off, so even the largest 64-bit size is accepted by the check.
  eng.e.max_buffer = 0;
  EXPECT_EQ(check_h1_input_limit(eng.e, UINT64_MAX), EngineError::Ok);
  EXPECT_EQ(buffer_h1_input(eng.e, ByteSlice("abc")), EngineError::Ok);
}

TEST(BufferInput, DataAfterEndOfInputFails) {
  Engine eng;
  // An empty slice marks the end of input, after which non-empty data is a protocol error.
  ASSERT_EQ(buffer_h1_input(eng.e, ByteSlice()), EngineError::Ok);
  EXPECT_TRUE(eng.e.eof);
  EXPECT_EQ(buffer_h1_input(eng.e, ByteSlice("x")), EngineError::ProtocolError);
  EXPECT_EQ(eng.e.state, H1ReceiveState::Failed);
}

TEST(ConsumeBody, HeldBytesCountAgainstContentLength) {
  Engine eng;
  std::string head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n";
  ASSERT_EQ(buffer_h1_input(eng.e, ByteSlice(head)), EngineError::Ok);
  EngineEvent ev;
  ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
  ASSERT_EQ(eng.e.state, H1ReceiveState::ContentLength);
  // Counts body bytes that never went through recv_buf. The remaining length goes from 10 to 6 and
  // then to 0, which moves the state on; the EndOfMessage event itself still comes from the next
  // call of next_h1_event.
  consume_h1_body(eng.e, 4);
  EXPECT_EQ(eng.e.body_remaining, 6u);
  EXPECT_EQ(eng.e.state, H1ReceiveState::ContentLength);
  consume_h1_body(eng.e, 6);
  EXPECT_EQ(eng.e.state, H1ReceiveState::EndOfMessage);
  ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
  EXPECT_EQ(ev.kind, h1_kind::EndOfMessage);
}

TEST(Compaction, MovesTheTailOnlyWhenMostlyConsumed) {
  struct Case {
    size_t consumed;  // head and body bytes parsed before the next call
    size_t tail;      // bytes left unconsumed behind them
    bool compacted;
  };
  // Both conditions have to hold. With a tail of 10, 65535 consumed bytes stay in place and 65536
  // are dropped. With 70000 consumed, a tail of 70000 is still moved, but 70001 is not, since the
  // consumed part is then less than half of the buffer.
  const Case cases[] = {
      {65535, 10, false},     // not over 64 KiB consumed
      {65536, 10, true},      // over 64 KiB and more than half
      {70000, 70000, true},   // exactly half
      {70000, 70001, false},  // less than half
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.consumed);
    Engine eng(true);
    record_h1_sent_method(eng.e, ByteSlice("GET"));
    std::string head;
    // Looks for a body length that makes head and body together exactly c.consumed bytes, as the
    // head's own size depends on the digits of that length. For 65535 the head is 42 bytes, so the
    // second round uses 65493 and the sum fits.
    for (size_t body = c.consumed;;) {
      head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
      if (head.size() + body == c.consumed) break;
      body = c.consumed - head.size();
    }
    // The first byte differs from the rest, so a tail that starts one byte off is noticed.
    std::string tail = "T" + std::string(c.tail - 1, 't');
    std::string in = head + std::string(c.consumed - head.size(), 'a') + tail;
    ASSERT_EQ(buffer_h1_input(eng.e, ByteSlice(in)), EngineError::Ok);
    EngineEvent ev;
    ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
    ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
    ASSERT_EQ(ev.kind, h1_kind::Data);
    ASSERT_EQ(eng.e.consumed, c.consumed);
    // The buffer is compacted during this call and not during the Data call, whose event still
    // refers to bytes in it.
    ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
    ASSERT_EQ(ev.kind, h1_kind::EndOfMessage);
    EXPECT_EQ(eng.e.consumed == 0, c.compacted);
    EXPECT_EQ(test::str(h1_unparsed_input(eng.e)), tail);
  }
}

TEST(Compaction, TailMovesToTheFrontAndParsingContinues) {
  Engine eng;
  std::string body(70000, 'b');
  std::string in = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 70000\r\n\r\n" + body + "GET /next HTTP/1.1\r\n";
  ASSERT_EQ(buffer_h1_input(eng.e, ByteSlice(in)), EngineError::Ok);
  EngineEvent ev;
  ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
  ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
  ASSERT_EQ(ev.data.bytes.len, 70000u);
  ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
  ASSERT_EQ(ev.kind, h1_kind::EndOfMessage);
  // The EndOfMessage call compacted: over 64 KiB and over half consumed.
  EXPECT_EQ(eng.e.consumed, 0u);
  EXPECT_EQ(test::str(h1_unparsed_input(eng.e)), "GET /next HTTP/1.1\r\n");
  // The engine needs this reset between two messages on one connection. The start of the second
  // request is already buffered and must survive it.
  reset_h1_cycle(eng.e);
  ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
  EXPECT_EQ(ev.kind, h1_kind::NeedData);
  ASSERT_EQ(buffer_h1_input(eng.e, ByteSlice("Host: b\r\n\r\n")), EngineError::Ok);
  ASSERT_EQ(next_h1_event(eng.e, &ev), EngineError::Ok);
  EXPECT_EQ(test::render(ev), "REQ GET /next 1.1 [Host:b] end");
}

TEST(Compaction, PartialHeadScanSurvivesCompaction) {
  Engine eng(true);
  record_h1_sent_method(eng.e, ByteSlice("GET"));
  std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'a');
  ASSERT_EQ(buffer_h1_input(eng.e, ByteSlice(first + "HTTP/1.1 204 No\r\nX: 1")), EngineError::Ok);
  test::Run run;
  test::drain(eng.e, run, true);
  ASSERT_EQ(eng.e.state, H1ReceiveState::Head);
  // Shows that part of the second head was already scanned. That offset has to fit the moved
  // bytes, or the blank line that arrives next would be missed.
  ASSERT_GT(eng.e.scan_pos, 0u);
  ASSERT_EQ(buffer_h1_input(eng.e, ByteSlice("\r\n\r\n")), EngineError::Ok);
  test::drain(eng.e, run, false);
  EXPECT_LT(eng.e.recv_buf.size(), 100u);  // the first body was dropped
  EXPECT_EQ(run.joined(), "RESP 200 1.1 'OK' [Content-Length:70000] | DATA " + std::string(70000, 'a') +
                              " | EOM [] | RESP 204 1.1 'No' [X:1] | EOM []");
}

}  // namespace
}  // namespace vask
