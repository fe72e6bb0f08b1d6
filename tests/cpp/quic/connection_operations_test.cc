/*
 * Calls the operations an application performs on a connection and checks both the returned
 * EngineError and what is left behind: state fields and queued datagrams. Where no peer is needed,
 * a BareConnection has its keys, address validation and stream limits set by hand before the call.
 * A path challenge waits for send_pending_frames, while a new token is queued by the call itself.
 * The error test completes a handshake over a ConnectionPair, so that the close code can be read
 * on the receiving side.
 */
#include "quic/connection_operations.h"

#include <gtest/gtest.h>

#include <string>

#include "connection_pair.h"
#include "quic/paths.h"
#include "quic/wyhash.h"

namespace vask::quic {
namespace {

using testing::BareConnection;
using testing::Bytes;
using testing::hex;

// A refused call must leave no trace: the ID map, the frames owed and the generation keep the
// values that issuing sequence 1 gave them. Cases with a retire_prior_to of 2 ask the peer to drop
// sequences 0 and 1, so the active limit cannot be what refuses the duplicate or the empty ID.
TEST(ConnectionOperations, IssuingLocalConnectionIds) {
  const uint8_t token[16] = {1};
  struct Case {
    const char* name;
    uint64_t sequence;
    Bytes cid;
    uint64_t retire_prior_to;
    EngineError expected;
  };
  // The peer allows 2 active IDs; sequence 0 and sequence 1 are held.
  const Case cases[] = {
      {"sequence 0", 0, hex("aa"), 0, EngineError::ProtocolViolation},
      {"not above the largest issued", 1, hex("bb"), 0, EngineError::ProtocolViolation},
      {"retire_prior_to above the sequence", 3, hex("bb"), 4, EngineError::ProtocolViolation},
      {"the initial ID again", 2, hex("0102030405060708"), 0, EngineError::ProtocolViolation},
      {"an ID already issued", 2, hex("11"), 2, EngineError::ProtocolViolation},
      {"a third active ID", 2, hex("22"), 0, EngineError::ProtocolViolation},
      {"replacing the older ones", 2, hex("22"), 2, EngineError::Ok},
      {"empty ID", 2, Bytes(), 2, EngineError::ProtocolViolation},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    BareConnection c(false);
    ASSERT_EQ(quic_issue_connection_id(*c, 1, ByteSlice("\x11", 1), token, 0), EngineError::Ok);
    EXPECT_EQ(quic_issue_connection_id(*c, tc.sequence, testing::slice(tc.cid), token, tc.retire_prior_to),
              tc.expected);
    const bool issued = ok(tc.expected);
    // Even when sequence 2 replaces the older ones, sequence 1 stays in the map. Retire_prior_to
    // is only a request, and packets to the old ID must be accepted until the peer retires it.
    EXPECT_EQ(c->local_cids.size(), issued ? 2u : 1u);
    EXPECT_EQ(c->new_cid_to_send.size(), issued ? 2u : 1u);
    EXPECT_EQ(c->local_cid_generation, issued ? 2u : 1u);
  }
}

TEST(ConnectionOperations, PathChallengeGoesToItsAddress) {
  BareConnection c(false);
  testing::install_app_keys(c->spaces[kApplicationSpace].write_keys, 8);
  // This validates the connection's own address only. The challenged path keeps its own byte
  // budget.
  c->address_validated = true;
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(quic_challenge_path(*c, ByteSlice(), data), EngineError::ProtocolViolation);
  ASSERT_EQ(quic_challenge_path(*c, ByteSlice("elsewhere"), data), EngineError::Ok);
  // Unvalidated, the new path lets nothing out yet.
  ASSERT_EQ(send_pending_frames(*c), EngineError::Ok);
  EXPECT_EQ(quic_datagram_count(*c), 0u);
  // A path not yet validated may send three times what it received. Zero bytes held the challenge
  // back above; 100 allow up to 300, which is enough for it to leave.
  c->paths->find(path_key(ByteSlice("elsewhere")))->bytes_received = 100;
  ASSERT_EQ(send_pending_frames(*c), EngineError::Ok);
  ASSERT_EQ(quic_datagram_count(*c), 1u);
  OutboundDatagram d = quic_datagram_at(*c, 0);
  EXPECT_TRUE(d.destination.present);
  // The datagram names its destination by path key, so the caller can send it to the challenged
  // address and not to the current one.
  EXPECT_EQ(d.destination.value, path_key(ByteSlice("elsewhere")));
  ASSERT_EQ(send_pending_frames(*c), EngineError::Ok);
  EXPECT_EQ(quic_datagram_count(*c), 1u) << "sent once until lost";
  quic_clear_datagrams(*c);
  EXPECT_NE(c->paths->find(path_key(ByteSlice("elsewhere"))), nullptr) << "a challenged path stays in the table";
}

// Only a server may send NEW_TOKEN, and the token must not be empty. These are mistakes of the
// local caller, hence LocalProtocol and not ProtocolViolation. Keys and a validated address are
// present in every case, so a refusal comes from the rule itself and not from being unable to
// send.
TEST(ConnectionOperations, NewTokenOnlyFromAConfirmedServer) {
  struct Case {
    bool is_client;
    bool confirmed;
    Bytes token;
    EngineError expected;
  };
  const Case cases[] = {
      {false, true, hex("0102"), EngineError::Ok},
      {false, false, hex("0102"), EngineError::LocalProtocol},
      {true, true, hex("0102"), EngineError::LocalProtocol},
      {false, true, Bytes(), EngineError::LocalProtocol},
  };
  for (const Case& tc : cases) {
    BareConnection c(tc.is_client);
    testing::install_app_keys(c->spaces[kApplicationSpace].write_keys, 8);
    c->address_validated = true;
    c->handshake_confirmed = tc.confirmed;
    EXPECT_EQ(quic_send_new_token(*c, testing::slice(tc.token)), tc.expected);
    EXPECT_EQ(quic_datagram_count(*c), ok(tc.expected) ? 1u : 0u);
  }
}

// The low two bits of a stream ID give its initiator and direction: 0 is the client's first
// bidirectional stream, 3 the server's first unidirectional one, which a client can only read. The
// FIN after "ab" fixes the final size at 2, so one more byte is an error.
TEST(ConnectionOperations, StreamWritesRespectDirectionAndLimits) {
  BareConnection c(true);
  c->peer_stream_limit_bidi.limit = 1;
  uint64_t id;
  ASSERT_EQ(quic_open_stream(*c, true, &id), EngineError::Ok);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(quic_open_stream(*c, true, &id), EngineError::StreamLimitError);
  EXPECT_TRUE(c->streams_blocked_bidi.pending) << "STREAMS_BLOCKED owed at the peer's limit";
  EXPECT_EQ(quic_stream_write(*c, 3, ByteSlice("x"), false), EngineError::StreamStateError)
      << "the server's unidirectional stream";
  ASSERT_EQ(quic_stream_write(*c, 0, ByteSlice("ab"), true), EngineError::Ok);
  EXPECT_EQ(quic_stream_write(*c, 0, ByteSlice("c"), false), EngineError::FinalSizeError);
}

TEST(ConnectionOperations, ReceiveErrorsCloseWithTheirTransportCode) {
  struct Case {
    EngineError error;
    uint64_t code;  // RFC 9000 20.1
    const char* reason;
  };
  const Case cases[] = {
      {EngineError::FlowControlError, 0x3, "FlowControlError"},    // FLOW_CONTROL_ERROR
      {EngineError::ProtocolViolation, 0xa, "ProtocolViolation"},  // PROTOCOL_VIOLATION
      {EngineError::StreamLimitError, 0x4, "StreamLimitError"},    // STREAM_LIMIT_ERROR
      {EngineError::StreamStateError, 0x5, "StreamStateError"},    // STREAM_STATE_ERROR
      {EngineError::StreamBufferExceeded, 0x1, "StreamBufferExceeded"},  // INTERNAL_ERROR
      {EngineError::FinalSizeError, 0x6, "FinalSizeError"},        // FINAL_SIZE_ERROR
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.reason);
    uint64_t code = 0;
    // The mapping is checked alone first, then again through a real close, where the code and the
    // error's name as reason must survive the trip to the client.
    ASSERT_TRUE(quic_transport_error_code(tc.error, &code));
    EXPECT_EQ(code, tc.code);
    testing::ConnectionPair p;
    p.start();
    ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
    ASSERT_EQ(quic_close_after_receive_error(*p.server, tc.error), EngineError::Ok);
    EXPECT_TRUE(p.server->closed);
    for (const Bytes& d : testing::ConnectionPair::take(p.server)) (void)p.deliver_to_client(d);
    ASSERT_TRUE(p.client->close_info.present) << "the peer learns why";
    EXPECT_EQ(p.client->close_info.error_code, tc.code);
    EXPECT_FALSE(p.client->close_info.is_application);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.client->close_info.reason.slice().ptr),
                          p.client->close_info.reason.slice().len),
              tc.reason);
  }
  // Errors that are not the peer's protocol fault close nothing.
  for (EngineError e : {EngineError::CryptoError, EngineError::AmplificationLimited, EngineError::Dropped}) {
    uint64_t code = 0;
    EXPECT_FALSE(quic_transport_error_code(e, &code));
    BareConnection c(false);
    // Ok here means only that nothing went wrong. The caller must look at closed to learn whether
    // the error ended the connection.
    EXPECT_EQ(quic_close_after_receive_error(*c, e), EngineError::Ok);
    EXPECT_FALSE(c->closed);
    EXPECT_EQ(quic_datagram_count(*c), 0u);
  }
}

}  // namespace
}  // namespace vask::quic
