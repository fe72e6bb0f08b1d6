/*
 * Checks the connection record on its own, with no peer and no TLS handshake. The tests create the
 * storage, initialise it from a connection ID, and compare the installed keys and starting values
 * with expected ones. Storage and contents have separate lifetimes: create, init, deinit, then
 * destroy, in that order. The last test fills many of the containers that can own heap memory, so
 * that a leak checker can judge deinit.
 */
#include "quic/connection.h"

#include <gtest/gtest.h>

#include "quic_test_util.h"

namespace vask::quic {
namespace {

using testing::Bytes;
using testing::hex;

Bytes key_of(const PacketKeys& k) { return Bytes(k.key, k.key + 16); }

// Derives the expected key pair independently from the same connection ID, then checks that each
// role writes with its own side's key and reads with the other's. Swapping them would leave both
// ends unable to decrypt the first packet.
TEST(QuicConnectionRecord, InitInstallsInitialKeysByRole) {
  const Bytes cid = hex("8394c8f03e515708");
  InitialKeys expected;
  ASSERT_EQ(derive_initial_keys(testing::slice(cid), &expected), EngineError::Ok);
  for (bool is_client : {true, false}) {
    QuicConnection* c = create_quic_connection();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(quic_connection_init(c, is_client, testing::slice(cid)), EngineError::Ok);
    const PacketSpace& initial = c->spaces[kInitialSpace];
    EXPECT_TRUE(initial.write_keys.ready);
    EXPECT_TRUE(initial.read_keys.ready);
    EXPECT_EQ(key_of(initial.write_keys), key_of(is_client ? expected.client : expected.server));
    EXPECT_EQ(key_of(initial.read_keys), key_of(is_client ? expected.server : expected.client));
    // Keys for these two spaces come out of the TLS handshake, so they must not be marked ready
    // after init alone.
    for (size_t s : {kHandshakeSpace, kApplicationSpace}) {
      EXPECT_FALSE(c->spaces[s].read_keys.ready);
      EXPECT_FALSE(c->spaces[s].write_keys.ready);
    }
    EXPECT_EQ(c->is_client, is_client);
    // All three IDs start with equal contents, but each field owns its bytes. A shared buffer
    // would be freed more than once at deinit, or dangle when one ID is replaced.
    for (const OwnedBytes* b : {&c->original_destination_cid, &c->local_initial_cid, &c->destination_cid})
      EXPECT_EQ(testing::bytes(b->slice()), cid);
    // Distinct copies, not one shared buffer.
    EXPECT_NE(c->destination_cid.slice().ptr, c->local_initial_cid.slice().ptr);
    quic_connection_deinit(c);
    destroy_quic_connection_storage(c);
  }
}

TEST(QuicConnectionRecord, RetryReplacesTheInitialKeys) {
  const Bytes first = hex("8394c8f03e515708"), retry_scid = hex("f067a5502a4262b5");
  InitialKeys expected;
  ASSERT_EQ(derive_initial_keys(testing::slice(retry_scid), &expected), EngineError::Ok);
  QuicConnection* c = create_quic_connection();
  ASSERT_EQ(quic_connection_init(c, true, testing::slice(first)), EngineError::Ok);
  // After a Retry the client derives its Initial keys from the ID the server chose. The second
  // call must overwrite keys that are already ready, and leave the stored original ID alone.
  ASSERT_EQ(install_initial_keys(*c, testing::slice(retry_scid)), EngineError::Ok);
  EXPECT_EQ(key_of(c->spaces[kInitialSpace].write_keys), key_of(expected.client));
  EXPECT_EQ(key_of(c->spaces[kInitialSpace].read_keys), key_of(expected.server));
  EXPECT_TRUE(c->spaces[kInitialSpace].write_keys.ready);
  // The original destination CID is what the server must echo back.
  EXPECT_EQ(testing::bytes(c->original_destination_cid.slice()), first);
  quic_connection_deinit(c);
  destroy_quic_connection_storage(c);
}

// An empty connection ID is valid input: init succeeds, stores empty IDs and still derives Initial
// keys. The values checked below hold before either side's transport parameters are applied.
TEST(QuicConnectionRecord, InitialValuesBeforeConfiguration) {
  QuicConnection* c = create_quic_connection();
  ASSERT_EQ(quic_connection_init(c, true, ByteSlice()), EngineError::Ok);
  EXPECT_TRUE(c->destination_cid.slice().empty());
  EXPECT_TRUE(c->original_destination_cid.slice().empty());
  InitialKeys empty;
  ASSERT_EQ(derive_initial_keys(ByteSlice(), &empty), EngineError::Ok);
  EXPECT_EQ(key_of(c->spaces[kInitialSpace].write_keys), key_of(empty.client));

  EXPECT_EQ(c->receive_limit, 1048576u);
  EXPECT_EQ(c->receive_window, 1048576u);
  EXPECT_EQ(c->send_limit, 1048576u);
  EXPECT_EQ(c->local_stream_limit_bidi.limit, 64u);
  EXPECT_EQ(c->local_stream_limit_uni.window, 64u);
  // These four are the protocol's defaults for parameters a peer leaves out. 65527 is the largest
  // UDP payload: 65535 less the 8-byte UDP header.
  EXPECT_EQ(c->peer_params.max_udp_payload_size, 65527u);
  EXPECT_EQ(c->peer_params.ack_delay_exponent, 3u);
  EXPECT_EQ(c->peer_params.max_ack_delay, 25u);
  EXPECT_EQ(c->peer_params.active_connection_id_limit, 2u);
  EXPECT_EQ(c->local_params.initial_max_data, 1048576u);
  EXPECT_EQ(c->local_params.initial_max_streams_uni, 64u);
  // Zero means that no idle timeout is offered, not that the connection expires at once.
  EXPECT_EQ(c->local_params.max_idle_timeout, 0u);
  // Times are in microseconds: the assumed round trip is 333 ms, and the variation is half of it,
  // 333000 / 2 = 166500.
  EXPECT_EQ(c->rtt.smoothed_rtt, 333000u);
  EXPECT_EQ(c->rtt.rttvar, 166500u);
  EXPECT_EQ(c->cc.congestion_window, 12000u);
  // The largest value stands above any real sample, so taking a minimum against it yields the
  // first sample.
  EXPECT_EQ(c->rtt.min_rtt, UINT64_MAX);
  EXPECT_FALSE(c->closed);
  quic_connection_deinit(c);
  destroy_quic_connection_storage(c);
}

TEST(QuicConnectionRecord, DeinitFreesWhatTheRecordGrew) {
  // Run under the sanitizers, a leak here fails the suite.
  QuicConnection* c = create_quic_connection();
  ASSERT_EQ(quic_connection_init(c, false, testing::slice(hex("0102030405060708"))), EngineError::Ok);
  PacketSpace& s = c->spaces[kHandshakeSpace];
  ASSERT_EQ(s.crypto_received.append("abc", 3), EngineError::Ok);
  // The test never frees this buffer or tok below. Once pushed, they belong to the record, so
  // deinit has to free what the entries point to as well as the arrays holding them.
  auto* seg = static_cast<uint8_t*>(std::malloc(4));
  ASSERT_EQ(s.crypto_segments.push_back(CryptoSegment{10, seg, 4}), EngineError::Ok);
  auto* tok = static_cast<uint8_t*>(std::malloc(5));
  ASSERT_EQ(c->tokens.push_back(ByteSlice(tok, 5)), EngineError::Ok);
  ASSERT_EQ(c->close_info.reason.assign(ByteSlice("bye")), EngineError::Ok);
  ASSERT_EQ(c->datagram_bytes.append("datagram", 8), EngineError::Ok);
  ASSERT_EQ(c->datagram_lengths.push_back(8), EngineError::Ok);
  // Room is reserved first because the append that follows reports no error.
  ASSERT_EQ(c->spaces[kApplicationSpace].recovery.sent.reserve_one(), EngineError::Ok);
  c->spaces[kApplicationSpace].recovery.sent.append(SentPacket{1, 2, 3, 1, 1});
  ASSERT_EQ(queue_stream_data(c->spaces[kInitialSpace].crypto_send, ByteSlice("hello"), false), EngineError::Ok);
  ASSERT_EQ(c->spaces[kApplicationSpace].stream_ranges_sent.put(1, SentStreamRange{0, 0, 5, true}), EngineError::Ok);
  ASSERT_EQ(c->peer_cids.put(1, PeerCidEntry{}), EngineError::Ok);
  ASSERT_EQ(c->stopped_streams.insert(3), EngineError::Ok);
  ASSERT_EQ(c->retired_stream_ranges[2].push_back(SequenceRange{0, 4}), EngineError::Ok);
  ASSERT_EQ(c->initial_token.assign(ByteSlice("token")), EngineError::Ok);
  quic_connection_deinit(c);
  destroy_quic_connection_storage(c);
}

}  // namespace
}  // namespace vask::quic
