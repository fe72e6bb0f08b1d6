/*
 * Feeds hand-built datagrams to a single connection record and checks what it accepts, drops,
 * answers or closes on. Packets are sealed with keys derived in the test, so valid and
 * undecryptable ones can be made at will. Most dropped input still returns Ok, so the tests look
 * at connection state and the outgoing queue as well as the return value. The last test calls the
 * long-header parser directly.
 */
#include "quic/datagram_receive.h"

#include <gtest/gtest.h>

#include "connection_pair.h"

namespace vask::quic {
namespace {

using testing::BareConnection;
using testing::Bytes;
using testing::hex;

// Both the server records and client_initial derive Initial keys from this ID; if the two
// differed, the server could not decrypt the packet.
const Bytes kDcid = hex("0102030405060708");
const Bytes kScid = hex("a1a2a3a4");
const ByteSlice kAddress("peer");

// Builds a client Initial as the server under test expects it. A payload shorter than `size`
// requires is filled with zero bytes, which decode as PADDING, so the datagram comes out at
// exactly that length.
Bytes client_initial(uint8_t pn, const Bytes& payload, size_t size) {
  InitialKeys keys;
  EXPECT_EQ(derive_initial_keys(testing::slice(kDcid), &keys), EngineError::Ok);
  return testing::seal_long_packet(keys.client, 0xc0, testing::slice(kDcid), testing::slice(kScid), pn, payload,
                                   size);
}

TEST(DatagramReceive, ServerIgnoresInitialDatagramsBelow1200Bytes) {
  struct Case {
    size_t size;
    bool processed;
  };
  // The sizes sit on either side of the limit: 1199 is ignored, 1200 is processed.
  for (const Case& tc : {Case{1199, false}, Case{1200, true}}) {
    BareConnection s(false, kDcid);
    const Bytes d = client_initial(0, hex("01"), tc.size);
    ASSERT_EQ(d.size(), tc.size);
    ASSERT_EQ(quic_receive_datagram(*s, testing::slice(d), 10, kAddress, true), EngineError::Ok);
    EXPECT_EQ(s->endpoint_ready, tc.processed) << tc.size;
    EXPECT_EQ(s->total_bytes_received, tc.size) << "counted either way";
    if (!tc.processed) continue;
    EXPECT_TRUE(s->destination_cid.slice().equals(testing::slice(kScid))) << "the client's SCID is adopted";
    EXPECT_EQ(quic_datagram_count(*s), 1u) << "the PING is acknowledged";
    EXPECT_EQ(s->spaces[kInitialSpace].received.count, 1u);
    // The same packet again is a duplicate: no second acknowledgement.
    ASSERT_EQ(quic_receive_datagram(*s, testing::slice(d), 20, kAddress, true), EngineError::Ok);
    // The first acknowledgement was not cleared from the queue, so a count still at 1 means that
    // the duplicate added nothing.
    EXPECT_EQ(quic_datagram_count(*s), 1u);
  }
}

TEST(DatagramReceive, CoalescedPacketsSurviveAnUndecryptableNeighbour) {
  BareConnection s(false, kDcid);
  PacketKeys hs_client;
  // The same fill byte gives the same secret, so packets sealed with hs_client open with the
  // server's Handshake read keys.
  testing::install_app_keys(hs_client, 0x33);
  testing::install_app_keys(s->spaces[kHandshakeSpace].read_keys, 0x33);
  testing::install_app_keys(s->spaces[kHandshakeSpace].write_keys, 0x34);
  s->address_validated = true;
  PacketKeys wrong;
  testing::install_app_keys(wrong, 0x99);
  // The wrong keys spoil decryption but not the Length field, which is sent in the clear. The
  // receiver can therefore step over this packet to the one behind it.
  Bytes bad_initial = testing::seal_long_packet(wrong, 0xc0, testing::slice(kDcid), testing::slice(kScid), 0,
                                                Bytes(20, 0x01), 0);
  Bytes handshake = testing::seal_long_packet(hs_client, 0xe0, testing::slice(kDcid), testing::slice(kScid), 0,
                                              Bytes(20, 0x01), 0);
  Bytes d = testing::concat(bad_initial, handshake);
  // Reaching 1200 bytes also keeps the datagram from being ignored for its size, so the Initial
  // fails on its keys alone.
  d.resize(1200, 0);  // trailing padding after the packets
  ASSERT_EQ(quic_receive_datagram(*s, testing::slice(d), 10, kAddress, true), EngineError::Ok);
  EXPECT_FALSE(s->endpoint_ready) << "the Initial failed";
  EXPECT_EQ(s->spaces[kHandshakeSpace].received.count, 1u) << "the Handshake packet was processed";
  EXPECT_TRUE(s->address_validated);
}

// Version 0 marks the packet as Version Negotiation. The list is appended as given, so a case can
// pass one of a broken length.
Bytes version_negotiation(const Bytes& dcid, const Bytes& scid, const Bytes& versions) {
  Bytes d = {0xc0, 0, 0, 0, 0, uint8_t(dcid.size())};
  d.insert(d.end(), dcid.begin(), dcid.end());
  d.push_back(uint8_t(scid.size()));
  d.insert(d.end(), scid.begin(), scid.end());
  d.insert(d.end(), versions.begin(), versions.end());
  return d;
}

TEST(DatagramReceive, VersionNegotiationAtAClient) {
  struct Case {
    const char* name;
    Bytes versions;
    bool processed_before;
    EngineError expected;
    bool closed;
  };
  // The client speaks version 1. A list that contains it gives no reason to give up, and one
  // arriving after a processed packet comes too late to count. Three bytes cannot hold a whole
  // 4-byte version.
  const Case cases[] = {
      {"no common version closes", hex("00000002ff00001d"), false, EngineError::ProtocolViolation, true},
      {"a list with version 1 is ignored", hex("0000000200000001"), false, EngineError::Ok, false},
      {"ignored after a processed packet", hex("00000002"), true, EngineError::Ok, false},
      {"a list not a multiple of 4 is dropped", hex("000002"), false, EngineError::Ok, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    BareConnection c(true, kDcid);
    c->packet_processed = tc.processed_before;
    // Addressed to the client's SCID from the ID the client sent to.
    const Bytes d = version_negotiation(kDcid, kDcid, tc.versions);
    EXPECT_EQ(quic_receive_datagram(*c, testing::slice(d), 1, ByteSlice(), false), tc.expected);
    EXPECT_EQ(c->closed, tc.closed);
  }
}

TEST(DatagramReceive, ServerAnswersAnUnknownVersion) {
  BareConnection s(false, kDcid);
  // Version 0a0a0a0a, a 2-byte destination ID d1d2 and a 1-byte source ID e1.
  Bytes d = {0xc0, 0x0a, 0x0a, 0x0a, 0x0a, 0x02, 0xd1, 0xd2, 0x01, 0xe1};
  d.resize(1200, 0);
  ASSERT_EQ(quic_receive_datagram(*s, testing::slice(d), 1, kAddress, true), EngineError::Ok);
  ASSERT_EQ(quic_datagram_count(*s), 1u);
  OutboundDatagram vn = quic_datagram_at(*s, 0);
  // The reply swaps the IDs, so e1 becomes the destination and d1d2 the source. It has version 0
  // and lists version 1 as the one supported.
  EXPECT_EQ(testing::bytes(vn.data), hex("c0 00000000 01e1 02d1d2 00000001"));
  EXPECT_TRUE(vn.destination.present);
}

TEST(DatagramReceive, StatelessResetNeedsMoreThan20Bytes) {
  for (size_t size : {size_t(20), size_t(21)}) {
    BareConnection c(true, kDcid);
    for (int i = 0; i < 16; ++i) c->peer_params.stateless_reset_token[i] = uint8_t(0x70 + i);
    c->peer_params.stateless_reset_token_present = 1;
    Bytes d(size, 0x41);
    d[0] = 0x45;  // short header addressed to nobody
    // A stateless reset is recognised by its last 16 bytes, which here equal the peer's token.
    // Both sizes carry the full token, so length alone decides: 20 bytes are ignored, 21 close the
    // connection.
    for (int i = 0; i < 16; ++i) d[size - 16 + i] = uint8_t(0x70 + i);
    ASSERT_EQ(quic_receive_datagram(*c, testing::slice(d), 1, ByteSlice(), false), EngineError::Ok);
    EXPECT_EQ(c->closed, size == 21) << size;
    // A reset is not answered, whether it was accepted or not.
    EXPECT_EQ(quic_datagram_count(*c), 0u);
  }
}

TEST(DatagramReceive, ClosedConnectionsRefuseDatagrams) {
  BareConnection c(true, kDcid);
  c->closed = true;
  EXPECT_EQ(quic_receive_datagram(*c, ByteSlice("x"), 1, ByteSlice(), false), EngineError::ProtocolViolation);
}

TEST(DatagramReceive, ParseLongHeader) {
  struct Case {
    Bytes bytes;
    EngineError expected;
  };
  // In order: the input ends before the ID lengths; the fixed bit 0x40 is clear; the ID length
  // 0x15 is 21, above the limit of 20; version 2 is not known; the Length runs past the end. The
  // last input has empty IDs and token and a Length of 1 covering the byte 01, so the aa left over
  // belongs to whatever follows and is no error.
  const Case cases[] = {
      {hex("c000000001"), EngineError::Truncated},
      {hex("8000000001000000"), EngineError::Malformed},
      {hex("c0000000011500"), EngineError::Malformed},
      {hex("c000000002000000"), EngineError::UnknownVersion},
      {hex("c00000000100000005"), EngineError::Truncated},  // Length 5 past the end
      {hex("c0000000010000000101aa"), EngineError::Ok},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(parse_long_header(testing::slice(tc.bytes)).error, tc.expected)
        << testing::to_hex(tc.bytes.data(), tc.bytes.size());
}

}  // namespace
}  // namespace vask::quic
