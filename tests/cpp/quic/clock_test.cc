// Connections driven by the caller's clock as applications have it: a
// monotonic clock (about 10^11 microseconds) or Unix time (about 1.7 x
// 10^15), with the timers taken from next_timeout.
#include <gtest/gtest.h>

#include <string>

#include "connection_pair.h"

namespace vask::quic {
namespace {

using testing::ConnectionPair;

struct ClockCase {
  const char* name;
  uint64_t base;
};
const ClockCase kClocks[] = {
    {"monotonic", 100000000000ull},
    {"Unix", 1700000000000000ull},
};

TEST(Clock, FirstInitialIsTimedFromTheFirstClockGiven) {
  for (const ClockCase& tc : kClocks) {
    SCOPED_TRACE(tc.name);
    ConnectionPair p;
    p.now = tc.base;
    p.start();
    ASSERT_EQ(ConnectionPair::take(p.client).size(), 1u);
    // No clock yet: the timer is due at once, and that call gives the clock.
    Timeout t = quic_next_timeout(*p.client);
    ASSERT_TRUE(t.present);
    EXPECT_EQ(t.time, 0u);
    ASSERT_EQ(quic_handle_timeout(*p.client, tc.base), EngineError::Ok);
    EXPECT_TRUE(ConnectionPair::take(p.client).empty()) << "nothing was due";
    t = quic_next_timeout(*p.client);
    ASSERT_TRUE(t.present);
    EXPECT_EQ(t.time, tc.base + 999000) << "the first probe of the Initial, 999 ms later";
    // Into a black hole: each probe backs off from the one before.
    uint64_t previous = tc.base;
    for (int probe = 1; probe <= 16; ++probe) {
      SCOPED_TRACE("probe " + std::to_string(probe));
      t = quic_next_timeout(*p.client);
      ASSERT_TRUE(t.present);
      ASSERT_GT(t.time, previous);
      ASSERT_EQ(quic_handle_timeout(*p.client, t.time), EngineError::Ok);
      if (p.client->closed) break;  // the idle timeout came first
      EXPECT_FALSE(ConnectionPair::take(p.client).empty());
      previous = t.time;
    }
    EXPECT_TRUE(p.client->closed) << "the 30 s idle timeout ends the attempt";
  }
}

TEST(Clock, RttComesFromRealRoundTripsOnly) {
  for (const ClockCase& tc : kClocks) {
    for (bool timer_first : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (timer_first ? ", timer call first" : ", datagram first"));
      ConnectionPair p;
      p.now = tc.base;
      p.start();
      if (timer_first) { ASSERT_EQ(quic_handle_timeout(*p.client, p.now), EngineError::Ok); }
      ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
      uint64_t id;
      ASSERT_EQ(quic_open_stream(*p.client, true, &id), EngineError::Ok);
      ASSERT_EQ(quic_stream_write(*p.client, id, ByteSlice("ping"), true), EngineError::Ok);
      ASSERT_TRUE(p.run_until([&] { return quic_stream_readable(*p.server, id).fin; }));
      ASSERT_EQ(quic_stream_write(*p.server, id, ByteSlice("pong"), true), EngineError::Ok);
      ASSERT_TRUE(p.run_until([&] { return quic_stream_readable(*p.client, id).fin; }));
      ASSERT_TRUE(p.run_until([&] { return p.client->cc.bytes_in_flight == 0 && p.server->cc.bytes_in_flight == 0; }));
      for (QuicConnection* c : {p.client, p.server}) {
        SCOPED_TRACE(c == p.client ? "client" : "server");
        // The pair takes 5 ms each way; an ACK may wait the peer's 25 ms
        // max_ack_delay on top.
        EXPECT_TRUE(c->rtt.has_sample);
        EXPECT_LE(c->rtt.min_rtt, 20000u + 25000u);
        EXPECT_GE(c->rtt.min_rtt, 5000u);
        EXPECT_LE(c->rtt.smoothed_rtt, 100000u);
      }
      Timeout t = quic_next_timeout(*p.client);
      ASSERT_TRUE(t.present);
      EXPECT_GT(t.time, p.now);
      EXPECT_LE(t.time, p.now + 30000000);
    }
  }
}

TEST(Clock, ClockJumpsBreakNothing) {
  // Data goes out at each clock value and is acknowledged at the next one,
  // so RTT samples span the jumps (up to nearly 2^64).
  const uint64_t jumps[] = {0, 1, 1700000000000000ull, 100000000000ull, 5, UINT64_MAX - 1, 7, UINT64_MAX};
  ConnectionPair p;
  // No idle timeout, or the first jump ends the connection.
  p.server_tp = testing::transport_params(0);
  p.client_tp = testing::transport_params(0);
  p.server_config.local_transport_params = testing::slice(p.server_tp);
  p.client_config.tls.local_transport_params = testing::slice(p.client_tp);
  p.now = 100000000000ull;
  p.start();
  ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
  uint64_t id;
  ASSERT_EQ(quic_open_stream(*p.client, true, &id), EngineError::Ok);
  std::vector<testing::Bytes> held;
  for (uint64_t now : jumps) {
    SCOPED_TRACE(now);
    p.now = now;
    for (const testing::Bytes& d : held) EXPECT_EQ(p.deliver_to_server(d), EngineError::Ok);
    ASSERT_EQ(send_pending_frames(*p.server), EngineError::Ok);
    for (const testing::Bytes& d : ConnectionPair::take(p.server)) EXPECT_EQ(p.deliver_to_client(d), EngineError::Ok);
    ASSERT_EQ(quic_stream_write(*p.client, id, ByteSlice("data"), false), EngineError::Ok);
    ASSERT_EQ(send_pending_frames(*p.client), EngineError::Ok);
    held = ConnectionPair::take(p.client);
    for (QuicConnection* c : {p.client, p.server}) {
      ASSERT_FALSE(c->closed);
      (void)quic_next_timeout(*c);
      EXPECT_EQ(quic_handle_timeout(*c, now), EngineError::Ok);
    }
  }
  // Back to an ordinary clock, the stream still completes.
  p.now = 200000000000ull;
  ASSERT_EQ(quic_stream_write(*p.client, id, ByteSlice("end"), true), EngineError::Ok);
  ASSERT_TRUE(p.run_until([&] { return quic_stream_readable(*p.server, id).fin; }));
  std::string expected;
  for (size_t i = 0; i < std::size(jumps); ++i) expected += "data";
  EXPECT_EQ(std::string(quic_stream_readable(*p.server, id).bytes.view()), expected + "end");
}

}  // namespace
}  // namespace vask::quic
