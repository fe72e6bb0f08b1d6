// The server flight: exact message layouts, parsed back with the client's
// readers, and the secrets both roles derive from it.
#include "tls/server_flight.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/x25519.h"
#include "tls/certificate_verify.h"
#include "tls/rfc8448_messages.h"
#include "tls/server_flight_reader.h"
#include "tls/tls_reader.h"
#include "tls/tls_test_support.h"

namespace vask::tls {
namespace {

using namespace testing;

std::string rep(const char* b, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += b;
  return s;
}

// A server config, the client's key share and both key pairs, all from fixed seeds so that the
// flight is reproducible. config holds views of leaf, intermediate, chain and transport_params,
// which are members of the same object, so a fixture must stay in place and must not be copied.
struct FlightFixture {
  ServerHandshakeConfig config;
  ServerFlightInput input;
  crypto::X25519KeyPair client;
  crypto::X25519KeyPair server;
  Bytes leaf;
  Bytes intermediate = unhex("3003020101");
  ByteSlice chain[2];
  Bytes transport_params = unhex("0102");

  FlightFixture() {
    uint8_t seed[32];
    std::memset(seed, 5, 32);
    EXPECT_EQ(crypto::ecdsa_p256_key_pair_from_seed(seed, &config.signing_key), EngineError::Ok);
    // A bare SubjectPublicKeyInfo is enough as a leaf, since the reader only looks for the P-256
    // key. It has 2 + 89 = 91 bytes, the 00005b in the expected Certificate message.
    leaf = unhex("3059301306072a8648ce3d020106082a8648ce3d030107034200" +
                 hex(config.signing_key.public_key, 65));
    chain[0] = slice(leaf);
    chain[1] = slice(intermediate);
    config.leaf_certificate = chain[0];
    config.chain = {chain, 2};
    config.alpn = {ByteSlice("h3"), true};
    config.local_transport_params = slice(transport_params);
    std::memset(config.random, 0x77, 32);
    std::memset(config.ephemeral_seed, 0x66, 32);
    // Derives the pair from the same seed the config carries, so a test knows which public key the
    // ServerHello must contain.
    EXPECT_EQ(crypto::x25519_key_pair(config.ephemeral_seed, &server), EngineError::Ok);
    uint8_t client_seed[32];
    std::memset(client_seed, 0x55, 32);
    EXPECT_EQ(crypto::x25519_key_pair(client_seed, &client), EngineError::Ok);
    // The server's input gets the public half only. The private key stays in the fixture for the
    // test to play the client.
    std::memcpy(input.client_key_share, client.public_key, 32);
  }
};

// The flight cut into its messages.
struct Flight {
  // Five is the longest flight: ServerHello, EncryptedExtensions, Certificate, CertificateVerify
  // and Finished. The messages are views of the buffer, which must outlive this object.
  HandshakeMessage m[5];
  size_t count = 0;

