/*
 * Checks packet protection at three levels: key derivation and ciphers against the bytes of RFC
 * 9001 Appendix A, the sealing and opening of single packets at their size and failure limits, and
 * the 1-RTT key update on a connection. Sealing runs in two steps, seal_payload and then
 * protect_header, and opening undoes them in reverse. The packet tests need no connection, since
 * Initial keys follow from a connection ID alone; the KeyUpdate tests hold one in Client and give
 * it fixed traffic secrets through install_one_rtt.
 */
#include "quic/packet_protection.h"

#include <gtest/gtest.h>

#include <cstring>

#include "quic/connection.h"
#include "quic/connection_operations.h"
#include "quic/loss_repair.h"
#include "quic_test_util.h"
#include "test_data.h"

namespace vask::quic {
namespace {

using testing::Bytes;
using testing::hex;

const Bytes kDcid = hex("8394c8f03e515708");

// Copies a raw key array, so a value taken before a rotation can be compared with the one after
// it.
Bytes key_bytes(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

TEST(PacketProtection, InitialKeysOfBothSides) {
  InitialKeys keys;
  ASSERT_EQ(derive_initial_keys(testing::slice(kDcid), &keys), EngineError::Ok);
  EXPECT_TRUE(keys.client.ready);
  EXPECT_TRUE(keys.server.ready);
  EXPECT_EQ(key_bytes(keys.client.key, 16), hex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(key_bytes(keys.client.iv, 12), hex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(key_bytes(keys.client.hp, 16), hex("9f50449e04a0e810283a1e9933adedd2"));
  EXPECT_EQ(key_bytes(keys.server.key, 16), hex("cf3a5331653c364c88f0f379b6067e37"));
  EXPECT_EQ(key_bytes(keys.server.iv, 12), hex("0ac1493ca1905853b0bba03e"));
  EXPECT_EQ(key_bytes(keys.server.hp, 16), hex("c206b8d9b9f0f37644430b490eeaa314"));

  // The header-protection masks of the two sample packets.
  struct Mask {
    const PacketKeys* keys;
    const char* sample;
    const char* mask;
  } masks[] = {{&keys.client, "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36"},
               {&keys.server, "2cd0991cd25b0aac406a5816b6394100", "2ec0d8356a"}};
  // Header protection uses five bytes of the encrypted sample: one masks the first header byte, up
  // to four mask the packet number.
  for (const Mask& m : masks) {
    Bytes sample = hex(m.sample);
    uint8_t out[16];
    ASSERT_EQ(m.keys->hp_cipher.encrypt_block(sample.data(), out), EngineError::Ok);
    EXPECT_EQ(Bytes(out, out + 5), hex(m.mask));
  }
}

// One RFC 9001 Appendix A Initial packet, in both directions of protection.
// Its payload, header and protected packet are files rfc9001/<name>-*.hex.
struct InitialSample {
  const char* name;
  bool from_client;
  size_t payload_size;  // padded with PADDING frames to this size
  // Where the packet number starts. In the client packet it follows 1 type, 4 version, 1 + 8 DCID,
  // 1 SCID length, 1 token length and 2 length bytes, which makes 18.
  size_t pn_offset;
  uint64_t packet_number;
};
const InitialSample kSamples[] = {
    {"client-initial", true, 1162, 18, 2},
    {"server-initial", false, 0, 18, 1},
};

const char kClientInitial[] = "rfc9001/client-initial-protected.hex";

TEST(PacketProtection, InitialPacketsMatchTheRfcBytes) {
  InitialKeys keys;
  ASSERT_EQ(derive_initial_keys(testing::slice(kDcid), &keys), EngineError::Ok);
  for (const InitialSample& s : kSamples) {
    const std::string file = std::string("rfc9001/") + s.name;
    Bytes payload, header, expected;
    ASSERT_TRUE(test::read_data_hex(file + "-payload.hex", &payload));
    if (payload.size() < s.payload_size) payload.resize(s.payload_size, 0);
    ASSERT_TRUE(test::read_data_hex(file + "-header.hex", &header));
    ASSERT_TRUE(test::read_data_hex(file + "-protected.hex", &expected));
    ASSERT_EQ(expected.size(), header.size() + payload.size() + 16) << s.name;
    const PacketKeys& sender = s.from_client ? keys.client : keys.server;

    Bytes packet = header;
    packet.resize(header.size() + payload.size() + 16);
    // The payload is sealed first: the header is authenticated in its unmasked form, and the
    // header mask is computed from a sample of the ciphertext this writes.
    ASSERT_EQ(seal_payload(sender, s.packet_number, testing::slice(header), testing::slice(payload),
                           packet.data() + header.size()),
              EngineError::Ok);
    ASSERT_EQ(protect_header(sender, packet.data(), packet.size(), s.pn_offset, true), EngineError::Ok);
    EXPECT_EQ(packet, expected) << s.name;

    // The receiver has seen nothing in this space yet.
    UnprotectedPacket u =
        unprotect_packet_raw(false, 0, testing::slice(expected), s.pn_offset, true, sender, 0, false);
    ASSERT_EQ(u.error, EngineError::Ok) << s.name;
    EXPECT_EQ(u.packet_number, s.packet_number);
    EXPECT_EQ(u.header_length, header.size());
    // The returned packet carries the header with its mask removed, so it equals the plain header
    // rather than the bytes received.
    EXPECT_EQ(testing::bytes(u.packet.slice().sub(0, header.size())), header) << s.name;
    EXPECT_EQ(testing::bytes(u.plaintext), payload) << s.name;
    EXPECT_EQ(u.key_phase, 0);
  }
}

// Builds a short-header packet: 0x40 | key phase | pn length - 1, a DCID,
// the packet number and a sealed payload.
Bytes short_packet(const PacketKeys& k, uint64_t pn, size_t pn_len, size_t payload_len, uint8_t key_phase,
                   size_t* pn_offset) {
  // Key phase 1 with a two-byte packet number gives 0x40 | 0x04 | 0x01 = 0x45.
  Bytes p = {uint8_t(0x40 | (key_phase << 2) | (pn_len - 1)), 1, 2, 3, 4};
  *pn_offset = p.size();
  for (size_t i = 0; i < pn_len; ++i) p.push_back(uint8_t(pn >> (8 * (pn_len - 1 - i))));
  size_t hdr = p.size();
  Bytes plain(payload_len, 0x01);
  // The buffer reaches its full size before pointers into it are taken, as a resize may move it.
  p.resize(hdr + payload_len + 16);
  EXPECT_EQ(seal_payload(k, pn, ByteSlice(p.data(), hdr), testing::slice(plain), p.data() + hdr), EngineError::Ok);
  EXPECT_EQ(protect_header(k, p.data(), p.size(), *pn_offset, false), EngineError::Ok);
  return p;
}

TEST(PacketProtection, SampleBoundaryAndShortPayloads) {
  InitialKeys keys;
  ASSERT_EQ(derive_initial_keys(testing::slice(kDcid), &keys), EngineError::Ok);
  const PacketKeys& k = keys.client;
  // pn 4 bytes + 16-byte tag = exactly pn_offset + 20 with no frames.
  size_t off;
  Bytes exact = short_packet(k, 7, 4, 0, 0, &off);
  // The sample starts four bytes past the packet number offset whatever the number's real length,
  // and is 16 bytes long, so off + 20 = 25 bytes is the shortest packet that can be unmasked.
  ASSERT_EQ(exact.size(), off + 20);
  UnprotectedPacket u = unprotect_packet_raw(false, 0, testing::slice(exact), off, false, k, 0, true);
  EXPECT_EQ(u.error, EngineError::Ok);
  EXPECT_EQ(u.packet_number, 7u);
  EXPECT_EQ(u.plaintext.len, 0u);

  // With one byte less the sample would run past the end: the sender gets Truncated, the receiver
  // just drops the packet.
  Bytes shorter(exact.begin(), exact.end() - 1);
  EXPECT_EQ(protect_header(k, shorter.data(), shorter.size(), off, false), EngineError::Truncated);
  EXPECT_EQ(unprotect_packet_raw(false, 0, testing::slice(shorter), off, false, k, 0, true).error,
            EngineError::Dropped);

  // A 1-byte packet number leaves 3 bytes of frames before the tag can even
  // be sampled; payloads below the tag size are dropped whatever they hold.
  for (size_t payload_len = 0; payload_len < 16; ++payload_len) {
    Bytes p = {0x40, 1, 2, 3, 4, 0x00};
    p.resize(p.size() + payload_len + 20, 0x33);
    p.resize(6 + payload_len);
    p.resize(6 + 20, 0x44);  // room for the sample
    UnprotectedPacket r = unprotect_packet_raw(false, 0, testing::slice(p), 5, false, k, 0, false);
    EXPECT_EQ(r.error, EngineError::Dropped) << payload_len;
  }
}

TEST(PacketProtection, KeyPhaseCheckAppliesToShortHeadersOnly) {
  InitialKeys keys;
  ASSERT_EQ(derive_initial_keys(testing::slice(kDcid), &keys), EngineError::Ok);
  size_t off;
  Bytes p = short_packet(keys.client, 3, 2, 30, 1, &off);
  // The keys are right; only the expected phase, 0 against the packet's 1, makes this fail. The
  // same bytes open below once phase 1 is expected.
  EXPECT_EQ(unprotect_packet_raw(false, 0, testing::slice(p), off, false, keys.client, 0, true).error,
            EngineError::Dropped);
  UnprotectedPacket ok1 = unprotect_packet_raw(false, 0, testing::slice(p), off, false, keys.client, 1, true);
  EXPECT_EQ(ok1.error, EngineError::Ok);
  EXPECT_EQ(ok1.key_phase, 1);

  // The client Initial of the RFC has bit 2 of its first byte set after
  // unmasking (0xc3): long headers never carry a key phase.
  Bytes initial;
  ASSERT_TRUE(test::read_data_hex(kClientInitial, &initial));
  UnprotectedPacket l = unprotect_packet_raw(false, 0, testing::slice(initial), 18, true, keys.client, 1, true);
  EXPECT_EQ(l.error, EngineError::Ok);
  EXPECT_EQ(l.key_phase, 0);
}

TEST(PacketProtection, FailedOpenLeavesNoPlaintext) {
  InitialKeys keys;
  ASSERT_EQ(derive_initial_keys(testing::slice(kDcid), &keys), EngineError::Ok);
  Bytes good;
  ASSERT_TRUE(test::read_data_hex(kClientInitial, &good));
  // Byte 22 begins both the ciphertext and the sample, so flipping it also spoils the header mask;
  // 600 lies past the sample and breaks authentication only; 20 is inside the packet number, which
  // enters the nonce and the authenticated header.
  struct Case {
    const char* name;
    size_t index;  // byte flipped
  } cases[] = {{"first ciphertext byte", 22}, {"middle", 600}, {"tag", 0}, {"packet number", 20}};
  for (const Case& c : cases) {
    Bytes bad = good;
    // Index 0 stands for the last byte of the packet, which is part of the tag.
    size_t i = c.index ? c.index : bad.size() - 1;
    bad[i] ^= 0x01;
    Bytes before = bad;
    UnprotectedPacket u = unprotect_packet_raw(false, 0, testing::slice(bad), 18, true, keys.client, 0, false);
    EXPECT_EQ(u.error, EngineError::Dropped) << c.name;
    EXPECT_EQ(u.payload.size(), 0u) << c.name;
    EXPECT_EQ(u.payload.data(), nullptr) << c.name;
    EXPECT_EQ(u.packet.size(), 0u) << c.name;
    EXPECT_EQ(u.plaintext.len, 0u) << c.name;
    EXPECT_EQ(bad, before) << "the caller's bytes are never modified: " << c.name;
    // Opened into a reused buffer, the same: nothing of the plaintext stays.
    ByteBuffer scratch;
    // The filler is longer than the 1200-byte packet and not zero, so zeros found later were
    // written by the call.
    ASSERT_EQ(scratch.append(testing::slice(Bytes(2000, 0x77))), EngineError::Ok);
    OpenedPacket o = open_packet_into(false, 0, testing::slice(bad), 18, true, keys.client, 0, false, scratch);
    EXPECT_EQ(o.error, EngineError::Dropped) << c.name;
    EXPECT_EQ(o.plaintext.len, 0u) << c.name;
    // The header is not secret and may stay; from header_length on, every byte has to be zero.
    for (size_t k = o.header_length; k < scratch.size(); ++k)
      ASSERT_EQ(scratch.data()[k], 0) << c.name << " byte " << k;
    EXPECT_EQ(bad, before) << c.name;
  }

  // At the payload level the output buffer is wiped as well.
  Bytes header = hex("c300000001088394c8f03e5157080000449e00000002");
  Bytes plain(64, 0x5a), sealed(80);
  ASSERT_EQ(seal_payload(keys.client, 2, testing::slice(header), testing::slice(plain), sealed.data()),
            EngineError::Ok);
  sealed[79] ^= 0x80;
  Bytes out(64, 0xcc);
  ByteSlice pt;
  EXPECT_EQ(decrypt_payload(keys.client, 2, testing::slice(header), testing::slice(sealed), out.data(), &pt),
            EngineError::DecryptFailed);
  EXPECT_EQ(out, Bytes(64, 0));
  EXPECT_EQ(pt.len, 0u);
  // Fifteen bytes cannot hold the 16-byte tag, and subtracting it would wrap an unsigned length;
  // the answer is the same error as for a bad tag.
  EXPECT_EQ(decrypt_payload(keys.client, 2, testing::slice(header), ByteSlice(sealed.data(), 15), out.data(), &pt),
            EngineError::DecryptFailed);
}

// Owns one client connection for the length of a test. The destructor first tears down the state
// and then frees the storage, since deinit still works on the object. A Client must not be copied,
// as both copies would free the same connection.
struct Client {
  QuicConnection* c = create_quic_connection();
  Client() { EXPECT_EQ(quic_connection_init(c, true, testing::slice(kDcid)), EngineError::Ok); }
  ~Client() {
    quic_connection_deinit(c);
    destroy_quic_connection_storage(c);
  }
};

// Gives the application space both traffic secrets and the keys derived from them. The secrets
// have to be stored too, because a key update derives the next generation from the secret and not
// from the old key. The two fill bytes should differ, so that mixing up the directions shows.
void install_one_rtt(QuicConnection& c, uint8_t send_fill, uint8_t recv_fill) {
  PacketSpace& s = c.spaces[kApplicationSpace];
  std::memset(s.send_secret.bytes, send_fill, 32);
  s.send_secret.present = true;
  std::memset(s.receive_secret.bytes, recv_fill, 32);
  s.receive_secret.present = true;
  ASSERT_EQ(derive_packet_keys(s.send_secret.bytes, &s.write_keys), EngineError::Ok);
  s.write_keys.ready = true;
  ASSERT_EQ(derive_packet_keys(s.receive_secret.bytes, &s.read_keys), EngineError::Ok);
  s.read_keys.ready = true;
}

TEST(KeyUpdate, SendSideAdvancesOneGenerationPerCall) {
  Client client;
  QuicConnection& c = *client.c;
  EXPECT_EQ(rotate_send_keys(c), EngineError::LocalProtocol);  // no 1-RTT keys yet
  install_one_rtt(c, 0x11, 0x22);
  PacketSpace& s = c.spaces[kApplicationSpace];
  Bytes hp0 = key_bytes(s.write_keys.hp, 16), key0 = key_bytes(s.write_keys.key, 16);
  Bytes read_key0 = key_bytes(s.read_keys.key, 16);

  uint8_t gen1[32], gen2[32];
  // Generations form a chain: gen2 comes from gen1, which comes from the installed secret. Two
  // rotations must land on gen2.
  next_traffic_secret(s.send_secret.bytes, gen1);
  next_traffic_secret(gen1, gen2);
  ASSERT_EQ(rotate_send_keys(c), EngineError::Ok);
  EXPECT_EQ(s.send_key_phase, 1);
  EXPECT_NE(key_bytes(s.write_keys.key, 16), key0);
  ASSERT_EQ(rotate_send_keys(c), EngineError::Ok);
  // The phase is a single bit, so it goes 0, 1, 0 while the secret keeps moving on.
  EXPECT_EQ(s.send_key_phase, 0);
  EXPECT_EQ(key_bytes(s.send_secret.bytes, 32), key_bytes(gen2, 32));
  // A key update renews the key and IV but keeps the header protection key, since the receiver
  // must unmask the key phase bit before it knows which generation to use.
  EXPECT_EQ(key_bytes(s.write_keys.hp, 16), hp0);
  PacketKeys expected;
  ASSERT_EQ(derive_key_iv(gen2, s.write_keys.hp, &expected), EngineError::Ok);
  EXPECT_EQ(key_bytes(s.write_keys.key, 16), key_bytes(expected.key, 16));
  EXPECT_EQ(key_bytes(s.write_keys.iv, 12), key_bytes(expected.iv, 12));
  EXPECT_TRUE(s.write_keys.ready);
  // The receive side is untouched.
  EXPECT_EQ(key_bytes(s.read_keys.key, 16), read_key0);
  EXPECT_EQ(s.receive_key_phase, 0);

  // The rotated keys still protect packets (their contexts were rebuilt).
  size_t off;
  Bytes p = short_packet(s.write_keys, 9, 2, 24, 0, &off);
  EXPECT_EQ(unprotect_packet_raw(false, 0, testing::slice(p), off, false, s.write_keys, 0, true).error,
            EngineError::Ok);
}

TEST(KeyUpdate, ReceiveSideKeepsThePreviousKeys) {
  Client client;
  QuicConnection& c = *client.c;
  install_one_rtt(c, 0x11, 0x22);
  PacketSpace& s = c.spaces[kApplicationSpace];
  Bytes old_key = key_bytes(s.read_keys.key, 16), hp = key_bytes(s.read_keys.hp, 16);

  uint8_t next[32];
  PacketKeys keys;
  // Only computes the candidate: the connection keeps its current read keys until
  // commit_read_key_update, so a packet that fails to open changes nothing.
  ASSERT_EQ(next_read_keys(c, next, &keys), EngineError::Ok);
  // A peer that updated seals with the next generation and phase 1.
  size_t off;
  Bytes p = short_packet(keys, 5, 2, 24, 1, &off);
  // The phase check is off here, so it is the old key that fails and not the phase bit.
  EXPECT_EQ(unprotect_packet(c, testing::slice(p), off, kApplicationSpace, false, s.read_keys, 1, false).error,
            EngineError::Dropped);
  ASSERT_EQ(unprotect_packet(c, testing::slice(p), off, kApplicationSpace, false, keys, 1, true).error,
            EngineError::Ok);
  // The keys are moved in, which leaves the local object not ready; the replaced read keys stay as
  // the previous ones for packets of the old phase that arrive late.
  ASSERT_EQ(commit_read_key_update(c, next, std::move(keys)), EngineError::Ok);
  EXPECT_FALSE(keys.ready);
  EXPECT_EQ(s.receive_key_phase, 1);
  EXPECT_TRUE(s.previous_read_keys_present);
  EXPECT_EQ(s.previous_read_key_phase, 0);
  EXPECT_EQ(key_bytes(s.previous_read_keys.key, 16), old_key);
  EXPECT_EQ(key_bytes(s.read_keys.hp, 16), hp);
  EXPECT_EQ(key_bytes(s.receive_secret.bytes, 32), key_bytes(next, 32));
  EXPECT_EQ(unprotect_packet(c, testing::slice(p), off, kApplicationSpace, false, s.read_keys, 1, true).error,
            EngineError::Ok);
}

// RFC 9001 6.2: a peer's update is answered by updating the send keys too;
// the peer's answer to our own update changes only the receive side.
TEST(KeyUpdate, SendKeysFollowOnlyAPeerInitiatedUpdate) {
  for (bool we_started : {false, true}) {
    SCOPED_TRACE(we_started ? "answer to our update" : "peer-initiated update");
    Client client;
    QuicConnection& c = *client.c;
    install_one_rtt(c, 0x11, 0x22);
    PacketSpace& s = c.spaces[kApplicationSpace];
    uint8_t send_gen1[32];
    next_traffic_secret(s.send_secret.bytes, send_gen1);
    // Here our send side is already at phase 1, so the commit must leave it there; in the other
    // case the commit itself moves it from 0 to 1. Rotating in both cases would take ours back to
    // phase 0 and on to a second generation.
    if (we_started) {
      ASSERT_EQ(rotate_send_keys(c), EngineError::Ok);
    }
    uint8_t next[32];
    PacketKeys keys;
    ASSERT_EQ(next_read_keys(c, next, &keys), EngineError::Ok);
    ASSERT_EQ(commit_read_key_update(c, next, std::move(keys)), EngineError::Ok);
    EXPECT_EQ(s.receive_key_phase, 1);
    EXPECT_EQ(s.send_key_phase, 1) << "both directions in the same phase";
    EXPECT_EQ(key_bytes(s.send_secret.bytes, 32), key_bytes(send_gen1, 32)) << "one send generation, not two";
  }
}

TEST(KeyUpdate, LocalRequestWaitsForConfirmationThenForAnAcknowledgedPacketOfThePhase) {
  Client client;
  QuicConnection& c = *client.c;
  EXPECT_STREQ(local_key_update_refusal(c), kKeyUpdateNotReadyText);
  install_one_rtt(c, 0x11, 0x22);
  PacketSpace& s = c.spaces[kApplicationSpace];
  s.next_packet_number = 5;
  EXPECT_STREQ(local_key_update_refusal(c), kKeyUpdateUnconfirmedText);
  c.handshake_confirmed = true;
  EXPECT_EQ(local_key_update_refusal(c), nullptr) << "the first update needs only confirmation";
  ASSERT_EQ(quic_request_key_update(c), EngineError::Ok);
  EXPECT_EQ(s.key_phase_first_packet, 5u);
  s.next_packet_number = 8;
  EXPECT_EQ(quic_request_key_update(c), EngineError::LocalProtocol) << "a second update before the first is seen";
  EXPECT_STREQ(local_key_update_refusal(c), kKeyUpdateTooSoonText);
  EXPECT_EQ(s.send_key_phase, 1);
  s.recovery.largest_acknowledged = {4, true};
  // Packet 4 is below the phase's first packet 5, so this call must not start the wait; it starts
  // at 2000, when 5 is acknowledged.
  note_key_phase_acknowledged(c, 1000);
  EXPECT_STREQ(local_key_update_refusal(c), kKeyUpdateTooSoonText) << "only a packet of the old phase acknowledged";
  s.recovery.largest_acknowledged = {5, true};
  note_key_phase_acknowledged(c, 2000);
  // The peer may make its next keys only a while after it saw ours.
  const uint64_t wait = 3 * recovery::probe_period(c.rtt, space_max_ack_delay_us(c, kApplicationSpace));
  // One microsecond short of three probe periods is refused, and the exact end is allowed.
  c.last_time = 2000 + wait - 1;
  EXPECT_STREQ(local_key_update_refusal(c), kKeyUpdateTooSoonText) << "acknowledged too recently";
  c.last_time = 2000 + wait;
  ASSERT_EQ(quic_request_key_update(c), EngineError::Ok);
  EXPECT_EQ(s.send_key_phase, 0);
  EXPECT_EQ(s.key_phase_first_packet, 8u);
}

}  // namespace
}  // namespace vask::quic
