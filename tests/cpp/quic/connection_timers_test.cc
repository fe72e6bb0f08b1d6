/*
 * Drives the probe and idle timers with a clock set by hand. A test sends something, asks for the
 * next deadline, calls the timeout handler at exactly that time, and decrypts what was queued.
 * Queued datagrams stay until cleared, so each test clears them before counting what a timer
 * added.
 */
#include "quic/connection_timers.h"

#include <gtest/gtest.h>

#include "connection_pair.h"
#include "quic/packet_assembly.h"

namespace vask::quic {
namespace {

using testing::BareConnection;
using testing::Bytes;

// Opens a packet the connection sent itself, using its own write keys, since sealing and opening
// share one key. The packet number follows the first byte and the destination ID, so with the
// 8-byte default ID it starts at offset 9.
Bytes payload_of(const QuicConnection& c, size_t i, const PacketKeys& keys) {
  OutboundDatagram d = quic_datagram_at(c, i);
  UnprotectedPacket p =
      unprotect_packet_raw(false, 0, d.data, 1 + c.destination_cid.slice().len, false, keys, 0, false);
  EXPECT_EQ(p.error, EngineError::Ok);
  return testing::bytes(p.plaintext);
}

TEST(ConnectionTimers, ProbeWithNothingToRepairIsAPaddedPing) {
  BareConnection c(true);
  c->handshake_confirmed = true;
  PacketSpace& app = c->spaces[kApplicationSpace];
  testing::install_app_keys(app.write_keys, 1);
  // A PATH_RESPONSE is never repaired.
  Bytes response(20, 0);
  // The frame takes 9 bytes, type and 8 data bytes; the 11 zeros after it are PADDING.
  response[0] = 0x1b;
  c.set_clock(1000);
  ASSERT_EQ(send_packet(*c, kApplicationSpace, testing::slice(response), true, 1000).error, EngineError::Ok);
  ASSERT_EQ(quic_datagram_count(*c), 1u);
  quic_clear_datagrams(*c);
  Timeout t = quic_next_timeout(*c);
  ASSERT_TRUE(t.present);
  // No RTT sample: 333000 + 4 x 166500 + 25 ms of max_ack_delay.
  EXPECT_EQ(t.time, 1000u + 333000 + 666000 + 25000);
  ASSERT_EQ(quic_handle_timeout(*c, t.time), EngineError::Ok);
  ASSERT_EQ(quic_datagram_count(*c), 1u);
  // One PING byte followed by 19 PADDING bytes.
  Bytes ping(20, 0);
  ping[0] = 0x01;
  EXPECT_EQ(payload_of(*c, 0, app.write_keys), ping);
  EXPECT_EQ(app.recovery.pto_count, 1u);
  // The same deadline does not fire twice for one packet.
  quic_clear_datagrams(*c);
  ASSERT_EQ(quic_handle_timeout(*c, t.time), EngineError::Ok);
  EXPECT_EQ(quic_datagram_count(*c), 0u);
}

TEST(ConnectionTimers, ProbeResendsLostStreamData) {
  BareConnection c(true);
  c.set_clock(0);
  c->handshake_confirmed = true;
  PacketSpace& app = c->spaces[kApplicationSpace];
  testing::install_app_keys(app.write_keys, 1);
  // Stands in for the peer's transport parameters: one unidirectional stream, with 100 bytes
  // allowed on it and on the connection, which leaves room for the 7 bytes written.
  c->peer_stream_limit_uni.limit = 1;
  c->peer_params.initial_max_stream_data_uni = 100;
  c->send_limit = 100;
  uint64_t id;
  ASSERT_EQ(quic_open_stream(*c, false, &id), EngineError::Ok);
  ASSERT_EQ(quic_stream_write(*c, id, ByteSlice("payload"), true), EngineError::Ok);
  ASSERT_EQ(send_pending_frames(*c), EngineError::Ok);
  // The plaintext is kept because the resend has a new packet number, so its ciphertext would
  // differ.
  const Bytes first = payload_of(*c, 0, app.write_keys);
  quic_clear_datagrams(*c);
  Timeout t = quic_next_timeout(*c);
  ASSERT_TRUE(t.present);
  ASSERT_EQ(quic_handle_timeout(*c, t.time), EngineError::Ok);
  ASSERT_EQ(quic_datagram_count(*c), 1u);
  EXPECT_EQ(payload_of(*c, 0, app.write_keys), first) << "the same STREAM frame again, with its FIN";
}

TEST(ConnectionTimers, IdleDeadlineFromBothParameters) {
  struct Case {
    uint64_t local_ms, peer_ms;
    bool armed;
    uint64_t period;
  };
  // Without an RTT sample the probe timeout is 333000 + 4 x 166500 + 25000:
  // an idle period is never shorter than three of them.
  const Case cases[] = {{0, 30000, true, 30000000}, {10000, 30000, true, 10000000}, {0, 0, false, 0},
                        {5, 0, true, 3 * 1024000},   {0, 3072, true, 3072000},     {0, 3073, true, 3073000}};
  // Parameters are in milliseconds, deadlines in microseconds. Zero on one side leaves the other's
  // value in force, and two nonzero values give the smaller. The 5 ms case is raised to the floor
  // of 3 x 1024000 = 3072000; 3072 ms meets the floor exactly, and 3073 ms is the first value
  // above it.
  for (const Case& tc : cases) {
    BareConnection c(true);
    testing::install_app_keys(c->spaces[kApplicationSpace].write_keys, 1);
    c->local_params.max_idle_timeout = tc.local_ms;
    c->peer_params.max_idle_timeout = tc.peer_ms;
    // Owing a credit frame gives the flush something to send, and that send arms the idle
    // deadline, counted from last_time.
    c->max_data_owed = true;
    c->last_time = 7;
    ASSERT_EQ(send_pending_frames(*c), EngineError::Ok);
    EXPECT_EQ(c->idle.deadline.present, tc.armed);
    if (tc.armed) { EXPECT_EQ(c->idle.deadline.value, 7 + tc.period); }
  }
}

}  // namespace
}  // namespace vask::quic