  explicit Flight(const ByteBuffer& w) {
    ByteSlice rest = w.slice();
    // The count is tested first, so the slot address is never formed past the array. Bytes still
    // left after the loop mean a sixth or an incomplete message, and the check below fails.
    while (count < 5 && tls_next_message(rest, &m[count])) {
      rest = rest.from(m[count].whole.len);
      ++count;
    }
    EXPECT_TRUE(rest.empty());
  }
};

TEST(ServerFlightTest, FullHandshakeFlightLayoutAndSecrets) {
  FlightFixture f;
  crypto::Sha256 transcript;
  const uint8_t hello[] = {1, 0, 0, 0};  // stands for the ClientHello in the transcript
  transcript.update(hello, 4);
  // Copies the hash state while it holds just the ClientHello. The server's transcript is advanced
  // by build_server_flight, and this copy is advanced message by message as a client would do it.
  crypto::Sha256 client_view = transcript;
  ByteBuffer w;
  ServerFlightResult r;
  build_server_flight(&r, w, transcript, f.input, f.config);
  ASSERT_EQ(r.error, EngineError::Ok);

  Flight fl(w);
  ASSERT_EQ(fl.count, 5u);
  EXPECT_EQ(r.server_hello_length, fl.m[0].whole.len);
  const std::string pub = hex(f.server.public_key, 32);
  // The extensions take 6 + 40 = 46 bytes (002e) for the version and the key share. With 40 bytes
  // for the fields before them, the extension length included, the body has 86 (0056).
  EXPECT_EQ(hex(fl.m[0].whole), "02000056" "0303" + rep("77", 32) + "00" "1301" "00" "002e" "002b00020304" +
                                    "00330024001d0020" + pub);
  // Transport parameters take 6 bytes and ALPN 9, so the list is 15 (000f) and the body 17
  // (000011).
  EXPECT_EQ(hex(fl.m[1].whole), "08000011" "000f" "003900020102" "001000050003026833");
  const std::string leaf = hex(slice(f.leaf));
  // Each entry adds 5 bytes of framing: 96 for the leaf and 10 for the intermediate make 106
  // (00006a). The empty context byte and the list length bring the body to 110 (00006e).
  EXPECT_EQ(hex(fl.m[2].whole), "0b00006e" "00" "00006a" "00005b" + leaf + "0000" "000005" "3003020101" "0000");
  // Only the type is compared here. The signature is checked further down by verifying it with the
  // key from the leaf.
  EXPECT_EQ(fl.m[3].type, 15);
  EXPECT_EQ(hex(fl.m[4].whole).substr(0, 8), "14000020");

  // The client's readers take every message.
  ParsedServerHello sh;
  ASSERT_EQ(parse_server_hello(fl.m[0].body, &sh), EngineError::Ok);
  EXPECT_EQ(hex(sh.key_share, 32), pub);
  EXPECT_FALSE(sh.psk_selected);
  ParsedEncryptedExtensions ee;
  ASSERT_EQ(parse_encrypted_extensions(fl.m[1].body, &ee), EngineError::Ok);
  EXPECT_EQ(hex(ee.transport_params), "0102");
  EXPECT_TRUE(ee.has_alpn);
  EXPECT_EQ(ee.alpn.view(), "h3");
  EXPECT_FALSE(ee.early_data);
  ByteSlice got_leaf;
  ASSERT_EQ(parse_certificate_leaf(fl.m[2].body, &got_leaf), EngineError::Ok);
  EXPECT_EQ(hex(got_leaf), leaf);

  // Walk the flight as the client does and arrive at the same secrets.
  client_view.update(fl.m[0].whole);
  uint8_t hash[32], shared[32];
  transcript_hash(client_view, hash);
  ASSERT_EQ(crypto::x25519_shared_secret(f.client.private_key, sh.key_share, shared), EngineError::Ok);
  const HandshakeSecrets s = derive_handshake_secrets_without_psk(shared, hash);
  EXPECT_EQ(hex(s.server_handshake_traffic_secret, 32), hex(r.server_handshake_traffic_secret, 32));
  EXPECT_EQ(hex(s.client_handshake_traffic_secret, 32), hex(r.client_handshake_traffic_secret, 32));
  // The result carries the client's handshake traffic secret in two fields, and both must hold the
  // same value.
  EXPECT_EQ(hex(s.client_handshake_traffic_secret, 32), hex(r.server_handshake_client_secret, 32));
  EXPECT_EQ(hex(s.handshake_secret, 32), hex(r.handshake_secret, 32));
  EXPECT_EQ(hex(s.master_secret, 32), hex(r.master_secret, 32));
  client_view.update(fl.m[1].whole);
  client_view.update(fl.m[2].whole);
  // CertificateVerify signs the transcript up to and including Certificate, so the hash is taken
  // before its own message is added. The Finished below follows the same rule one message later.
  transcript_hash(client_view, hash);
  ParsedCertificateVerify cv = parse_certificate_verify(fl.m[3].body);
  ASSERT_EQ(cv.error, EngineError::Ok);
  LeafPublicKey key = extract_leaf_public_key(got_leaf);
  ASSERT_EQ(key.error, EngineError::Ok);
  EXPECT_EQ(verify_certificate_verify(key.key, hash, cv.signature), EngineError::Ok);
  client_view.update(fl.m[3].whole);
  transcript_hash(client_view, hash);
  EXPECT_EQ(verify_finished(s.server_handshake_traffic_secret, hash, fl.m[4].body), EngineError::Ok);
  client_view.update(fl.m[4].whole);
  transcript_hash(client_view, hash);
  // The application secrets need the server's Finished in the hash, so they are derived only after
  // the last update.
  const ApplicationTrafficSecrets app = derive_application_traffic_secrets(s, hash);
  EXPECT_EQ(hex(app.client, 32), hex(r.client_application_traffic_secret, 32));
  EXPECT_EQ(hex(app.server, 32), hex(r.server_application_traffic_secret, 32));
  uint8_t server_hash[32];
  transcript_hash(transcript, server_hash);
  EXPECT_EQ(hex(server_hash, 32), hex(hash, 32)) << "the server's transcript ends with its Finished";

  // Identical inputs give identical bytes.
  crypto::Sha256 t2;
  // The first build advanced its transcript, so a second build needs a new one with the same
  // starting bytes. Equal output also means that the signature is deterministic and the random
  // comes from the config.
  t2.update(hello, 4);
  ByteBuffer w2;
  ServerFlightResult r2;
  build_server_flight(&r2, w2, t2, f.input, f.config);
  ASSERT_EQ(r2.error, EngineError::Ok);
  EXPECT_EQ(hex(w2), hex(w));
}

TEST(ServerFlightTest, ResumedFlightAndOptionalPieces) {
  struct Case {
    const char* name;
    bool psk;
    bool early;
    bool alpn;
    bool empty_chain;
    // The complete expected EncryptedExtensions message. Each accepted option adds its own
    // extension: 6 bytes for transport parameters, 9 for ALPN and 4 for early data, so the first
    // row has a list of 19 (0013).
    std::string ee;
  } cases[] = {
      {"resumed with early data", true, true, true, false, "08000015" "0013" "003900020102" "001000050003026833" "002a0000"},
      {"resumed without ALPN", true, false, false, false, "08000008" "0006" "003900020102"},
      {"no ALPN, early data", false, true, false, false, "0800000c" "000a" "003900020102" "002a0000"},
      {"raw key instead of a chain", false, false, true, true, "08000011" "000f" "003900020102" "001000050003026833"},
  };
  for (const Case& c : cases) {
    FlightFixture f;
    f.input.psk_accepted = c.psk;
    f.input.early_data_accepted = c.early;
    f.input.selected_identity = 0;
    // The PSK is set in each row, including those that don't accept it. There the client derives
    // without a PSK, so the secrets match only if the server ignored it.
    std::memset(f.input.psk, 0x99, 32);
    if (!c.alpn) f.config.alpn = {};
    if (c.empty_chain) {
      f.config.chain = {};
      f.config.leaf_certificate = ByteSlice(f.config.signing_key.public_key, 65);
    }
    // No ClientHello is hashed in this test. The client's transcript below starts empty as well,
    // so both sides still agree.
    crypto::Sha256 t;
    ByteBuffer w;
    ServerFlightResult r;
    build_server_flight(&r, w, t, f.input, f.config);
    ASSERT_EQ(r.error, EngineError::Ok) << c.name;
    Flight fl(w);
    // A PSK handshake is ServerHello, EncryptedExtensions and Finished only.
    ASSERT_EQ(fl.count, c.psk ? 3u : 5u) << c.name;
    EXPECT_EQ(fl.m[fl.count - 1].type, uint8_t(HandshakeType::Finished)) << c.name;
    const std::string sh = hex(fl.m[0].whole);
    // The last 12 hex digits are the six bytes of a pre_shared_key extension: type 0029, length
    // 0002, selected identity 0000. The size is tested first to keep the substr offset from
    // wrapping.
    EXPECT_EQ(sh.size() >= 12 && sh.substr(sh.size() - 12) == "002900020000", c.psk) << c.name << ": " << sh;
    EXPECT_EQ(hex(fl.m[1].whole), c.ee) << c.name;
    if (!c.psk) {
      ByteSlice leaf;
      ASSERT_EQ(parse_certificate_leaf(fl.m[2].body, &leaf), EngineError::Ok) << c.name;
      if (c.empty_chain) {
        // The raw key is framed like a certificate: 65 bytes (41), 70 with the entry's framing
        // (46) and 74 for the whole body (4a).
        EXPECT_EQ(hex(fl.m[2].whole), "0b00004a" "00" "000046" "000041" + hex(f.config.signing_key.public_key, 65) + "0000");
      }
      EXPECT_EQ(extract_leaf_public_key(leaf).error, EngineError::Ok) << c.name;
    }

    // With a PSK the client derives with it; without it the secrets differ.
    ParsedServerHello p;
    ASSERT_EQ(parse_server_hello(fl.m[0].body, &p), EngineError::Ok) << c.name;
    EXPECT_EQ(p.psk_selected, c.psk) << c.name;
    uint8_t shared[32], hash[32];
    ASSERT_EQ(crypto::x25519_shared_secret(f.client.private_key, p.key_share, shared), EngineError::Ok);
    crypto::Sha256 ct;
    ct.update(fl.m[0].whole);
    transcript_hash(ct, hash);
    const HandshakeSecrets s = c.psk ? derive_handshake_secrets_with_psk(shared, hash, f.input.psk)
                                     : derive_handshake_secrets_without_psk(shared, hash);
    EXPECT_EQ(hex(s.server_handshake_traffic_secret, 32), hex(r.server_handshake_traffic_secret, 32)) << c.name;
    // The resumed Finished covers the transcript through EncryptedExtensions.
    if (c.psk) {
      // There is no Certificate or CertificateVerify after a PSK, so the Finished is the third
      // message and its hash ends here.
      ct.update(fl.m[1].whole);
      transcript_hash(ct, hash);
      EXPECT_EQ(verify_finished(s.server_handshake_traffic_secret, hash, fl.m[2].body), EngineError::Ok) << c.name;
    }
  }
}

TEST(ServerFlightTest, Failures) {
  {
    FlightFixture f;
    std::memset(f.input.client_key_share, 0, 32);  // small-order point: shared secret is zero
    crypto::Sha256 t;
    ByteBuffer w;
    ServerFlightResult r;
    build_server_flight(&r, w, t, f.input, f.config);
    EXPECT_EQ(r.error, EngineError::IdentityElement);
  }
  {
    FlightFixture f;
    // One byte more than a 16-bit extension length can express, so the flight must fail and not
    // write a shortened length.
    Bytes huge(65536, 0);
    f.config.local_transport_params = slice(huge);
    crypto::Sha256 t;
    ByteBuffer w;
    ServerFlightResult r;
    build_server_flight(&r, w, t, f.input, f.config);
    EXPECT_EQ(r.error, EngineError::EncodingError);
  }
  {
    ByteBuffer w;
    Bytes big(16777216 - 5, 0);  // with its 5 bytes of framing the entry overflows the u24 list
    EXPECT_EQ(write_certificate_entry(w, slice(big)), EngineError::Ok);
    // 2^24 bytes, one above the largest 24-bit length. The entry writer checks only the
    // certificate's own length, which is why the buffer above, five bytes shorter, is accepted.
    Bytes too_big(16777216, 0);
    ByteBuffer w2;
    EXPECT_EQ(write_certificate_entry(w2, slice(too_big)), EngineError::EncodingError);
  }
}

TEST(ServerFlightReaderTest, TraceMessages) {
  // RFC 8448's ServerHello reads as ours; its EncryptedExtensions lacks QUIC
  // transport parameters and its certificate is RSA.
  ParsedServerHello sh;
  Bytes m = unhex(kServerHello);
  // body_of returns a temporary, so the slice is valid only within this statement. The bodies
  // below are kept in variables because the parsed leaf points into one of them.
  ASSERT_EQ(parse_server_hello(slice(body_of(m)).sub(0, m.size() - 4), &sh), EngineError::Ok);
  EXPECT_EQ(hex(sh.key_share, 32), "c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f");
  Bytes ee_body = body_of(unhex(kEncryptedExtensions));
  ParsedEncryptedExtensions ee;
  EXPECT_EQ(parse_encrypted_extensions(slice(ee_body), &ee), EngineError::ProtocolViolation);
  Bytes cert_body = body_of(unhex(kCertificate));
  ByteSlice leaf;
  ASSERT_EQ(parse_certificate_leaf(slice(cert_body), &leaf), EngineError::Ok);
  // Finding the leaf and reading its key are separate steps: the RSA certificate is returned in
  // full, 432 bytes, and refused only when a P-256 key is wanted from it.
  EXPECT_EQ(leaf.len, 0x1b0u);
  EXPECT_EQ(extract_leaf_public_key(leaf).error, EngineError::UnsupportedCertificate);
}

// The fixed fields of a ServerHello body up to the compression method. The length-prefixed
// extension list has to come next.
const std::string kHelloHead = "0303" + rep("77", 32) + "00" "1301" "00";
const std::string kVersions = "002b00020304";
const std::string kShareExt = "00330024001d0020" + rep("44", 32);

// Puts a 16-bit length in front of a hex string, counted in bytes and so half the digits: the 12
// digits of kVersions get 0006. The buffer holds four digits and the terminator, so the content
// must stay below 65536 bytes.
std::string with_len(const std::string& h) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "%04x", unsigned(h.size() / 2));
  return buf + h;
}

