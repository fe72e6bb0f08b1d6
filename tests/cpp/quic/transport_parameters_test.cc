/*
 * Parses, writes and applies QUIC transport parameters, and checks the values at the edges of
 * their ranges. Blocks are built as runs of ID, length and value, then parsed into a record that
 * carries its own error. The writer takes optional inputs and must produce blocks the parser reads
 * back unchanged. The final tests install parameters into a connection: a client may first adopt
 * remembered ones, and the peer's own parameters follow, accepted only if their connection IDs
 * match what the connection has recorded.
 */
#include "quic/transport_parameters.h"

#include <gtest/gtest.h>

#include <cstring>

#include "quic/connection.h"
#include "quic/varint.h"
#include "quic_test_util.h"

namespace vask::quic {
namespace {

using testing::Bytes;
using testing::hex;

// The outcome is in the error field of the result, so that field has to be checked before the
// values are used.
TransportParameters parse(const Bytes& b) { return parse_transport_params(testing::slice(b)); }

Bytes param(uint64_t id, const Bytes& value) {
  ByteBuffer out;
  // EXPECT is needed because the ASSERT macros return without a value, which a function returning
  // Bytes cannot do.
  EXPECT_EQ(append_transport_param(out, id, testing::slice(value)), EngineError::Ok);
  return testing::bytes(out.slice());
}

TEST(TransportParams, ReadsValuesDefaultsAndBoundaries) {
  // An empty block is valid: absent parameters take their defaults and are not an error.
  TransportParameters empty = parse({});
  EXPECT_EQ(empty.error, EngineError::Ok);
  EXPECT_EQ(empty.max_udp_payload_size, 65527u);
  EXPECT_EQ(empty.ack_delay_exponent, 3u);
  EXPECT_EQ(empty.max_ack_delay, 25u);
  EXPECT_EQ(empty.active_connection_id_limit, 2u);

  // The top two bits of the first byte give the size of a QUIC integer: 44b0 is two bytes holding
  // 0x04b0, or 1200, and 80004e20 is four bytes holding 20000. Longer forms than necessary are
  // accepted, so 4005 reads as 5. The integer must fill its length exactly: 0500 leaves a byte
  // over, and 40 announces a second byte that is not there.
  struct Case {
    const char* name;
    Bytes block;
    // Large values are treated in two ways: the idle timeout and max_ack_delay are capped and stay
    // valid, while stream counts and the ACK delay exponent are refused.
    bool valid;
    // Null where the block is refused, since there is no value to compare then. For skipped
    // parameters it names a field that must still have its default.
    uint64_t TransportParameters::*field;
    uint64_t expected;
  } cases[] = {
      {"idle timeout 2^40 is capped at 2^32", param(0x01, hex("c000010000000000")), true,
       &TransportParameters::max_idle_timeout, uint64_t{1} << 32},
      {"max_ack_delay 20000 reads as 16384", param(0x0b, hex("80004e20")), true, &TransportParameters::max_ack_delay,
       16384},
      {"max_udp_payload_size 1200", param(0x03, hex("44b0")), true, &TransportParameters::max_udp_payload_size, 1200},
      {"max_udp_payload_size 1199", param(0x03, hex("44af")), false, nullptr, 0},
      {"streams_bidi 2^60", param(0x08, hex("d000000000000000")), true, &TransportParameters::initial_max_streams_bidi,
       uint64_t{1} << 60},
      {"streams_bidi 2^60+1", param(0x08, hex("d000000000000001")), false, nullptr, 0},
      {"streams_uni 2^60+1", param(0x09, hex("d000000000000001")), false, nullptr, 0},
      {"ack_delay_exponent 20", param(0x0a, hex("14")), true, &TransportParameters::ack_delay_exponent, 20},
      {"ack_delay_exponent 21", param(0x0a, hex("15")), false, nullptr, 0},
      {"active_connection_id_limit 1", param(0x0e, hex("01")), false, nullptr, 0},
      {"active_connection_id_limit 2", param(0x0e, hex("02")), true, &TransportParameters::active_connection_id_limit,
       2},
      {"initial_max_data in a long form", param(0x04, hex("4005")), true, &TransportParameters::initial_max_data, 5},
      {"integer shorter than its field", param(0x04, hex("0500")), false, nullptr, 0},
      {"integer longer than its field", param(0x04, hex("40")), false, nullptr, 0},
      {"empty integer", param(0x04, {}), false, nullptr, 0},
      {"disable_active_migration with a value", param(0x0c, hex("00")), false, nullptr, 0},
      {"reset token of 15 bytes", param(0x02, Bytes(15, 1)), false, nullptr, 0},
      {"connection ID of 21 bytes", param(0x0f, Bytes(21, 1)), false, nullptr, 0},
      {"preferred_address of any length", param(0x0d, Bytes(3, 7)), true, &TransportParameters::initial_max_data, 0},
      {"unknown id skipped", param(0x4000, hex("ffff")), true, &TransportParameters::initial_max_data, 0},
      {"same unknown id twice", testing::concat(param(0x1234, {}), param(0x1234, {})), false, nullptr, 0},
      {"same known id twice", testing::concat(param(0x04, hex("01")), param(0x04, hex("01"))), false, nullptr, 0},
      {"value past the end", hex("04 05 01"), false, nullptr, 0},
      {"truncated length", hex("04"), false, nullptr, 0},
  };
  for (const Case& c : cases) {
    TransportParameters p = parse(c.block);
    EXPECT_EQ(ok(p.error), c.valid) << c.name;
    if (c.valid && c.field) { EXPECT_EQ(p.*c.field, c.expected) << c.name; }
  }
}

TEST(TransportParams, AtMostSixtyFourParameters) {
  Bytes block;
  // The IDs 0x100 to 0x13f are unknown and all different, so neither a bad value nor a duplicate
  // can cause the failure. Unknown parameters still count towards the 64.
  for (uint64_t i = 0; i < 64; ++i) block = testing::concat(block, param(0x100 + i, {}));
  EXPECT_EQ(parse(block).error, EngineError::Ok);
  block = testing::concat(block, param(0x200, {}));
  EXPECT_EQ(parse(block).error, EngineError::Malformed);
}

TEST(TransportParams, ReadsByteParameters) {
  Bytes block = testing::concat(param(0x00, hex("0102")), param(0x02, Bytes(16, 0xab)));
  block = testing::concat(block, param(0x0c, {}));
  // A zero-length connection ID is a real value and must be told apart from an absent one, hence
  // the separate present flag.
  block = testing::concat(block, param(0x0f, {}));
  // 20 bytes is the longest connection ID accepted; the table above shows 21 being refused.
  block = testing::concat(block, param(0x10, Bytes(20, 9)));
  TransportParameters p = parse(block);
  ASSERT_EQ(p.error, EngineError::Ok);
  EXPECT_TRUE(p.original_destination_connection_id.present);
  EXPECT_EQ(testing::bytes(p.original_destination_connection_id.slice()), hex("0102"));
  EXPECT_TRUE(p.stateless_reset_token_present);
  // Looking at the last byte shows that the whole 16-byte token was copied.
  EXPECT_EQ(p.stateless_reset_token[15], 0xab);
  EXPECT_TRUE(p.disable_active_migration);
  EXPECT_TRUE(p.initial_source_connection_id.present);
  EXPECT_EQ(p.initial_source_connection_id.length, 0);
  EXPECT_EQ(p.retry_source_connection_id.length, 20);
}

TEST(TransportParams, WriteThenParseRoundTrips) {
  // Inputs are pairs of a value and a present flag. Many values sit on an edge: 63 is the largest
  // one-byte integer, 16384 the smallest that needs four bytes, and 65527, 2^60 and 20 are the
  // highest their fields allow.
  TransportParamsInput in;
  in.max_idle_timeout = {uint64_t{1} << 32, true};
  in.max_udp_payload_size = {65527, true};
  in.initial_max_data = {kVarintMax, true};
  in.initial_max_stream_data_bidi_local = {1, true};
  in.initial_max_stream_data_bidi_remote = {16384, true};
  in.initial_max_stream_data_uni = {63, true};
  in.initial_max_streams_bidi = {uint64_t{1} << 60, true};
  // Zero with the flag set is a value to be written, not an absent parameter.
  in.initial_max_streams_uni = {0, true};
  in.ack_delay_exponent = {20, true};
  // The writer stops at 16383, while the parser also accepts larger values and reads them as
  // 16384.
  in.max_ack_delay = {16383, true};
  in.active_connection_id_limit = {8, true};
  std::memset(in.stateless_reset_token, 0x5a, 16);
  in.stateless_reset_token_present = true;
  in.disable_active_migration = true;
  ByteBuffer out;
  ASSERT_EQ(write_transport_params(out, in), EngineError::Ok);
  TransportParameters p = parse_transport_params(out.slice());
  ASSERT_EQ(p.error, EngineError::Ok);
  EXPECT_EQ(p.max_idle_timeout, uint64_t{1} << 32);
  EXPECT_EQ(p.max_udp_payload_size, 65527u);
  EXPECT_EQ(p.initial_max_data, kVarintMax);
  EXPECT_EQ(p.initial_max_stream_data_bidi_local, 1u);
  EXPECT_EQ(p.initial_max_stream_data_bidi_remote, 16384u);
  EXPECT_EQ(p.initial_max_stream_data_uni, 63u);
  EXPECT_EQ(p.initial_max_streams_bidi, uint64_t{1} << 60);
  EXPECT_EQ(p.initial_max_streams_uni, 0u);
  EXPECT_EQ(p.ack_delay_exponent, 20u);
  EXPECT_EQ(p.max_ack_delay, 16383u);
  EXPECT_EQ(p.active_connection_id_limit, 8u);
  EXPECT_TRUE(p.stateless_reset_token_present);
  EXPECT_EQ(p.stateless_reset_token[0], 0x5a);
  EXPECT_TRUE(p.disable_active_migration);

  // Fixed widths: max_udp_payload_size 2 bytes below 16384, 4 above;
  // ack_delay_exponent one byte.
  TransportParamsInput widths;
  widths.max_udp_payload_size = {1200, true};
  widths.ack_delay_exponent = {3, true};
  ByteBuffer w;
  ASSERT_EQ(write_transport_params(w, widths), EngineError::Ok);
  // Only the two parameters that are present appear, each as ID, length and value: 03, 02, 44b0
  // and then 0a, 01, 03.
  EXPECT_EQ(testing::bytes(w.slice()), hex("03 02 44b0 0a 01 03"));
  TransportParamsInput wide;
  wide.max_udp_payload_size = {16384, true};
  ByteBuffer w2;
  ASSERT_EQ(write_transport_params(w2, wide), EngineError::Ok);
  // 16384 is 0x4000, one more than two bytes can hold, so the length becomes 4.
  EXPECT_EQ(testing::bytes(w2.slice()), hex("03 04 80004000"));
}

TEST(TransportParams, WriterRefusesValuesOutsideTheRange) {
  // The field pointer lets each case spoil a single input while the others stay absent or valid.
  struct Case {
    const char* name;
    OptionalParam TransportParamsInput::*field;
    uint64_t value;
  } cases[] = {
      {"max_idle_timeout above 2^32", &TransportParamsInput::max_idle_timeout, (uint64_t{1} << 32) + 1},
      {"max_udp_payload_size 1199", &TransportParamsInput::max_udp_payload_size, 1199},
      {"max_udp_payload_size 65528", &TransportParamsInput::max_udp_payload_size, 65528},
      {"initial_max_data 2^62", &TransportParamsInput::initial_max_data, uint64_t{1} << 62},
      {"stream data uni 2^62", &TransportParamsInput::initial_max_stream_data_uni, uint64_t{1} << 62},
      {"streams_bidi above 2^60", &TransportParamsInput::initial_max_streams_bidi, (uint64_t{1} << 60) + 1},
      {"streams_uni above 2^60", &TransportParamsInput::initial_max_streams_uni, (uint64_t{1} << 60) + 1},
      {"ack_delay_exponent 21", &TransportParamsInput::ack_delay_exponent, 21},
      {"max_ack_delay 16384", &TransportParamsInput::max_ack_delay, 16384},
      {"active_connection_id_limit 1", &TransportParamsInput::active_connection_id_limit, 1},
  };
  for (const Case& c : cases) {
    TransportParamsInput in;
    in.initial_max_data = {1, true};  // written before some of the faults
    // Must come after the valid assignment, because the initial_max_data case overwrites that same
    // field.
    in.*c.field = {c.value, true};
    ByteBuffer out;
    EXPECT_EQ(write_transport_params(out, in), EngineError::Malformed) << c.name;
  }
}

// A connection record set up as a fresh client or server would be.
struct Conn {
  QuicConnection* c = create_quic_connection();
  // The ID passed here is the one that a client later expects back as
  // original_destination_connection_id. EXPECT is used because ASSERT cannot return from a
  // constructor.
  Conn(bool is_client, const Bytes& cid) { EXPECT_EQ(quic_connection_init(c, is_client, testing::slice(cid)), EngineError::Ok); }
  ~Conn() {
    quic_connection_deinit(c);
    destroy_quic_connection_storage(c);
  }
};

TEST(TransportParams, RememberedParametersAdoptOnlyWhatMayBeReused) {
  Bytes block = param(0x04, hex("4400"));  // initial_max_data 1024
  // The three stream windows get the different values 0x10, 0x11 and 0x12, so a mix-up between
  // them would show.
  block = testing::concat(block, param(0x05, hex("10")));
  block = testing::concat(block, param(0x06, hex("11")));
  block = testing::concat(block, param(0x07, hex("12")));
  block = testing::concat(block, param(0x08, hex("07")));
  block = testing::concat(block, param(0x09, hex("05")));
  block = testing::concat(block, param(0x01, hex("4100")));  // idle 256
  block = testing::concat(block, param(0x03, hex("44b0")));
  block = testing::concat(block, param(0x0c, {}));
  // Values tied to the earlier connection:
  block = testing::concat(block, param(0x02, Bytes(16, 0xee)));
  block = testing::concat(block, param(0x0a, hex("0a")));
  block = testing::concat(block, param(0x0b, hex("4100")));
  block = testing::concat(block, param(0x0e, hex("08")));
  block = testing::concat(block, param(0x00, hex("aabbccdd")));
  block = testing::concat(block, param(0x0f, hex("0102")));
  block = testing::concat(block, param(0x10, hex("0304")));

  Conn conn(true, hex("0001020304050607"));
  QuicConnection& c = *conn.c;
  ASSERT_EQ(apply_remembered_transport_params(c, testing::slice(block)), EngineError::Ok);
  const TransportParameters& peer = c.peer_params;
  EXPECT_EQ(peer.initial_max_data, 1024u);
  EXPECT_EQ(peer.initial_max_stream_data_bidi_local, 0x10u);
  EXPECT_EQ(peer.initial_max_stream_data_bidi_remote, 0x11u);
  EXPECT_EQ(peer.initial_max_stream_data_uni, 0x12u);
  EXPECT_EQ(peer.initial_max_streams_bidi, 7u);
  EXPECT_EQ(peer.initial_max_streams_uni, 5u);
  EXPECT_EQ(peer.max_idle_timeout, 256u);
  EXPECT_EQ(peer.max_udp_payload_size, 1200u);
  EXPECT_TRUE(peer.disable_active_migration);
  // Adopting the values also sets the working limits, so data and streams can be sent under them
  // before the server's parameters arrive.
  EXPECT_EQ(c.send_limit, 1024u);
  EXPECT_EQ(c.peer_stream_limit_bidi.limit, 7u);
  EXPECT_EQ(c.peer_stream_limit_uni.limit, 5u);

  // The block did contain these: a token, an exponent of 10, a delay of 256, an ID limit of 8 and
  // three connection IDs. The record must show absent IDs and the defaults 3, 25 and 2 instead.
  EXPECT_FALSE(peer.stateless_reset_token_present);
  EXPECT_EQ(peer.ack_delay_exponent, 3u);
  EXPECT_EQ(peer.max_ack_delay, 25u);
  EXPECT_EQ(peer.active_connection_id_limit, 2u);
  EXPECT_FALSE(peer.original_destination_connection_id.present);
  EXPECT_FALSE(peer.initial_source_connection_id.present);
  EXPECT_FALSE(peer.retry_source_connection_id.present);

  // Streams opened under the remembered limits stay opened once the
  // server's own parameters are applied.
  c.peer_stream_limit_bidi.opened = 2;
  // The server's initial_source_connection_id below has to equal this ID, and its
  // original_destination_connection_id the eight bytes given to Conn, or the parameters would be
  // refused.
  ASSERT_EQ(c.destination_cid.assign(ByteSlice("\xa1\xa2", 2)), EngineError::Ok);
  TransportParameters server;
  server.initial_max_streams_bidi = 10;
  server.original_destination_connection_id = {{0, 1, 2, 3, 4, 5, 6, 7}, 8, 1};
  server.initial_source_connection_id = {{0xa1, 0xa2}, 2, 1};
  ASSERT_EQ(apply_peer_transport_params(c, server), EngineError::Ok);
  EXPECT_EQ(c.peer_stream_limit_bidi.limit, 10u);
  EXPECT_EQ(c.peer_stream_limit_bidi.opened, 2u);

  // The whole block is kept for the later comparison with the server's.
  EXPECT_TRUE(c.remembered_params_present);
  // The stored block still has the 8 that the active parameters left at the default of 2.
  EXPECT_EQ(c.remembered_params.active_connection_id_limit, 8u);
  EXPECT_EQ(c.remembered_params.initial_max_data, 1024u);
}

TEST(TransportParams, RememberedParametersRefusedOutsideAFreshClient) {
  Bytes block = param(0x04, hex("01"));
  {
    Conn server(false, hex("0001020304050607"));
    // Only a client can remember a server's parameters, so even a valid block is refused here.
    EXPECT_EQ(apply_remembered_transport_params(*server.c, testing::slice(block)), EngineError::ProtocolViolation);
  }
  {
    Conn client(true, hex("0001020304050607"));
    // An exponent of 21 makes the block itself invalid. The caller sees a protocol violation, not
    // the parser's own error.
    Bytes bad = param(0x0a, hex("15"));
    EXPECT_EQ(apply_remembered_transport_params(*client.c, testing::slice(bad)), EngineError::ProtocolViolation);
    // The failed attempt stores nothing.
    EXPECT_FALSE(client.c->remembered_params_present);
    // Once handshake read keys are ready the client is no longer fresh, and the block that is
    // otherwise valid comes too late.
    client.c->spaces[kHandshakeSpace].read_keys.ready = true;
    EXPECT_EQ(apply_remembered_transport_params(*client.c, testing::slice(block)), EngineError::ProtocolViolation);
  }
}

TEST(TransportParams, PeerParametersAuthenticateConnectionIds) {
  const Bytes odcid = hex("0001020304050607"), peer_cid = hex("a1a2a3a4"), retry_cid = hex("b1b2");
  // Copies without checking the length, so the source must fit the field; the IDs used here have
  // at most 8 bytes.
  auto with_cid = [](ParamConnectionId& field, const Bytes& b) {
    std::memcpy(field.bytes, b.data(), b.size());
    field.length = uint8_t(b.size());
    field.present = 1;
  };
  // The two matches flags mean something only when their ID is sent. A client must not send a
  // token, an original destination ID or a retry source ID. A server must send the original
  // destination ID, and the retry source ID exactly when a Retry was received.
  struct Case {
    const char* name;
    bool client;
    bool retry;
    bool odcid, iscid, iscid_matches, rscid, rscid_matches, token;
    bool accepted;
  } cases[] = {
      {"server: valid client parameters", false, false, false, true, true, false, false, false, true},
      {"server: client without initial_source_connection_id", false, false, false, false, false, false, false, false,
       false},
      {"server: client initial_source_connection_id mismatch", false, false, false, true, false, false, false, false,
       false},
      {"server: client sent a reset token", false, false, false, true, true, false, false, true, false},
      {"server: client sent original_destination_connection_id", false, false, true, true, true, false, false, false,
       false},
      {"server: client sent retry_source_connection_id", false, false, false, true, true, true, true, false, false},
      {"client: valid server parameters", true, false, true, true, true, false, false, true, true},
      {"client: no original_destination_connection_id", true, false, false, true, true, false, false, false, false},
      {"client: no initial_source_connection_id", true, false, true, false, false, false, false, false, false},
      {"client: retry_source_connection_id without a Retry", true, false, true, true, true, true, true, false, false},
      {"client after Retry: valid", true, true, true, true, true, true, true, false, true},
      {"client after Retry: no retry_source_connection_id", true, true, true, true, true, false, false, false, false},
      {"client after Retry: wrong retry_source_connection_id", true, true, true, true, true, true, false, false,
       false},
  };
  for (const Case& k : cases) {
    Conn conn(k.client, odcid);
    QuicConnection& c = *conn.c;
    // This is the peer's ID as the connection knows it, and initial_source_connection_id is
    // compared with it in both roles.
    ASSERT_EQ(c.destination_cid.assign(testing::slice(peer_cid)), EngineError::Ok);
    if (k.retry) {
      // The flag and the ID are set together: the flag makes retry_source_connection_id required,
      // and the ID is what it must equal.
      c.retry_received = true;
      ASSERT_EQ(c.retry_source_cid.assign(testing::slice(retry_cid)), EngineError::Ok);
    }
    TransportParameters p;
    // Values unlike the starting ones, so that it shows afterwards whether the parameters were
    // applied.
    p.initial_max_data = 777;
    p.initial_max_streams_bidi = 3;
    if (k.odcid) with_cid(p.original_destination_connection_id, odcid);
    // A mismatch uses another ID of valid form, so only the comparison can reject it.
    if (k.iscid) with_cid(p.initial_source_connection_id, k.iscid_matches ? peer_cid : odcid);
    if (k.rscid) with_cid(p.retry_source_connection_id, k.rscid_matches ? retry_cid : peer_cid);
    p.stateless_reset_token_present = k.token;
    EngineError e = apply_peer_transport_params(c, p);
    EXPECT_EQ(ok(e), k.accepted) << k.name;
    // A refusal must come before anything is applied: the send limit stays at its initial window
    // and the stream limit at 0, instead of 777 and 3.
    EXPECT_EQ(c.send_limit, k.accepted ? 777u : kInitialFlowWindow) << k.name;
    EXPECT_EQ(c.peer_stream_limit_bidi.limit, k.accepted ? 3u : 0u) << k.name;
  }
}

}  // namespace
}  // namespace vask::quic
