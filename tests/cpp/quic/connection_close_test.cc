// CONNECTION_CLOSE: in every packet space the peer may read, the closing
// period that repeats it at a falling rate, and the peer's close ending the
// connection whatever else its packet carried.
#include "quic/connection_close.h"

#include <gtest/gtest.h>

#include "connection_pair.h"
#include "quic/connection_timers.h"
#include "quic/datagram_receive.h"
#include "quic/packet_assembly.h"

namespace vask::quic {
namespace {

using testing::BareConnection;
using testing::Bytes;
using testing::ConnectionPair;
using testing::hex;

// One datagram the close must produce, in sending order: the space whose keys protect it, its
// frame, and whether it must reach 1200 bytes.
struct SentClose {
  size_t space;
  const char* frame;  // hex; the rest of the payload is padding
  bool fills_1200;
};

// 0x1234 is the two-byte varint 5234. A transport close (1c) carries a frame type, here 00, before
// the reason length; an application close (1d) does not. In Initial and Handshake packets an
// application close turns into 1c with code 0c and an empty reason, so neither the application's
// code nor its text shows before 1-RTT.
TEST(ConnectionClose, GoesInEverySpaceWithWriteKeys) {
  struct Case {
    const char* name;
    bool is_client;
    bool handshake_keys, one_rtt_keys, initial_discarded;
    bool is_application;
    std::vector<SentClose> want;
  };
  const Case cases[] = {
      {"client with Initial keys only", true, false, false, false, false, {{kInitialSpace, "1c5234 00 026e6f", true}}},
      {"client with Handshake keys: both, the application close converted", true, true, false, false, true,
       {{kInitialSpace, "1c0c 00 00", true}, {kHandshakeSpace, "1c0c 00 00", false}}},
      {"server before confirmation: all three", false, true, true, false, true,
       {{kInitialSpace, "1c0c 00 00", false},
        {kHandshakeSpace, "1c0c 00 00", false},
        {kApplicationSpace, "1d5234 026e6f", false}}},
      {"confirmed: 1-RTT only", true, false, true, true, true, {{kApplicationSpace, "1d5234 026e6f", false}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    BareConnection c(k.is_client);
    // Without this a server would be held to three times the bytes it has received, which is zero
    // here, and could send no close at all.
    c->address_validated = true;
    if (k.handshake_keys) testing::install_app_keys(c->spaces[kHandshakeSpace].write_keys, 2);
    if (k.one_rtt_keys) testing::install_app_keys(c->spaces[kApplicationSpace].write_keys, 3);
    if (k.initial_discarded) c->spaces[kInitialSpace].write_keys.clear();
    // A client's Handshake packet discards its Initial keys: keep copies.
    PacketKeys keys[3];
    for (size_t s = 0; s < 3; ++s)
      if (c->spaces[s].write_keys.ready) {
        ASSERT_EQ(copy_packet_keys(keys[s], c->spaces[s].write_keys), EngineError::Ok);
      }
    ASSERT_EQ(send_connection_close(*c, k.is_application, 0x1234, ByteSlice("no")), EngineError::Ok);
    EXPECT_TRUE(c->closed);
    EXPECT_EQ(c->close_state, CloseState::Closing);
    ASSERT_EQ(quic_datagram_count(*c), k.want.size());
    for (size_t i = 0; i < k.want.size(); ++i) {
      const SentClose& w = k.want[i];
      ByteSlice d = quic_datagram_at(*c, i).data;
      // A short header is one byte followed by the destination ID with no length field, so the
      // packet number offset has to come from the ID the connection holds. Long headers carry
      // their lengths and are parsed instead.
      size_t pn_offset = 1 + c->destination_cid.slice().len;
      if (w.space != kApplicationSpace) {
        LongHeader h = parse_long_header(d);
        ASSERT_EQ(h.error, EngineError::Ok) << i;
        // Long header type 0 is Initial and 2 is Handshake.
        EXPECT_EQ(h.type, w.space == kInitialSpace ? 0 : 2) << i;
        pn_offset = h.pn_offset;
      }
      UnprotectedPacket p = unprotect_packet_raw(false, 0, d, pn_offset, w.space != kApplicationSpace,
                                                 keys[w.space], 0, false);
      ASSERT_EQ(p.error, EngineError::Ok) << i;
      Bytes want = hex(w.frame);
      // Growing the expected frame to at least 20 bytes also checks the minimum payload: a shorter
      // plaintext fails the comparison, and bytes after the frame must be zero, which is PADDING.
      want.resize(std::max<size_t>(p.plaintext.len, 20), 0);
      EXPECT_EQ(testing::bytes(p.plaintext), want) << i;
      if (w.fills_1200) {
        EXPECT_GE(d.len, 1200u) << "a client's Initial datagram is padded";
      }
    }
    // On a closed connection a further close succeeds without queuing anything, so callers need
    // not check first.
    EXPECT_EQ(send_connection_close(*c, true, 1, ByteSlice()), EngineError::Ok);
    EXPECT_EQ(quic_datagram_count(*c), k.want.size()) << "no second close";
  }
}

// A server datagram the client has not seen yet.
Bytes server_datagram(ConnectionPair& p) {
  uint64_t id;
  EXPECT_EQ(quic_open_stream(*p.server, false, &id), EngineError::Ok);
  EXPECT_EQ(quic_stream_write(*p.server, id, ByteSlice("late"), true), EngineError::Ok);
  EXPECT_EQ(send_pending_frames(*p.server), EngineError::Ok);
  std::vector<Bytes> out = ConnectionPair::take(p.server);
  EXPECT_FALSE(out.empty());
  return out.empty() ? Bytes() : out.back();
}

TEST(ConnectionClose, ClosingPeriodRepeatsTheCloseAtAFallingRate) {
  ConnectionPair p;
  p.start();
  ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
  // Made before the close, while the server still sends normally, and held back so the client
  // first meets it in its closing period.
  const Bytes late = server_datagram(p);
  // Drops whatever the client still had queued, so that the next take yields the close alone.
  ConnectionPair::take(p.client);
  ASSERT_EQ(quic_close(*p.client, true, 0x10c, ByteSlice("bye")), EngineError::Ok);
  const std::vector<Bytes> close = ConnectionPair::take(p.client);
  ASSERT_EQ(close.size(), 1u);
  std::vector<size_t> answered;
  for (size_t n = 1; n <= 20; ++n) {
    // The same bytes arrive 20 times. The count behind the answers therefore runs on received
    // datagrams, not on new packets; it doubles between answers, so 20 arrivals draw five.
    ASSERT_EQ(p.deliver_to_client(late), EngineError::Ok) << n;
    for (const Bytes& d : ConnectionPair::take(p.client)) {
      EXPECT_EQ(d, close[0]) << "the same CONNECTION_CLOSE again";
      answered.push_back(n);
    }
  }
  EXPECT_EQ(answered, (std::vector<size_t>{1, 2, 4, 8, 16}));
  EXPECT_EQ(quic_receive_datagram(*p.client, testing::slice(late), p.now, ByteSlice("stranger"), true),
            EngineError::Ok);
  EXPECT_EQ(quic_datagram_count(*p.client), 0u) << "an unknown address gets nothing";
  // 100 seconds later the timer call still succeeds on the closed connection and queues nothing.
  EXPECT_EQ(quic_handle_timeout(*p.client, p.now + 100000000), EngineError::Ok);
  EXPECT_EQ(quic_datagram_count(*p.client), 0u);
}

// Frames take effect in order up to the close. A STREAM frame before it creates stream 2 on the
// server, one after it is ignored, and in each case the server ends up draining with the peer's
// code and reason recorded.
TEST(ConnectionClose, PeerCloseEndsTheConnectionWhateverElseThePacketCarries) {
  struct Case {
    const char* name;
    const char* payload;  // hex frames; 1d 410c 03 "bye" is the close, 0a02.. STREAM on stream 2
    bool stream_applied;
  };
  // 410c is the two-byte varint for 0x10c. STREAM type 0a has a length but no offset and no FIN,
  // so the frame puts "abc" at offset 0 of the client's first unidirectional stream.
  const Case cases[] = {
      {"PING before the close", "01 1d410c03627965", false},
      {"STREAM after the close is not applied", "1d410c03627965 0a0203616263", false},
      {"STREAM, close, PING", "0a0203616263 1d410c03627965 01", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConnectionPair p;
    p.start();
    ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
    ConnectionPair::take(p.client);
    Bytes payload = hex(k.payload);
    // Zero bytes are PADDING frames, so filling up to 20 adds nothing that could change the
    // outcome.
    payload.resize(std::max<size_t>(payload.size(), 20), 0);
    // Building the packet by hand fixes the order of the frames, which quic_close gives no control
    // over, while the client's real 1-RTT keys let the server decrypt it.
    ASSERT_EQ(send_packet(*p.client, kApplicationSpace, testing::slice(payload), true, p.now).error, EngineError::Ok);
    std::vector<Bytes> out = ConnectionPair::take(p.client);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(p.deliver_to_server(out[0]), EngineError::Ok);
    EXPECT_TRUE(p.server->closed);
    EXPECT_EQ(p.server->close_state, CloseState::Draining);
    ASSERT_TRUE(p.server->close_info.present);
    EXPECT_EQ(p.server->close_info.error_code, 0x10cu);
    EXPECT_TRUE(p.server->close_info.is_application);
    EXPECT_TRUE(p.server->close_info.reason.slice().equals(ByteSlice("bye")));
    EXPECT_EQ(quic_datagram_count(*p.server), 0u) << "a draining endpoint sends nothing, not even an ACK";
    EXPECT_EQ(quic_handle_timeout(*p.server, p.now + 1000000), EngineError::Ok);
    // Checked after the close and the timer call: data applied before the close stays visible to
    // the application.
    EXPECT_EQ(quic_stream_readable(*p.server, 2).exists, k.stream_applied);
  }
}

}  // namespace
}  // namespace vask::quic