TEST(ServerFlightReaderTest, ServerHelloChecks) {
  struct Case {
    const char* name;
    std::string body;
    bool accept;
  } cases[] = {
      {"minimal", kHelloHead + with_len(kVersions + kShareExt), true},
      {"with a session-id echo", "0303" + rep("77", 32) + "03aabbcc" "1301" "00" + with_len(kVersions + kShareExt), true},
      {"with pre_shared_key", kHelloHead + with_len(kVersions + kShareExt + "002900020001"), true},
      {"pre_shared_key of 3 bytes", kHelloHead + with_len(kVersions + kShareExt + "00290003000100"), false},
      {"TLS 1.2 in supported_versions", kHelloHead + with_len("002b00020303" + kShareExt), false},
      {"no supported_versions", kHelloHead + with_len(kShareExt), false},
      {"no key_share", kHelloHead + with_len(kVersions), false},
      {"key_share of secp256r1", kHelloHead + with_len(kVersions + "003300240017" "0020" + rep("44", 32)), false},
      {"key_share with a trailing byte", kHelloHead + with_len(kVersions + "00330025001d0020" + rep("44", 32) + "00"),
       false},
      {"cipher suite 0x1302", "0303" + rep("77", 32) + "00" "1302" "00" + with_len(kVersions + kShareExt), false},
      {"compression 1", "0303" + rep("77", 32) + "00" "1301" "01" + with_len(kVersions + kShareExt), false},
      {"byte after the extensions", kHelloHead + with_len(kVersions + kShareExt) + "00", false},
      {"duplicate supported_versions", kHelloHead + with_len(kVersions + kVersions + kShareExt), false},
  };
  for (const Case& c : cases) {
    Bytes b = unhex(c.body);
    ParsedServerHello p;
    EXPECT_EQ(parse_server_hello(slice(b), &p), c.accept ? EngineError::Ok : EngineError::ProtocolViolation)
        << c.name;
  }
}

