// The ClientHello writer's exact bytes, its resumption binder, the client
// half it prepares, and the server's reader with its refusals.
#include "tls/client_hello.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/x25519.h"
#include "tls/key_schedule.h"
#include "tls/psk_selection.h"
#include "tls/rfc8448_messages.h"
#include "tls/tls_reader.h"
#include "tls/tls_test_support.h"

namespace vask::tls {
namespace {

using namespace testing;

std::string rep(const char* byte_hex, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += byte_hex;
  return s;
}

// Inputs for the writer with a different filler byte per field, so a swapped field shows in the
// expected hex. `params` refers to the arrays and bytes held in this object, so it must not
// outlive it, and a copied fixture would still refer to the original.
struct HelloFixture {
  uint8_t random[32];
  uint8_t key_share[32];
  Bytes transport_params = unhex("0102");
  ResumptionOptions resumption;
  ClientHelloParams params;

  HelloFixture() {
    std::memset(random, 0x11, 32);
    std::memset(key_share, 0x22, 32);
    params.random = random;
    params.key_share = key_share;
    params.alpn = {ByteSlice("h3"), true};
    params.transport_params = slice(transport_params);
    // Filled in but not attached: a test gets the resumption extensions only after setting
    // `present` and pointing params.resumption here.
    resumption.identity = ByteSlice("abc");
    // Four different bytes, so that a wrong byte order would show on the wire.
    resumption.obfuscated_ticket_age = 0x01020304;
    std::memset(resumption.psk, 0x33, 32);
  }
};

// The fields before the extensions, 41 bytes: version 0303, the random, an empty session id, one
// cipher suite (1301) and the single compression method 0.
const std::string kLegacy = "0303" + rep("11", 32) + "00" + "00021301" + "0100";
// These come in the order the writer emits them and total 86 = 0x56 bytes. Changing one means
// recomputing the two lengths in each expected message below.
const std::string kCommonExtensions =
    "000a00040002001d"            // supported_groups: x25519
    "000d000400020403"            // signature_algorithms: ecdsa_secp256r1_sha256
    "001000050003026833"          // ALPN "h3"
    "002b0003020304"              // supported_versions: TLS 1.3
    "003300260024001d0020" + rep("22", 32) +  // key_share
    "003900020102"                // quic_transport_parameters
    "002d00020101";               // psk_key_exchange_modes: psk_dhe_ke

TEST(ClientHelloWriterTest, FirstHandshakeBytes) {
  HelloFixture f;
  ByteBuffer w;
  ASSERT_EQ(write_client_hello(w, f.params), EngineError::Ok);
  // The body is 41 bytes of fixed fields, 2 of extension length and 86 of extensions: 129 = 0x81.
  EXPECT_EQ(hex(w), "01000081" + kLegacy + "0056" + kCommonExtensions);

  f.params.server_name = {ByteSlice("example.com"), true};
  ByteBuffer named;
  ASSERT_EQ(write_client_hello(named, f.params), EngineError::Ok);
  // The name extension goes first and takes 20 bytes, 4 of header and 16 of data, so both lengths
  // grow by 0x14: 0x81 to 0x95 and 0x56 to 0x6a.
  EXPECT_EQ(hex(named), "01000095" + kLegacy + "006a" + "00000010000e00000b6578616d706c652e636f6d" +
                            kCommonExtensions);

  // A zero-length ALPN still writes the extension, with one empty name.
  f.params.server_name = {};
  f.params.alpn = {ByteSlice(), true};
  ByteBuffer empty_alpn;
  ASSERT_EQ(write_client_hello(empty_alpn, f.params), EngineError::Ok);
  // Extension 0010 with 3 bytes of data: a list length of 1, then a name length of 0.
  EXPECT_NE(hex(empty_alpn).find("0010000300010" "0"), std::string::npos);
}

TEST(ClientHelloWriterTest, ResumedHelloEndsWithBinderOverItsPrefix) {
  HelloFixture f;
  f.resumption.present = true;
  f.resumption.early_data = true;
  f.params.resumption = &f.resumption;
  ByteBuffer w;
  ASSERT_EQ(write_client_hello(w, f.params), EngineError::Ok);
  const std::string got = hex(w);

  // The binder covers everything before the binder list. The last 35 bytes are left out: 2 of list
  // length, 1 of binder length and 32 of binder.
  const Bytes prefix(w.data(), w.data() + w.size() - 35);
  uint8_t hash[32], binder[32];
  crypto::sha256(slice(prefix), hash);
  psk_binder(f.resumption.psk, hash, binder);
  // Early data adds 4 bytes and the PSK extension 50, which gives 86 + 54 = 140 = 0x8c. These
  // lengths already count the binder although it is not part of the hash, so they must be final
  // before the prefix is hashed. The PSK extension stands last because the binder has to end the
  // message.
  EXPECT_EQ(got, "010000b7" + kLegacy + "008c" + kCommonExtensions + "002a0000" +
                     "0029002e" "0009" "0003616263" "01020304" "0021" "20" + hex(binder, 32));

  // Our own reader finds the PSK layout, and the server's check accepts the
  // binder with the same PSK and refuses it with another.
  ParsedClientHello parsed;
  ASSERT_EQ(parse_client_hello(w.slice(), &parsed), EngineError::Ok);
  ASSERT_TRUE(parsed.pre_shared_key.present);
  EXPECT_EQ(parsed.pre_shared_key.binder_transcript_length, w.size() - 35);
  EXPECT_TRUE(parsed.early_data);
  StoredTicket t;
  Bytes ticket_bytes = unhex("616263");
  // The ticket only points at `ticket_bytes`, which therefore has to stay alive through both
  // checks below.
  t.ticket = ticket_bytes.data();
  t.ticket_len = 3;
  std::memcpy(t.psk, f.resumption.psk, 32);
  PskSelection sel = check_psk_ticket(parsed.pre_shared_key, w.slice(), t, 0, true, false);
  EXPECT_EQ(sel.error, EngineError::Ok);
  EXPECT_TRUE(sel.found);
  EXPECT_FALSE(sel.early_data_accepted) << "a configured ticket never carries early data";
  // The ticket bytes still match the offered identity, so the changed PSK shows up as a wrong
  // binder and not as an unknown ticket.
  t.psk[0] ^= 1;
  EXPECT_EQ(check_psk_ticket(parsed.pre_shared_key, w.slice(), t, 0, true, false).error, EngineError::BadPskBinder);
}

// Each long input is one byte more than its length field can express: 65535 for the two-byte
// fields and 255 for the one-byte ALPN name length. An empty identity is refused as well.
TEST(ClientHelloWriterTest, RefusesLengthsThatDoNotFit) {
  HelloFixture f;
  Bytes long_name(65536, 'a');
  Bytes long_alpn(256, 'a');
  Bytes long_identity(65536, 'i');
  struct Case {
    const char* name;
    OptionalBytes server_name;
    OptionalBytes alpn;
    ByteSlice identity;
  } cases[] = {
      {"server name over 65535 bytes", {slice(long_name), true}, {ByteSlice("h3"), true}, ByteSlice("abc")},
      {"ALPN of 256 bytes", {}, {slice(long_alpn), true}, ByteSlice("abc")},
      {"empty identity", {}, {ByteSlice("h3"), true}, ByteSlice()},
      {"identity over 65535 bytes", {}, {ByteSlice("h3"), true}, slice(long_identity)},
  };
  // The fixture is shared between cases, so all three varied fields are set on each pass;
  // otherwise one case's bad value would leak into the next.
  for (const Case& c : cases) {
    f.params.server_name = c.server_name;
    f.params.alpn = c.alpn;
    f.resumption.identity = c.identity;
    f.resumption.present = true;
    f.params.resumption = &f.resumption;
    ByteBuffer w;
    EXPECT_EQ(write_client_hello(w, f.params), EngineError::EncodingError) << c.name;
  }
}

TEST(ClientHandshakeTest, BeginFillsClientHalf) {
  ClientHandshakeConfig config;
  std::memset(config.random, 0x11, 32);
  for (int i = 0; i < 32; ++i) config.ephemeral_seed[i] = uint8_t(i + 1);
  config.alpn = {ByteSlice("h3"), true};
  // Not a real certificate: the pin is the SHA-256 of the bytes as given, which the comparison
  // below recomputes.
  Bytes cert = unhex("3082aabbcc");
  config.server_certificate = {slice(cert), true};
  config.resumption.identity = ByteSlice("ticket");
  config.resumption.present = true;
  config.resumption.early_data = true;
  std::memset(config.resumption.psk, 0x44, 32);
  Bytes tp = unhex("0f0401020304");

  ClientHandshake hs;
  ByteBuffer hello;
  ASSERT_EQ(begin_client_handshake(config, slice(tp), &hs, &hello), EngineError::Ok);
  EXPECT_EQ(hs.state, ClientHandshakeState::WaitServerHello);
  crypto::X25519KeyPair expected;
  // Deriving the pair separately from the same seed shows that the handshake uses the configured
  // seed for its key share.
  ASSERT_EQ(crypto::x25519_key_pair(config.ephemeral_seed, &expected), EngineError::Ok);
  EXPECT_EQ(hex(hs.key_share.public_key, 32), hex(expected.public_key, 32));
  EXPECT_EQ(hs.alpn_len, 2);
  EXPECT_TRUE(hs.pin_present);
  uint8_t pin[32];
  crypto::sha256(slice(cert), pin);
  EXPECT_EQ(hex(hs.pinned_certificate_hash, 32), hex(pin, 32));
  EXPECT_TRUE(hs.psk_offered);

  // The transcript holds exactly the ClientHello, and the early secret comes
  // from its hash.
  uint8_t th[32], want[32], early[32];
  transcript_hash(hs.transcript, th);
  crypto::sha256(hello.slice(), want);
  EXPECT_EQ(hex(th, 32), hex(want, 32));
  // Present here because the config offers a PSK and asks for early data; the second handshake
  // below, with default resumption options, has none.
  ASSERT_TRUE(hs.client_early_traffic_secret_present);
  client_early_traffic_secret(config.resumption.psk, want, early);
  EXPECT_EQ(hex(hs.client_early_traffic_secret, 32), hex(early, 32));

  // Reading the message back shows that the key share, transport parameters and ALPN reached the
  // wire and not just the handshake state.
  ParsedClientHello parsed;
  ASSERT_EQ(parse_client_hello(hello.slice(), &parsed), EngineError::Ok);
  EXPECT_EQ(hex(parsed.key_share, 32), hex(expected.public_key, 32));
  EXPECT_EQ(hex(parsed.transport_params), "0f0401020304");
  EXPECT_TRUE(alpn_list_contains(parsed.alpn_list, ByteSlice("h3")));

  // Without a certificate nothing is pinned; an empty one pins nothing either.
  config.server_certificate = {ByteSlice(), true};
  config.resumption = ResumptionOptions();
  ClientHandshake plain;
  ByteBuffer plain_hello;
  ASSERT_EQ(begin_client_handshake(config, slice(tp), &plain, &plain_hello), EngineError::Ok);
  EXPECT_FALSE(plain.pin_present);
  EXPECT_FALSE(plain.psk_offered);
  EXPECT_FALSE(plain.client_early_traffic_secret_present);

  Bytes long_alpn(256, 'x');
  config.alpn = {slice(long_alpn), true};
  ByteBuffer refused;
  // The writer reports a 256-byte ALPN as EncodingError; through this entry point the same input
  // comes back as ProtocolViolation.
  EXPECT_EQ(begin_client_handshake(config, slice(tp), &plain, &refused), EngineError::ProtocolViolation);
}

// ---- The server's reader ----

Bytes ext(const char* type, const std::string& data) {
  Bytes d = unhex(data);
  Bytes out = unhex(type);
  // The length is taken from the data, high byte first, so a case can state wrong content without
  // also getting a wrong extension length. Only two bytes are kept, which limits the data to 65535
  // bytes.
  out.push_back(uint8_t(d.size() >> 8));
  out.push_back(uint8_t(d.size()));
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

// One entry of 0x24 = 36 bytes: group 001d, length 0020 and a 32-byte key.
const std::string kShare = "0024001d0020" + rep("22", 32);

// Joins the extensions exactly as given, without sorting them or dropping duplicates, which is
// what lets the cases build badly ordered and repeated lists. An empty list still gets its length
// field, 0000.
Bytes hello_message(const std::string& legacy, const std::vector<Bytes>& exts) {
  Bytes list;
  for (const Bytes& e : exts) list.insert(list.end(), e.begin(), e.end());
  Bytes body = unhex(legacy);
  body.push_back(uint8_t(list.size() >> 8));
  body.push_back(uint8_t(list.size()));
  body.insert(body.end(), list.begin(), list.end());
  return message(1, body);
}

// The smallest set the reader accepts. The order is relied on below, where `drop` and the
// replacements use positions: 0 groups, 1 signature algorithms, 2 versions, 3 key share, 4
// transport parameters.
std::vector<Bytes> base_extensions() {
  return {ext("000a", "0002001d"), ext("000d", "00020403"), ext("002b", "020304"), ext("0033", kShare),
          ext("0039", "0102")};
}

// The identity list is 2 + 3 + 4 = 9 bytes and the binder list 1 + 32 = 0x21. The binder is mere
// filler, yet a hello carrying it is accepted, because parsing checks only its form and leaves its
// value to the ticket check.
const std::string kPsk = "0009" "0003616263" "00000000" "0021" "20" + rep("55", 32);

TEST(ClientHelloReaderTest, StructuralChecks) {
  struct Case {
    const char* name;
    std::string legacy;
    std::vector<Bytes> add;  // appended to the base extensions
    int drop;                // index of a base extension to leave out, or -1
    bool accept;
  };
  const std::string random = rep("11", 32);
  // The inner lengths of the altered extensions are kept consistent so that just the named rule is
  // broken. Two identities take 2 * 9 = 0x12 bytes but come with one binder; a 31-byte binder gets
  // 1f as its own length and 0020 for the list. Rows that add and drop nothing but still name a
  // change are altered by name in the loop.
  std::vector<Case> cases = {
      {"minimal hello", kLegacy, {}, -1, true},
      {"non-empty legacy_session_id", "0303" + random + "0100" + "00021301" + "0100", {}, -1, false},
      {"compression methods 0 and 1", "0303" + random + "00" + "00021301" + "020001", {}, -1, false},
      {"odd cipher_suites length", "0303" + random + "00" + "0003130113" + "0100", {}, -1, false},
      {"no TLS_AES_128_GCM_SHA256", "0303" + random + "00" + "00021302" + "0100", {}, -1, false},
      {"legacy_version 0x0301", "0301" + random + "00" + "00021301" + "0100", {}, -1, false},
      {"without key_share", kLegacy, {}, 3, false},
      {"without quic_transport_parameters", kLegacy, {}, 4, false},
      {"without signature_algorithms", kLegacy, {}, 1, false},
      {"without supported_groups", kLegacy, {}, 0, false},
      {"without supported_versions", kLegacy, {}, 2, false},
      {"duplicate uninterpreted extension", kLegacy, {ext("0063", ""), ext("0063", "")}, -1, false},
      {"unknown extension is skipped", kLegacy, {ext("0063", "ffff")}, -1, true},
      {"psk_key_exchange_modes without psk_dhe_ke", kLegacy, {ext("002d", "0100")}, -1, false},
      {"psk_key_exchange_modes empty list", kLegacy, {ext("002d", "00")}, -1, false},
      {"early_data without pre_shared_key", kLegacy, {ext("002a", "")}, -1, false},
      {"pre_shared_key last", kLegacy, {ext("002d", "0101"), ext("0029", kPsk)}, -1, true},
      {"pre_shared_key followed by another extension", kLegacy,
       {ext("002d", "0101"), ext("0029", kPsk), ext("0063", "")}, -1, false},
      {"pre_shared_key without psk_key_exchange_modes", kLegacy, {ext("0029", kPsk)}, -1, false},
      {"pre_shared_key with two identities and one binder", kLegacy,
       {ext("002d", "0101"), ext("0029", "0012" "0003616263" "00000000" "0003646566" "00000000" "0021" "20" +
                                             rep("55", 32))},
       -1, false},
      {"pre_shared_key binder of 31 bytes", kLegacy,
       {ext("002d", "0101"), ext("0029", "0009" "0003616263" "00000000" "0020" "1f" + rep("55", 31))}, -1, false},
      {"pre_shared_key empty identity", kLegacy,
       {ext("002d", "0101"), ext("0029", "0006" "0000" "00000000" "0021" "20" + rep("55", 32))}, -1, false},
      {"pre_shared_key with bytes after the binders", kLegacy, {ext("002d", "0101"), ext("0029", kPsk + "00")}, -1,
       false},
      {"server_name with two host names", kLegacy, {ext("0000", "000a" "000001" "61" "000001" "62")}, -1, false},
      {"server_name with empty host name", kLegacy, {ext("0000", "0003" "000000")}, -1, false},
      {"server_name of another type is skipped", kLegacy, {ext("0000", "0004" "01000161")}, -1, true},
      {"ALPN with an empty name", kLegacy, {ext("0010", "0003" "026833" "00")}, -1, false},
      {"ALPN list", kLegacy, {ext("0010", "0006" "026833" "026832")}, -1, true},
      {"supported_versions with a trailing byte", kLegacy, {}, -1, false},
      {"key_share with two x25519 entries", kLegacy, {}, -1, false},
      {"key_share x25519 of 31 bytes", kLegacy, {}, -1, false},
      {"key_share with another group first", kLegacy, {}, -1, true},
      {"signature_algorithms without ecdsa_secp256r1_sha256", kLegacy, {}, -1, false},
      {"supported_groups without x25519", kLegacy, {}, -1, false},
  };
  for (Case& c : cases) {
    std::vector<Bytes> exts = base_extensions();
    // The name selects the replacement below, so the two texts must stay equal. A renamed row
    // would silently turn into the minimal hello, which is accepted.
    const std::string name = c.name;
    if (name == "supported_versions with a trailing byte") exts[2] = ext("002b", "020304ff");
    // Two entries of 36 bytes each make 72 = 0x48, so the list is well-formed and only the
    // repeated group is at fault.
    if (name == "key_share with two x25519 entries")
      exts[3] = ext("0033", "0048" "001d0020" + rep("22", 32) + "001d0020" + rep("23", 32));
    if (name == "key_share x25519 of 31 bytes") exts[3] = ext("0033", "0023001d001f" + rep("22", 31));
    // An entry of another group with 1 byte of key takes 5 bytes, and 5 + 36 = 41 = 0x29. The
    // reader has to step over it by its length to reach the x25519 one.
    if (name == "key_share with another group first")
      exts[3] = ext("0033", "0029" "00170001aa" "001d0020" + rep("22", 32));
    if (name == "signature_algorithms without ecdsa_secp256r1_sha256") exts[1] = ext("000d", "00020804");
    if (name == "supported_groups without x25519") exts[0] = ext("000a", "00020017");
    // Replacements come first because they use fixed positions, and erasing an element moves the
    // later ones down.
    if (c.drop >= 0) exts.erase(exts.begin() + c.drop);
    exts.insert(exts.end(), c.add.begin(), c.add.end());
    Bytes m = hello_message(c.legacy, exts);
    ParsedClientHello parsed;
    // Every refusal has the same error code, so the result alone cannot tell which rule fired;
    // each case should therefore break a single rule.
    EXPECT_EQ(parse_client_hello(slice(m), &parsed), c.accept ? EngineError::Ok : EngineError::ProtocolViolation)
        << c.name;
  }
  // An empty extension list is refused.
  Bytes empty = hello_message(kLegacy, {});
  ParsedClientHello parsed;
  EXPECT_EQ(parse_client_hello(slice(empty), &parsed), EngineError::ProtocolViolation);
}

TEST(ClientHelloReaderTest, TraceHelloIsRefusedForMissingTransportParameters) {
  // RFC 8448's ClientHello is well-formed TLS but carries no QUIC transport
  // parameters.
  Bytes m = unhex(kClientHello);
  ParsedClientHello parsed;
  EXPECT_EQ(parse_client_hello(slice(m), &parsed), EngineError::ProtocolViolation);
}

TEST(ClientHelloReaderTest, EveryTruncationIsRefused) {
  HelloFixture f;
  f.resumption.present = true;
  f.params.resumption = &f.resumption;
  // Adding the name and the PSK makes the cuts fall inside those extensions too, not just inside
  // the required ones.
  f.params.server_name = {ByteSlice("example.com"), true};
  ByteBuffer w;
  ASSERT_EQ(write_client_hello(w, f.params), EngineError::Ok);
  // Leaves out the 4-byte handshake header, which is built anew for each cut.
  const Bytes body(w.data() + 4, w.data() + w.size());
  for (size_t n = 0; n < body.size(); ++n) {
    // The new header matches the shortened body, so the refusal has to come from the fields
    // inside: a cut field, or an outer length that now promises too much.
    Bytes m = message(1, Bytes(body.begin(), body.begin() + n));
    ParsedClientHello parsed;
    EXPECT_EQ(parse_client_hello(slice(m), &parsed), EngineError::ProtocolViolation) << n;
  }
  // A message whose header announces more than is there is not a message.
  ParsedClientHello parsed;
  // Here the original header is kept and the final byte is missing, so the message length itself
  // no longer matches.
  EXPECT_EQ(parse_client_hello(ByteSlice(w.data(), w.size() - 1), &parsed), EngineError::ProtocolViolation);
}

}  // namespace
}  // namespace vask::tls
