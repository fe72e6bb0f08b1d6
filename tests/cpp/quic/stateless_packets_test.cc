/*
 * Checks the packets a server can answer with before it keeps a connection, Retry and Version
 * Negotiation, and the parser that reads the header of an incoming datagram. The writers append to
 * a ByteBuffer, and their output is compared byte by byte with the layout of the standard. The
 * Retry tag is computed over the packet body together with the client's original destination
 * connection ID, which the packet itself does not contain. The parser is run over a table of
 * accepted and refused datagrams.
 */
#include "quic/stateless_packets.h"

#include <gtest/gtest.h>

#include "quic_test_util.h"
#include "test_data.h"

namespace vask::quic {
namespace {

using testing::Bytes;
using testing::hex;

// The client's original destination connection ID in the examples of RFC 9001, needed to reproduce
// the tag of its Retry packet.
const Bytes kOdcid = hex("8394c8f03e515708");

TEST(Retry, IntegrityTagOfTheRfcExample) {
  // The RFC's Retry has first byte 0xff; the tag covers whatever the packet
  // holds, so it is checked on those bytes as they stand.
  Bytes rfc;
  ASSERT_TRUE(test::read_data_hex("rfc9001/retry.hex", &rfc));
  ASSERT_EQ(rfc.size(), 36u);
  // 20 bytes of body, then the 16-byte tag.
  Bytes body(rfc.begin(), rfc.end() - 16), tag(rfc.end() - 16, rfc.end());
  uint8_t out[16];
  ASSERT_EQ(retry_integrity_tag(testing::slice(kOdcid), testing::slice(body), out), EngineError::Ok);
  EXPECT_EQ(Bytes(out, out + 16), tag);
}

TEST(Retry, WriterLayoutAndItsTagVerifies) {
  Bytes dcid = hex(""), scid = hex("f067a5502a4262b5"), token = hex("746f6b656e");
  ByteBuffer out;
  // With a byte already in the buffer, the tag must cover only the Retry and not everything the
  // buffer holds, or the comparison below fails.
  ASSERT_EQ(out.append("x", 1), EngineError::Ok);  // the writer appends
  ASSERT_EQ(write_retry(out, testing::slice(dcid), testing::slice(scid), testing::slice(token), testing::slice(kOdcid)),
            EngineError::Ok);
  Bytes packet = testing::bytes(out.slice().from(1));
  // First byte, version 1, an empty destination ID, an 8-byte source ID and the token. The token
  // has no length field: it runs up to the tag, which is the last 16 bytes.
  Bytes body = hex("f0 00000001 00 08 f067a5502a4262b5 746f6b656e");
  ASSERT_EQ(packet.size(), body.size() + 16);
  EXPECT_EQ(Bytes(packet.begin(), packet.end() - 16), body);
  uint8_t tag[16];
  ASSERT_EQ(retry_integrity_tag(testing::slice(kOdcid), testing::slice(body), tag), EngineError::Ok);
  EXPECT_EQ(Bytes(packet.end() - 16, packet.end()), Bytes(tag, tag + 16));
  // The first byte differs from the RFC example, so the tag must too.
  Bytes rfc;
  ASSERT_TRUE(test::read_data_hex("rfc9001/retry.hex", &rfc));
  ASSERT_EQ(rfc.size(), 36u);
  EXPECT_NE(Bytes(packet.end() - 16, packet.end()), Bytes(rfc.end() - 16, rfc.end()));
  // A different original DCID gives a tag that does not verify.
  Bytes other = hex("8394c8f03e515709");
  ASSERT_EQ(retry_integrity_tag(testing::slice(other), testing::slice(body), tag), EngineError::Ok);
  EXPECT_NE(Bytes(packet.end() - 16, packet.end()), Bytes(tag, tag + 16));
}

TEST(VersionNegotiation, Layout) {
  ByteBuffer out;
  ASSERT_EQ(write_version_negotiation(out, ByteSlice(), ByteSlice()), EngineError::Ok);
  // Version 0 marks the packet as Version Negotiation. Both ID lengths are written even when they
  // are 0, and the supported version, 1, ends the packet.
  EXPECT_EQ(testing::bytes(out.slice()), hex("c0 00000000 00 00 00000001"));
  ByteBuffer out2;
  Bytes d = hex("0102"), s = hex("aabbcc");
  ASSERT_EQ(write_version_negotiation(out2, testing::slice(d), testing::slice(s)), EngineError::Ok);
  EXPECT_EQ(testing::bytes(out2.slice()), hex("c0 00000000 02 0102 03 aabbcc 00000001"));
}

TEST(VersionNegotiation, TheReplyAddressesTheSender) {
  ByteBuffer out;
  // The IDs are passed as they were received, and the reply swaps them: the sender's source ID,
  // aabbcc, becomes the destination, so that the client recognises the packet as its own.
  Bytes received_dcid = hex("0102"), received_scid = hex("aabbcc");
  ASSERT_EQ(write_version_negotiation_reply(out, testing::slice(received_dcid), testing::slice(received_scid)),
            EngineError::Ok);
  EXPECT_EQ(testing::bytes(out.slice()), hex("c0 00000000 03 aabbcc 02 0102 00000001"));
}

TEST(DatagramHeader, ParsesAndRefuses) {
  // Refused rows stop after the flag and leave the strings null. A short header yields empty IDs
  // because it carries no length for them. The token is read only from a version 1 Initial, so the
  // 05 that follows the IDs in the row with another version is not taken for a token length. The
  // rows with an ID length of 21 supply enough bytes, so they fail on the limit of 20 and not on
  // truncation.
  struct Case {
    const char* name;
    Bytes datagram;
    bool valid;
    const char* dcid = nullptr;
    const char* scid = nullptr;
    uint32_t version = 0;
    bool long_header = false, initial = false;
    const char* token = nullptr;
  } cases[] = {
      {"empty", {}, false},
      {"6 bytes of long header", hex("c000000001 00"), false},
      {"fixed bit clear", hex("80 00000001 00 00 00"), false},
      {"first byte below 0x40", hex("3f 0102"), false},
      {"short header", hex("40 0102030405"), true, "", "", 0, false, false, ""},
      {"short header 0x7f", hex("7f"), true, "", "", 0, false, false, ""},
      {"v1 Initial with token", hex("c3 00000001 02 0a0b 01 0c 03 aabbcc 4400 00"), true, "0a0b", "0c", 1, true, true,
       "aabbcc"},
      {"v1 Initial without token", hex("c0 00000001 00 00 00"), true, "", "", 1, true, true, ""},
      {"v1 Initial token past the end", hex("c0 00000001 00 00 05 aabb"), false},
      {"v1 Initial token length cut", hex("c0 00000001 00 00 40"), false},
      {"v1 Initial with no token length", hex("c0 00000001 00 00"), false},
      {"v1 Handshake ignores what follows", hex("e0 00000001 01 0a 01 0b ff"), true, "0a", "0b", 1, true, false, ""},
      {"Version Negotiation", hex("c0 00000000 01 0a 01 0b 00000001"), true, "0a", "0b", 0, true, false, ""},
      {"other version Initial has no token", hex("c0 ff00001d 00 00 05"), true, "", "", 0xff00001d, true, false, ""},
      {"DCID length 21", testing::concat(hex("c0 00000001 15"), Bytes(22, 0)), false},
      {"DCID of 20", testing::concat(hex("c0 00000001 14"), testing::concat(Bytes(20, 1), hex("00 00"))), true,
       "0101010101010101010101010101010101010101", "", 1, true, true, ""},
      {"no room for SCID length", hex("c0 00000001 02 0a0b"), false},
      {"SCID past the end", hex("c0 00000001 00 03 0a0b"), false},
      {"SCID length 21", testing::concat(hex("e0 00000001 00 15"), Bytes(21, 0)), false},
  };
  for (const Case& c : cases) {
    DatagramHeaderInfo h;
    EngineError e = parse_datagram_header(testing::slice(c.datagram), &h);
    ASSERT_EQ(ok(e), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(e, EngineError::Malformed) << c.name;
      // The expected strings are null in these rows and must not reach hex.
      continue;
    }
    EXPECT_EQ(testing::bytes(h.dcid), hex(c.dcid)) << c.name;
    EXPECT_EQ(testing::bytes(h.scid), hex(c.scid)) << c.name;
    EXPECT_EQ(h.version, c.version) << c.name;
    EXPECT_EQ(h.long_header, c.long_header) << c.name;
    EXPECT_EQ(h.v1_initial, c.initial) << c.name;
    EXPECT_EQ(testing::bytes(h.token), hex(c.token)) << c.name;
  }
}

}  // namespace
}  // namespace vask::quic
