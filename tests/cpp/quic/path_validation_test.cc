// The datagrams of path validation: PATH_CHALLENGE and PATH_RESPONSE
// expanded to 1200 bytes where the anti-amplification limit allows
// (RFC 9000 8.2.1, 8.2.2), and a PATH_RESPONSE the limit holds back kept
// owed instead of failing the datagram that carried the challenge.
#include "quic/path_validation.h"

#include <gtest/gtest.h>

#include "connection_pair.h"
#include "quic/packet_assembly.h"
#include "quic/paths.h"
#include "quic/wyhash.h"

namespace vask::quic {
namespace {

using testing::Bytes;
using testing::BareConnection;
using testing::ConnectionPair;

const uint8_t kData[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// The first frame of a 1-RTT datagram `from` sent.
QuicFrame first_frame(const QuicConnection& from, const Bytes& d, UnprotectedPacket* keep) {
  const PacketSpace& app = from.spaces[kApplicationSpace];
  *keep = unprotect_packet_raw(false, 0, testing::slice(d), 1 + from.destination_cid.slice().len, false,
                               app.write_keys, 0, false);
  EXPECT_EQ(keep->error, EngineError::Ok);
  return decode_frame(keep->plaintext);
}

// The datagrams of `from` whose first frame is of `kind`, with their sizes.
std::vector<size_t> sizes_of(const QuicConnection& from, const std::vector<Bytes>& out, FrameKind kind) {
  std::vector<size_t> sizes;
  for (const Bytes& d : out) {
    if (d[0] & 0x80) continue;
    UnprotectedPacket p;
    QuicFrame f = first_frame(from, d, &p);
    if (f.kind == kind) {
      EXPECT_TRUE(ByteSlice(kData, 8).equals(f.path_data));
      sizes.push_back(d.size());
    }
  }
  return sizes;
}

Bytes client_challenge(ConnectionPair& p) {
  Bytes payload = {0x1a, 1, 2, 3, 4, 5, 6, 7, 8};
  payload.resize(20, 0);
  ConnectionPair::take(p.client);
  EXPECT_EQ(send_packet(*p.client, kApplicationSpace, testing::slice(payload), true, p.now).error, EngineError::Ok);
  std::vector<Bytes> out = ConnectionPair::take(p.client);
  EXPECT_EQ(out.size(), 1u);
  return out.empty() ? Bytes() : out[0];
}

TEST(PathValidation, ProbesFillA1200ByteDatagramOnAValidatedPath) {
  ConnectionPair p;
  p.start();
  ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
  ConnectionPair::take(p.server);
  // PATH_RESPONSE to the client's challenge.
  ASSERT_EQ(p.deliver_to_server(client_challenge(p)), EngineError::Ok);
  EXPECT_EQ(sizes_of(*p.server, ConnectionPair::take(p.server), FrameKind::PathResponse),
            std::vector<size_t>{1200});
  // PATH_CHALLENGE of the application's own.
  ASSERT_EQ(quic_challenge_path(*p.server, testing::slice(p.client_address), kData), EngineError::Ok);
  ASSERT_EQ(send_pending_frames(*p.server), EngineError::Ok);
  EXPECT_EQ(sizes_of(*p.server, ConnectionPair::take(p.server), FrameKind::PathChallenge),
            std::vector<size_t>{1200});
}

TEST(PathValidation, ResponseOnAnUnvalidatedPathStaysWithinTheLimitOrWaits) {
  ConnectionPair p;
  p.start();
  ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
  ConnectionPair::take(p.server);
  const ByteSlice moved("moved");
  const Bytes challenge = client_challenge(p);
  // The client shows up from a new address, whose credit is used up.
  const uint64_t key = path_key(moved);
  ASSERT_EQ(intern_peer_address(*p.server->paths, moved).error, EngineError::Ok);
  p.server->paths->find(key)->bytes_sent = 1 << 20;
  ASSERT_EQ(quic_receive_datagram(*p.server, testing::slice(challenge), p.now, moved, true), EngineError::Ok)
      << "a response held back by the limit is no error";
  std::vector<Bytes> out = ConnectionPair::take(p.server);
  EXPECT_TRUE(sizes_of(*p.server, out, FrameKind::PathResponse).empty());
  EXPECT_EQ(p.server->pending_path_responses.size(), 1u) << "still owed";
  // More bytes from that address: the response goes, within 3x what
  // arrived, so not padded to 1200.
  p.server->paths->find(key)->bytes_sent = 0;
  uint8_t ping[20] = {0x01};
  ConnectionPair::take(p.client);
  ASSERT_EQ(send_packet(*p.client, kApplicationSpace, ByteSlice(ping, sizeof ping), true, p.now).error,
            EngineError::Ok);
  for (const Bytes& d : ConnectionPair::take(p.client))
    ASSERT_EQ(quic_receive_datagram(*p.server, testing::slice(d), p.now, moved, true), EngineError::Ok);
  out = ConnectionPair::take(p.server);
  std::vector<size_t> sizes = sizes_of(*p.server, out, FrameKind::PathResponse);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_LT(sizes[0], 1200u);
  EXPECT_LE(p.server->paths->find(key)->bytes_sent, 3 * p.server->paths->find(key)->bytes_received);
  EXPECT_TRUE(p.server->pending_path_responses.empty());
  EXPECT_FALSE(p.server->closed);
}

TEST(PathValidation, AFloodOfChallengesOwesOnlyTheLatestResponses) {
  BareConnection c(false);
  for (uint8_t i = 0; i < 40; ++i) {
    const uint8_t data[8] = {0, 0, 0, 0, 0, 0, 0, i};
    ASSERT_EQ(queue_path_response(*c, data), EngineError::Ok);
  }
  ASSERT_EQ(c->pending_path_responses.size(), kMaxPendingPathResponses);
  EXPECT_EQ(c->pending_path_responses[0].data, 40u - kMaxPendingPathResponses);
  EXPECT_EQ(c->pending_path_responses.back().data, 39u);
}

}  // namespace
}  // namespace vask::quic