TEST(ServerFlightReaderTest, EncryptedExtensionsAndCertificateChecks) {
  struct Case {
    const char* name;
    std::string body;
    bool accept;
  } ee_cases[] = {
      {"transport parameters alone", with_len("003900020102"), true},
      {"no transport parameters", with_len("001000050003026833"), false},
      {"two ALPN names", with_len("003900020102" "0010000600040268330100"), false},
      {"empty ALPN name", with_len("003900020102" "00100003000100"), false},
      {"early_data with a byte", with_len("003900020102" "002a000100"), false},
      {"repeated transport parameters", with_len("003900020102" "003900020102"), false},
      {"byte after the list", with_len("003900020102") + "00", false},
  };
  for (const Case& c : ee_cases) {
    Bytes b = unhex(c.body);
    ParsedEncryptedExtensions p;
    EXPECT_EQ(parse_encrypted_extensions(slice(b), &p), c.accept ? EngineError::Ok : EngineError::ProtocolViolation)
        << c.name;
  }
  struct CertCase {
    const char* name;
    std::string body;
    bool accept;
    // The leaf expected in the accepted rows; refused rows leave it empty and it isn't compared.
    // In the first row 000007 is 3 + 2 + 2: certificate length, certificate and extension length.
    const char* leaf;
  } cert_cases[] = {
      {"one entry", "00" "000007" "000002abcd" "0000", true, "abcd"},
      {"request context is skipped", "02aabb" "000007" "000002abcd" "0000", true, "abcd"},
      {"empty list gives an empty leaf", "00" "000000", true, ""},
      {"later entries are not examined", "00" "00000a" "000002abcd" "0000" "ffffff", true, "abcd"},
      {"empty body", "", false, ""},
      {"list past the body", "00" "000008" "000002abcd" "0000", false, ""},
      {"byte after the list", "00" "000007" "000002abcd" "0000" "00", false, ""},
      {"entry without extensions", "00" "000005" "000002abcd", false, ""},
  };
  for (const CertCase& c : cert_cases) {
    Bytes b = unhex(c.body);
    ByteSlice leaf;
    EXPECT_EQ(parse_certificate_leaf(slice(b), &leaf), c.accept ? EngineError::Ok : EngineError::ProtocolViolation)
        << c.name;
    if (c.accept) { EXPECT_EQ(hex(leaf), c.leaf) << c.name; }
  }
}

