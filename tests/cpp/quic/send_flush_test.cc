/*
 * Drives send_pending_frames on a connection that holds application write keys and checks which
 * datagrams it queues. A test sets what is owed (stream data, an ACK, a control frame) straight on
 * the connection, flushes, then decrypts the queued datagrams and compares their frames byte by
 * byte or by kind. The flush reads and updates shared connection state: the owed flags, flow
 * control limits, the congestion window and the acknowledgement state. Tests that flush more than
 * once therefore clear the datagram queue in between when they need a fresh count.
 */
#include "quic/send_flush.h"

#include <gtest/gtest.h>

#include "connection_pair.h"
#include "quic/packet_assembly.h"
#include "quic/send_stream.h"
#include "quic/streams.h"

namespace vask::quic {
namespace {

using testing::BareConnection;
using testing::Bytes;
using testing::hex;

// The payload of queued datagram i, opened with the keys it was sealed with.
Bytes payload_of(const QuicConnection& c, size_t i, const PacketKeys& keys) {
  // A short header does not carry the length of its connection ID, so the packet number offset has
  // to be worked out here: one first byte plus the destination ID this connection writes.
  OutboundDatagram d = quic_datagram_at(c, i);
  UnprotectedPacket p =
      unprotect_packet_raw(false, 0, d.data, 1 + c.destination_cid.slice().len, false, keys, 0, false);
  EXPECT_EQ(p.error, EngineError::Ok);
  return testing::bytes(p.plaintext);
}

struct Established {
  BareConnection c{false};
  // Only write keys are installed, since these tests receive nothing. The address is marked
  // validated because QUIC otherwise limits a server to three times the bytes it has received,
  // which here is zero.
  Established() {
    testing::install_app_keys(c->spaces[kApplicationSpace].write_keys, 6);
    c->address_validated = true;
  }
  const PacketKeys& keys() { return c->spaces[kApplicationSpace].write_keys; }
};

TEST(SendFlush, StreamWalkServesUnidirectionalStreamsFirst) {
  struct Case {
    std::vector<uint64_t> ids;
    std::vector<uint64_t> sorted;
  };
  // Bit 1 of a stream ID marks it unidirectional. Those IDs come first, and each group is in
  // ascending order whichever side opened the stream: 2 and 6 go before 1 and 8. The empty row
  // passes a size of 0, possibly with a null pointer.
  const Case cases[] = {
      {{0, 3, 4, 7, 11}, {3, 7, 11, 0, 4}},
      {{8, 2, 1, 6}, {2, 6, 1, 8}},
      {{}, {}},
  };
  for (const Case& tc : cases) {
    std::vector<uint64_t> v = tc.ids;
    sort_stream_ids(v.data(), v.size());
    EXPECT_EQ(v, tc.sorted);
  }
  // And the flush sends in that order, one STREAM frame per datagram.
  Established e;
  e.c->peer_stream_limit_uni.limit = 8;
  e.c->peer_stream_limit_bidi.limit = 8;
  e.c->peer_params.initial_max_stream_data_uni = 100;
  e.c->peer_params.initial_max_stream_data_bidi_remote = 100;
  e.c->send_limit = 100;
  // No stream is opened beforehand; the writes alone bring them into being, within the peer's
  // stream limits set above. They are made in ID order, so the order 3, 7, 1, 5 expected below
  // can't come from the order of writing.
  for (uint64_t id : {1, 3, 5, 7}) ASSERT_EQ(quic_stream_write(*e.c, id, ByteSlice("x"), false), EngineError::Ok);
  ASSERT_EQ(send_pending_frames(*e.c), EngineError::Ok);
  ASSERT_EQ(quic_datagram_count(*e.c), 4u);
  const uint8_t expected_ids[] = {3, 7, 1, 5};
  for (size_t i = 0; i < 4; ++i) {
    Bytes p = payload_of(*e.c, i, e.keys());
    // 0x0a is a STREAM frame with a length field but no offset and no FIN, followed by the ID, the
    // length 1 and the byte.
    EXPECT_EQ(p, (Bytes{0x0a, expected_ids[i], 0x01, 'x'})) << i << ": STREAM frames are not padded";
  }
}

TEST(SendFlush, AckFrameReportsEveryRange) {
  Established e;
  PacketSpace& app = e.c->spaces[kApplicationSpace];
  // Two ranges with 8 and 9 missing. The frame names the largest, 12, with a first range of 2, so
  // 12 down to 10. Gap 1 then puts the next range at 10 - 1 - 2 = 7, and its length 2 reaches down
  // to 5.
  for (uint64_t n : {5, 6, 7, 10, 11, 12}) recovery::received_record(app.received, n);
  app.ack_generation.eliciting_unacked = 2;
  app.ack_generation.immediate = true;
  ASSERT_EQ(send_pending_frames(*e.c), EngineError::Ok);
  ASSERT_EQ(quic_datagram_count(*e.c), 1u);
  EXPECT_EQ(payload_of(*e.c, 0, e.keys()), hex("020c00010201 02")) << "Gap 1, Length 2; not padded";
  EXPECT_EQ(app.ack_generation.eliciting_unacked, 0u);
  EXPECT_EQ(e.c->cc.bytes_in_flight, 0u);
}

// The frames of a payload, in order: kind and, for STREAM, the data length.
std::vector<std::pair<FrameKind, size_t>> frames_of(const Bytes& payload) {
  std::vector<std::pair<FrameKind, size_t>> out;
  for (size_t pos = 0; pos < payload.size();) {
    QuicFrame f = decode_frame(testing::slice(payload).from(pos));
    EXPECT_EQ(f.error, EngineError::Ok);
    // A frame of length 0 would never advance pos, so it ends the walk just as a decoding error
    // does.
    if (!ok(f.error) || f.length == 0) break;
    if (f.kind != FrameKind::Padding) out.emplace_back(f.kind, f.kind == FrameKind::Stream ? f.data.len : 0);
    pos += f.length;
  }
  return out;
}

TEST(SendFlush, OwedAckRidesInTheFirstPacketWithRoom) {
  using K = FrameKind;
  using Frames = std::vector<std::pair<FrameKind, size_t>>;
  const uint64_t budget = 1136;  // the 7-byte ACK below leaves budget - 7 for STREAM data
  struct Case {
    const char* name;
    size_t stream_bytes;  // written to a unidirectional stream, 0 = none
    bool control;         // a MAX_STREAMS owed
    bool due;             // the ACK is due (else it waits for its timer)
    std::vector<Frames> datagrams;
  };
  // With 2000 bytes to send, the first datagram holds the 7-byte ACK and 1136 - 7 = 1129 bytes,
  // the second the other 871. An ACK rides in one packet only: where a control frame takes it, the
  // STREAM frame goes out without it. In the last row a packet is sent anyway, yet an ACK that is
  // not due is not added to it.
  const Case cases[] = {
      {"alone when nothing else is owed", 0, false, true, {{{K::Ack, 0}}}},
      {"in front of a control frame", 0, true, true, {{{K::Ack, 0}, {K::MaxStreams, 0}}}},
      {"in front of the first STREAM frame, which leaves it room", 2000, false, true,
       {{{K::Ack, 0}, {K::Stream, budget - 7}}, {{K::Stream, 2000 - (budget - 7)}}}},
      {"the first packet with room carries it", 100, true, true,
       {{{K::Ack, 0}, {K::MaxStreams, 0}}, {{K::Stream, 100}}}},
      {"an ACK not yet due stays owed", 100, false, false, {{{K::Stream, 100}}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Established e;
    PacketSpace& app = e.c->spaces[kApplicationSpace];
    for (uint64_t n : {5, 6, 7, 10, 11, 12}) recovery::received_record(app.received, n);
    app.ack_generation.eliciting_unacked = tc.due ? 2 : 1;
    app.ack_generation.immediate = tc.due;
    // The deadline lies ahead of the connection's clock, so the timer itself never makes the ACK
    // due here; only the count and the immediate flag differ between the rows.
    app.ack_generation.deadline = {e.c->last_time + 25000, true};
    if (tc.control) {
      e.c->max_streams_bidi_owed = true;
      // Three closed peer streams give the owed MAX_STREAMS new credit to announce.
      e.c->local_stream_limit_bidi.closed = 3;
    }
    if (tc.stream_bytes) {
      // Flow control limits far above 2000 bytes, so that only the packet size splits the data.
      e.c->peer_stream_limit_uni.limit = 4;
      e.c->peer_params.initial_max_stream_data_uni = 1 << 20;
      e.c->send_limit = 1 << 20;
      uint64_t id;
      ASSERT_EQ(quic_open_stream(*e.c, false, &id), EngineError::Ok);
      const Bytes data(tc.stream_bytes, 0x61);
      ASSERT_EQ(quic_stream_write(*e.c, id, testing::slice(data), false), EngineError::Ok);
    }
    // The expected lengths in the table are built on this value; if the budget changes, the test
    // stops here instead of failing on every length.
    ASSERT_EQ(packet_payload_budget(*e.c, kApplicationSpace), budget);
    ASSERT_EQ(send_pending_frames(*e.c), EngineError::Ok);
    ASSERT_EQ(quic_datagram_count(*e.c), tc.datagrams.size());
    for (size_t i = 0; i < tc.datagrams.size(); ++i) {
      const Bytes payload = payload_of(*e.c, i, e.keys());
      EXPECT_EQ(frames_of(payload), tc.datagrams[i]) << "datagram " << i;
      if (tc.datagrams[i][0].first == K::Ack) {
        EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 7), hex("020c0001020102")) << "the ACK leads";
      }
    }
    // Nothing is owed once it left; an ACK alone is not in flight.
    EXPECT_EQ(app.ack_generation.eliciting_unacked, tc.due ? 0u : 1u);
    EXPECT_TRUE(e.c->ack_rider.empty());
    if (tc.datagrams.size() == 1 && tc.datagrams[0].size() == 1 && tc.datagrams[0][0].first == K::Ack) {
      EXPECT_EQ(e.c->cc.bytes_in_flight, 0u);
    }
    // With the ACK, the first STREAM packet is as long as a full one without
    // it (type, stream ID and a 2-byte length before the data).
    if (tc.stream_bytes > budget) {
      // First byte, connection ID, packet number byte, 4 bytes of STREAM header, data, tag. With
      // the ACK the payload is 7 + 4 + 1129 = 1140, the same as 4 + 1136 without it.
      const uint64_t full = 1 + e.c->destination_cid.slice().len + 1 + 4 + budget + kAeadTagSize;
      EXPECT_EQ(quic_datagram_at(*e.c, 0).data.len, full);
    }
  }
}

TEST(SendFlush, ControlFramesArePaddedToTwentyBytes) {
  Established e;
  e.c->max_streams_bidi_owed = true;
  e.c->local_stream_limit_bidi.closed = 3;
  ASSERT_EQ(send_pending_frames(*e.c), EngineError::Ok);
  ASSERT_EQ(quic_datagram_count(*e.c), 1u);
  // 67 does not fit the 6 bits of a one-byte variable-length integer, so it is written in two
  // bytes as 0x4043. The zeros up to 20 bytes are PADDING frames.
  Bytes expected = hex("124043");  // 64 + 3 closed streams credited
  expected.resize(20, 0);
  EXPECT_EQ(payload_of(*e.c, 0, e.keys()), expected);
  EXPECT_FALSE(e.c->max_streams_bidi_owed);
  EXPECT_EQ(e.c->local_stream_limit_bidi.credited, 3u);
}

TEST(SendFlush, NothingWithoutApplicationKeys) {
  BareConnection c(true);
  c->max_data_owed = true;
  // Missing keys are not an error. The flag has to survive the flush, or the update would be lost
  // instead of going out once keys exist.
  ASSERT_EQ(send_pending_frames(*c), EngineError::Ok);
  EXPECT_EQ(quic_datagram_count(*c), 0u);
  EXPECT_TRUE(c->max_data_owed);
}

TEST(SendFlush, CongestionWindowHoldsNewDataButNotRetransmissions) {
  Established e;
  e.c->peer_stream_limit_uni.limit = 4;
  e.c->peer_params.initial_max_stream_data_uni = 1 << 20;
  e.c->send_limit = 1 << 20;
  e.c->cc.bytes_in_flight = e.c->cc.congestion_window;  // full
  uint64_t id;
  ASSERT_EQ(quic_open_stream(*e.c, false, &id), EngineError::Ok);
  // The write succeeds with the window full: it only queues, and the window is applied when
  // flushing.
  ASSERT_EQ(quic_stream_write(*e.c, id, ByteSlice("new data"), true), EngineError::Ok);
  ASSERT_EQ(send_pending_frames(*e.c), EngineError::Ok);
  EXPECT_EQ(quic_datagram_count(*e.c), 0u);
  e.c->cc.bytes_in_flight = 0;
  ASSERT_EQ(send_pending_frames(*e.c), EngineError::Ok);
  ASSERT_EQ(quic_datagram_count(*e.c), 1u);
  quic_clear_datagrams(*e.c);
  // The packet is lost: its range goes out again although the window is full.
  e.c->cc.bytes_in_flight = e.c->cc.congestion_window;
  QuicStream* st = e.c->streams->send.find(id);
  ASSERT_EQ(requeue_stream_range(*st, 0, 8, true), EngineError::Ok);
  ASSERT_EQ(send_pending_frames(*e.c), EngineError::Ok);
  EXPECT_EQ(quic_datagram_count(*e.c), 1u);
}

TEST(SendFlush, StreamBlockedByItsLimitSignalsOnce) {
  Established e;
  e.c->peer_stream_limit_uni.limit = 4;
  e.c->peer_params.initial_max_stream_data_uni = 4;
  e.c->send_limit = 1 << 20;
  uint64_t id;
  ASSERT_EQ(quic_open_stream(*e.c, false, &id), EngineError::Ok);
  // All 10 bytes are accepted although the peer allows 4; the other 6 stay queued, and the blocked
  // frame names the limit 4 at which the stream stopped.
  ASSERT_EQ(quic_stream_write(*e.c, id, ByteSlice("0123456789"), false), EngineError::Ok);
  ASSERT_EQ(send_pending_frames(*e.c), EngineError::Ok);
  ASSERT_EQ(quic_datagram_count(*e.c), 2u) << "4 bytes of data, then STREAM_DATA_BLOCKED";
  EXPECT_EQ(payload_of(*e.c, 0, e.keys()), (Bytes{0x0a, uint8_t(id), 0x04, '0', '1', '2', '3'}));
  Bytes blocked = {0x15, uint8_t(id), 0x04};
  blocked.resize(20, 0);
  EXPECT_EQ(payload_of(*e.c, 1, e.keys()), blocked);
  quic_clear_datagrams(*e.c);
  ASSERT_EQ(send_pending_frames(*e.c), EngineError::Ok);
  EXPECT_EQ(quic_datagram_count(*e.c), 0u) << "no second STREAM_DATA_BLOCKED at the same limit";
}

}  // namespace
}  // namespace vask::quic
