// Datagrams that carry an Initial packet are 1200 bytes: all of a
// client's, and a server's when the Initial is ack-eliciting, the server's
// within its anti-amplification limit (RFC 9000 14.1, 8.1).
#include <gtest/gtest.h>

#include <string>

#include "connection_pair.h"
#include "quic/datagram_receive.h"
#include "quic/frame.h"

namespace vask::quic {
namespace {

using testing::Bytes;
using testing::ConnectionPair;

// Holds the whole datagram, since the 1200-byte rule is about its full size, while the flag
// describes just the Initial packet at its front. Padding may sit in a packet coalesced behind
// that Initial.
struct Seen {
  Bytes datagram;
  bool ack_eliciting;
};

// The Initial packets among the datagrams each side sent, opened with the
// Initial keys of the client's first Destination Connection ID.
struct InitialLog {
  PacketKeys client_keys, server_keys;
  std::vector<Seen> from_client, from_server;

  // One connection ID yields the keys for both directions, so a single log can open packets from
  // either side. The check is EXPECT because gtest's fatal ASSERT macros cannot be used in a
  // constructor.
  explicit InitialLog(const Bytes& dcid) {
    InitialKeys k;
    EXPECT_EQ(derive_initial_keys(testing::slice(dcid), &k), EngineError::Ok);
    client_keys = std::move(k.client);
    server_keys = std::move(k.server);
  }

  // Judges a datagram by its first packet: an Initial that followed another packet would go
  // unlogged. A failed ASSERT leaves just this function, so the datagram is not recorded but the
  // test still fails.
  void note(bool to_server, const Bytes& d) {
    // A clear top bit means a short header, and bits 4 and 5 give the long header type. For
    // example, 0xC3 yields type 0, an Initial, and 0xE3 yields type 2, a Handshake packet.
    if (d[0] < 0x80 || ((d[0] >> 4) & 3) != 0) return;  // not an Initial
    LongHeader h = parse_long_header(testing::slice(d));
    ASSERT_EQ(h.error, EngineError::Ok);
    // The Length field counts the packet number and payload, so the slice ends where this packet
    // ends. Including a coalesced packet behind it would make decryption fail.
    UnprotectedPacket p = unprotect_packet_raw(false, 0, testing::slice(d).sub(0, h.pn_offset + size_t(h.length)),
                                               h.pn_offset, true, to_server ? client_keys : server_keys, 0, false);
    ASSERT_EQ(p.error, EngineError::Ok);
    bool eliciting = false;
    for (size_t pos = 0; pos < p.plaintext.len;) {
      QuicFrame f = decode_frame(p.plaintext.from(pos));
      ASSERT_EQ(f.error, EngineError::Ok);
      eliciting |= f.kind != FrameKind::Padding && f.kind != FrameKind::Ack && f.kind != FrameKind::ConnectionClose;
      pos += f.length;
    }
    (to_server ? from_client : from_server).push_back({d, eliciting});
  }
};

TEST(InitialPadding, EveryClientInitialAndEveryElicitingServerInitialFills1200Bytes) {
  struct Case {
    const char* name;
    size_t certificate_extra;  // 0: the small default certificate
    std::function<bool(size_t)> drop;
    bool client_ack_only;  // the client sends an Initial with only an ACK
  };
  const Case cases[] = {
      {"clean handshake", 0, nullptr, true},
      {"server flight held by the amplification limit", 6000, nullptr, true},
      {"server's first flight lost", 0, [](size_t n) { return n >= 1 && n <= 3; }, true},
      {"lossy with a large flight", 6000, testing::random_loss(7, 25), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnectionPair p;
    if (tc.certificate_extra) p.use_large_certificate(tc.certificate_extra);
    InitialLog log(p.client_cid);
    p.impairment.drop = tc.drop;
    // Serves as a tap: returning false drops nothing here, and the losses of a case come from the
    // drop predicate.
    p.impairment.drop_datagram = [&](bool to_server, const Bytes& d) {
      log.note(to_server, d);
      return false;
    };
    p.start();
    ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
    size_t client_acks_only = 0, server_eliciting = 0;
    for (const Seen& s : log.from_client) {
      EXPECT_EQ(s.datagram.size(), 1200u);
      client_acks_only += !s.ack_eliciting;
    }
    for (const Seen& s : log.from_server) {
      // An Initial from the server that elicits no acknowledgment may be smaller, so its size is
      // not checked.
      if (!s.ack_eliciting) continue;
      EXPECT_EQ(s.datagram.size(), 1200u);
      ++server_eliciting;
    }
    if (tc.client_ack_only) {
      EXPECT_GT(client_acks_only, 0u) << "the client acknowledged the server's Initial on its own";
    }
    // Without this, a log with no eliciting server Initial would pass the loop above unchecked.
    EXPECT_GT(server_eliciting, 0u);
  }
}

TEST(InitialPadding, ClientCloseInItsInitialIsPadded) {
  ConnectionPair p;
  p.start();
  // Discards the ClientHello datagram, so the next take returns just what the close produced.
  ConnectionPair::take(p.client);
  ASSERT_EQ(send_connection_close(*p.client, false, 0x0a, ByteSlice("bye")), EngineError::Ok);
  std::vector<Bytes> out = ConnectionPair::take(p.client);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 1200u);
}

TEST(InitialPadding, ServerInitialWaitsWhenTheLimitLeavesNoRoomFor1200Bytes) {
  ConnectionPair p;
  p.use_large_certificate(6000);
  p.start();
  std::vector<Bytes> hello = ConnectionPair::take(p.client);
  ASSERT_EQ(p.deliver_to_server(hello[0]), EngineError::Ok);
  std::vector<Bytes> flight = ConnectionPair::take(p.server);
  size_t sent = 0;
  for (const Bytes& d : flight) sent += d.size();
  // The server received one 1200-byte datagram and may send 3600 bytes. Having sent more than
  // 2400, it has under 1200 left, too few for a padded Initial.
  ASSERT_GT(sent, 3 * 1200u - 1200) << "less than 1200 bytes of the limit are left";
  // The server's probe would re-send its Initial: it waits for the client.
  p.now += 2000000;
  ASSERT_EQ(quic_handle_timeout(*p.server, p.now), EngineError::Ok);
  for (const Bytes& d : ConnectionPair::take(p.server)) {
    sent += d.size();
    EXPECT_FALSE(d[0] >= 0x80 && ((d[0] >> 4) & 3) == 0) << "an Initial of " << d.size() << " bytes";
  }
  // Counts the first flight and whatever the timeout sent together, so other packets may use the
  // remaining room but not exceed it.
  EXPECT_LE(sent, 3 * 1200u);
}

}  // namespace
}  // namespace vask::quic