TEST(ServerFlightReaderTest, EveryTruncationIsRefused) {
  FlightFixture f;
  // Adds the early-data extension, so the truncations below also cut through that one.
  f.input.early_data_accepted = true;
  crypto::Sha256 t;
  ByteBuffer w;
  ServerFlightResult r;
  build_server_flight(&r, w, t, f.input, f.config);
  ASSERT_EQ(r.error, EngineError::Ok);
  Flight fl(w);
  ASSERT_EQ(fl.count, 5u);
  // Tries each proper prefix, from the empty body to one byte short. The nested lengths no longer
  // fit the data, so no prefix may pass as a shorter valid message.
  for (size_t n = 0; n < fl.m[0].body.len; ++n) {
    ParsedServerHello p;
    EXPECT_EQ(parse_server_hello(fl.m[0].body.sub(0, n), &p), EngineError::ProtocolViolation) << n;
  }
  for (size_t n = 0; n < fl.m[1].body.len; ++n) {
    ParsedEncryptedExtensions p;
    EXPECT_EQ(parse_encrypted_extensions(fl.m[1].body.sub(0, n), &p), EngineError::ProtocolViolation) << n;
  }
  for (size_t n = 0; n < fl.m[2].body.len; ++n) {
    ByteSlice leaf;
    EXPECT_EQ(parse_certificate_leaf(fl.m[2].body.sub(0, n), &leaf), EngineError::ProtocolViolation) << n;
  }
  for (size_t n = 0; n < fl.m[3].body.len; ++n) {
    // For CertificateVerify the test asks only for some error, whichever one the reader reports at
    // that cut.
    EXPECT_NE(parse_certificate_verify(fl.m[3].body.sub(0, n)).error, EngineError::Ok) << n;
  }
}

}  // namespace
}  // namespace vask::tls
