/*
 * Sends packets on a lone connection with no peer and checks what send_packet leaves behind: the
 * datagram bytes, the next packet number, the recovery record, the bytes in flight and the idle
 * deadline. A send test puts write keys in a packet space, sets the limits it is about and hands
 * over a small payload. AEAD keys are symmetric, so the datagram can be opened again with the same
 * write keys, which is how the packet number length is measured. The last tests cover how much
 * payload a datagram can take.
 */
#include "quic/packet_assembly.h"

#include <gtest/gtest.h>

#include "connection_pair.h"

namespace vask::quic {
namespace {

using testing::BareConnection;
using testing::Bytes;
using testing::hex;

const Bytes kPing20 = [] {
  Bytes b(20, 0);
  b[0] = 0x01;
  return b;
}();

// Opens the last queued datagram of c with the keys c wrote it with.
UnprotectedPacket open_last(const QuicConnection& c, const PacketKeys& keys, bool is_long, size_t pn_offset) {
  // Datagrams lie back to back in datagram_bytes, so the last one is the tail whose size is the
  // last entry of datagram_lengths.
  const size_t n = size_t(c.datagram_lengths[c.datagram_lengths.size() - 1]);
  ByteSlice d(c.datagram_bytes.data() + c.datagram_bytes.size() - n, n);
  // No largest received number is given, so decoding starts from zero; the cases here still open
  // because their full number fits the bytes it is sent in, such as 133 in two.
  return unprotect_packet_raw(false, 0, d, pn_offset, is_long, keys, 0, false);
}

// An encoding of n bytes serves distances below half its range: 0x7f still takes one byte, 0x80
// takes two, 0x8000 three and 0x800000 four.
TEST(PacketAssembly, PacketNumberLengthFollowsTheDistanceToTheLargestAcknowledged) {
  struct Case {
    bool acked_present;
    uint64_t largest_acked;
    uint64_t next;
    size_t pn_len;
  };
  const Case cases[] = {
      {false, 0, 0, 1},          {true, 5, 5 + 0x7f, 1},   {true, 5, 5 + 0x80, 2},
      {true, 0, 0x7fff, 2},      {true, 0, 0x8000, 3},     {true, 10, 10 + 0x800000, 4},
  };
  for (const Case& tc : cases) {
    BareConnection c(false);
    testing::install_app_keys(c->spaces[kApplicationSpace].write_keys, 7);
    // Nothing has been received, so without this the amplification limit would refuse the packet
    // before its number is encoded.
    c->address_validated = true;
    PacketSpace& app = c->spaces[kApplicationSpace];
    app.next_packet_number = tc.next;
    app.recovery.largest_acknowledged = {tc.largest_acked, tc.acked_present};
    SendResult r = send_packet(*c, kApplicationSpace, testing::slice(kPing20), true, 100);
    ASSERT_EQ(r.error, EngineError::Ok) << tc.next;
    EXPECT_EQ(r.packet_number, tc.next);
    const size_t dcid = c->destination_cid.slice().len;
    UnprotectedPacket p = open_last(*c, app.write_keys, false, 1 + dcid);
    ASSERT_EQ(p.error, EngineError::Ok);
    EXPECT_EQ(p.header_length - 1 - dcid, tc.pn_len) << tc.next;
    EXPECT_EQ(c->datagram_bytes.size(), 1 + dcid + tc.pn_len + 20 + 16);
    EXPECT_EQ(app.next_packet_number, tc.next + 1);
  }
}

TEST(PacketAssembly, RefusalsLeaveEverythingUntouched) {
  struct Case {
    const char* name;
    size_t payload_size;
    uint64_t peer_max_udp;
    bool closed;
    bool keys;
    EngineError expected;
  };
  // The overhead is 1 + 8 + 1 + 16 = 26, so 1174 payload bytes make exactly 1200 and 1175 make
  // 1201. Two payload bytes give 1 + 2 + 16 = 19 bytes from the packet number on, one fewer than
  // the 4 + 16 that header protection needs.
  const Case cases[] = {
      // 1-byte type, 8-byte DCID, 1-byte packet number, 16-byte tag.
      {"datagram one byte over the peer's limit", 1200 - 26 + 1, 1200, false, true, EngineError::ProtocolViolation},
      {"datagram exactly at the limit", 1200 - 26, 1200, false, true, EngineError::Ok},
      {"too short for header protection", 2, 65527, false, true, EngineError::ProtocolViolation},
      {"closed connection", 20, 65527, true, true, EngineError::ProtocolViolation},
      {"no write keys", 20, 65527, false, false, EngineError::ProtocolViolation},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    BareConnection c(true);
    if (tc.keys) testing::install_app_keys(c->spaces[kApplicationSpace].write_keys, 9);
    c->peer_params.max_udp_payload_size = tc.peer_max_udp;
    c->closed = tc.closed;
    Bytes payload(tc.payload_size, 0);
    payload[0] = 0x01;
    SendResult r = send_packet(*c, kApplicationSpace, testing::slice(payload), true, 5);
    EXPECT_EQ(r.error, tc.expected);
    if (ok(tc.expected)) {
      EXPECT_EQ(c->datagram_bytes.size(), tc.peer_max_udp);
      continue;
    }
    // A refusal has to come before any state changes: a packet recorded for bytes that never left
    // would upset loss detection and hold congestion window.
    EXPECT_EQ(c->datagram_bytes.size(), 0u);
    EXPECT_EQ(c->datagram_lengths.size(), 0u);
    EXPECT_EQ(c->spaces[kApplicationSpace].next_packet_number, 0u);
    EXPECT_EQ(c->spaces[kApplicationSpace].recovery.sent.size(), 0u);
    EXPECT_EQ(c->cc.bytes_in_flight, 0u);
  }
}

TEST(PacketAssembly, AmplificationLimitKeepsThePacketNumber) {
  BareConnection c(false);
  testing::install_app_keys(c->spaces[kApplicationSpace].write_keys, 3);
  EXPECT_EQ(send_packet(*c, kApplicationSpace, testing::slice(kPing20), true, 1).error,
            EngineError::AmplificationLimited);
  c->total_bytes_received = 100;  // three times that may now go out
  SendResult r = send_packet(*c, kApplicationSpace, testing::slice(kPing20), true, 1);
  ASSERT_EQ(r.error, EngineError::Ok);
  // Still 0: the refused attempt used up no number, so the retry leaves no gap.
  EXPECT_EQ(r.packet_number, 0u);
  EXPECT_EQ(c->total_bytes_sent, c->datagram_bytes.size());
}

TEST(PacketAssembly, AckOnlyPacketsStayOutOfFlightAndLeaveTheIdleTimer) {
  BareConnection c(true);
  testing::install_app_keys(c->spaces[kApplicationSpace].write_keys, 4);
  c->local_params.max_idle_timeout = 10000;
  Bytes ack = hex("0200000000");
  ack.resize(20, 0);
  ASSERT_EQ(send_packet(*c, kApplicationSpace, testing::slice(ack), false, 10).error, EngineError::Ok);
  EXPECT_EQ(c->cc.bytes_in_flight, 0u);
  EXPECT_FALSE(c->idle.deadline.present);
  EXPECT_FALSE(c->spaces[kApplicationSpace].recovery.last_ack_eliciting_time.present);
  ASSERT_EQ(send_packet(*c, kApplicationSpace, testing::slice(kPing20), true, 20).error, EngineError::Ok);
  EXPECT_EQ(c->cc.bytes_in_flight, c->datagram_lengths[1]);
  // The timeout is in milliseconds and the clock in microseconds: 20 + 10000 * 1000 = 10000020.
  EXPECT_EQ(c->idle.deadline.value, 20u + 10000 * 1000);
  EXPECT_EQ(c->spaces[kApplicationSpace].recovery.last_ack_eliciting_time.value, 20u);
}

TEST(PacketAssembly, ZeroRttPacketsUseTheApplicationSpace) {
  BareConnection c(true);
  PacketSpace& app = c->spaces[kApplicationSpace];
  testing::install_app_keys(app.zero_rtt_write_keys, 5);
  EXPECT_EQ(packet_type_for_send(*c, kApplicationSpace), PacketType::ZeroRtt);
  ASSERT_EQ(send_packet(*c, kApplicationSpace, testing::slice(kPing20), true, 1).error, EngineError::Ok);
  // Header protection masks the low four bits of a long header, so only the high four can be
  // compared: long form, fixed bit and type 1, which is 0-RTT.
  EXPECT_EQ(c->datagram_bytes.data()[0] & 0xf0, 0xd0);
  EXPECT_EQ(app.next_packet_number, 1u);
  EXPECT_EQ(app.recovery.sent.size(), 1u);
}

TEST(PacketAssembly, PayloadBudgets) {
  struct Case {
    uint64_t peer_max_udp;
    Bytes dcid;
    uint64_t budget;
  };
  // 29 is the overhead of 26 with a packet number of four bytes instead of one. A limit of 1200
  // would leave 1171, above the 1136 cap; 1150 leaves 1121; 20 is less than the overhead and must
  // give 0, not wrap around.
  const Case cases[] = {
      {1200, hex("0102030405060708"), 1136},  // 1200 - 29 is capped
      {65527, hex("0102030405060708"), 1136},
      {1150, hex("0102030405060708"), 1150 - 29},
      {20, hex("0102030405060708"), 0},
  };
  for (const Case& tc : cases) {
    BareConnection c(true, tc.dcid);
    testing::install_app_keys(c->spaces[kApplicationSpace].write_keys, 1);
    c->peer_params.max_udp_payload_size = tc.peer_max_udp;
    EXPECT_EQ(packet_payload_budget(*c, kApplicationSpace), tc.budget) << tc.peer_max_udp;
  }
}

TEST(PacketAssembly, CryptoFrameRoomFillsTheInitialDatagram) {
  BareConnection c(true);
  uint64_t room = 0;
  ASSERT_EQ(crypto_frame_room(*c, &room), EngineError::Ok);
  Bytes frame = hex("060005") ;
  frame.insert(frame.end(), 5, 0xaa);
  frame.resize(size_t(room), 0);
  ASSERT_EQ(send_packet(*c, kInitialSpace, testing::slice(frame), true, 0).error, EngineError::Ok);
  EXPECT_EQ(c->datagram_bytes.size(), 1200u);
  // A token that makes the header reach 1200 bytes leaves no room.
  Bytes token(1300, 7);
  ASSERT_EQ(c->initial_token.assign(testing::slice(token)), EngineError::Ok);
  ASSERT_EQ(crypto_frame_room(*c, &room), EngineError::Ok);
  // room still held the first answer, so this zero was written by the second call.
  EXPECT_EQ(room, 0u);
}

}  // namespace
}  // namespace vask::quic
