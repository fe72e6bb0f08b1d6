/*
 * Builds server configs from fixed keys and handmade leaves, then checks what is accepted, what is
 * copied and what each handshake receives. Inputs owns the key, buffers and options and passes
 * them to create_server_config; Built takes the result and destroys it at the end of its scope.
 * The handshake tests then fill a per-connection config from the long-lived one, which fixes the
 * clock and the ticket-store horizon at that moment. They use the process-wide ticket store, so a
 * ticket recorded here outlives its test.
 */
#include "tls/server_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tls/tls_test_support.h"

namespace vask::tls {
namespace {

using testing::Bytes;
using testing::hex;
using testing::unhex;

// Fills the seed with one repeated byte, so the same fill always gives the same key pair and a
// test can name two different keys by two bytes.
crypto::EcdsaP256KeyPair key_from(uint8_t fill) {
  uint8_t seed[32];
  std::memset(seed, fill, sizeof seed);
  crypto::EcdsaP256KeyPair key{};
  EXPECT_TRUE(derive_signing_key(SigningKeyForm::Seed, seed, &key));
  return key;
}

// A DER SEQUENCE around a P-256 SubjectPublicKeyInfo: all the leaf check reads.
Bytes leaf_for(const crypto::EcdsaP256KeyPair& key) {
  // The lengths are written out by hand. The inner 0x59 is 21 + 3 + 65 = 89 bytes: algorithm, bit
  // string header and point. The outer 0x63 is 91 + 8 = 99: the key structure plus the six-byte
  // octet string that follows it. A change to either part means new length bytes.
  return unhex("3082006330593013 06072a8648ce3d0201 06082a8648ce3d030107 034200" + hex(key.public_key, 65) +
               "0406616263646566");
}

ByteSlice slice(const Bytes& b) { return ByteSlice(b.data(), b.size()); }

// Owns the created config. The destructor also runs after a failed build, when config is still
// null. A copy would destroy the same config twice, so it is passed by pointer.
struct Built {
  ServerConfig* config = nullptr;
  ServerConfigError error = ServerConfigError::Ok;
  ~Built() { destroy_server_config(config); }
};

struct Inputs {
  crypto::EcdsaP256KeyPair key = key_from(0x21);
  uint8_t random[kRandomSize];
  uint8_t seed[kKeyShareSize];
  Bytes params = {0x04, 0x01, 0x10};
  ResumptionOptions resumption;
  Inputs() {
    std::memset(random, 0x31, sizeof random);
    std::memset(seed, 0x32, sizeof seed);
  }
  // The input struct borrows the key, chain, parameters and seeds, so this object and the caller's
  // array must stay alive during the call.
  void build(const ByteSlice* certificates, size_t count, Built* out) {
    ServerConfigInput in;
    in.signing_key = &key;
    in.certificates = certificates;
    in.certificate_count = count;
    in.transport_params = slice(params);
    in.alpn = ByteSlice("h3");
    in.resumption = &resumption;
    in.random = random;
    in.ephemeral_seed = seed;
    out->error = create_server_config(in, &out->config);
  }
};

TEST(ServerConfig, TheLeafMustCarryTheSigningKey) {
  Inputs in;
  Bytes own = leaf_for(in.key);
  Bytes other = leaf_for(key_from(0x22));
  Bytes no_key = unhex("30030201 01");
  Bytes intermediate = unhex("3003020102");
  struct Case {
    const char* name;
    std::vector<ByteSlice> chain;
    ServerConfigError want;
  } cases[] = {
      {"no certificate: the raw public key is the leaf", {}, ServerConfigError::Ok},
      {"own leaf", {slice(own)}, ServerConfigError::Ok},
      {"own leaf, then an intermediate", {slice(own), slice(intermediate)}, ServerConfigError::Ok},
      {"another key's leaf", {slice(other)}, ServerConfigError::LeafKeyMismatch},
      {"the signing key's certificate second", {slice(other), slice(own)}, ServerConfigError::LeafKeyMismatch},
      {"a leaf without a P-256 key", {slice(no_key)}, ServerConfigError::LeafWithoutP256Key},
  };
  for (const Case& c : cases) {
    Built b;
    in.build(c.chain.data(), c.chain.size(), &b);
    EXPECT_EQ(b.error, c.want) << c.name;
    EXPECT_EQ(b.config != nullptr, c.want == ServerConfigError::Ok) << c.name;
    // The checks below read through config, which is null in the rows that expect an error.
    if (b.config == nullptr) continue;
    // An empty chain still yields one entry: the 65-byte uncompressed public key takes the place
    // of the leaf.
    size_t want_count = c.chain.empty() ? 1 : c.chain.size();
    ASSERT_EQ(b.config->chain_count, want_count) << c.name;
    ByteSlice want_leaf = c.chain.empty() ? ByteSlice(in.key.public_key, 65) : c.chain[0];
    EXPECT_TRUE(b.config->chain[0].equals(want_leaf)) << c.name;
    EXPECT_NE(b.config->chain[0].ptr, want_leaf.ptr) << c.name << ": the chain is copied";
  }
}

TEST(ServerConfig, SigningKeyFormsAndInvalidSecrets) {
  uint8_t zero[32] = {};
  uint8_t high[32];
  std::memset(high, 0xff, sizeof high);  // above the group order
  uint8_t one[32] = {};
  // The scalar is big-endian, so setting the last byte makes its value 1, the smallest valid
  // private key. Valid scalars run from 1 to the group order minus 1, which rules out both zero
  // and high.
  one[31] = 1;
  crypto::EcdsaP256KeyPair key{};
  EXPECT_FALSE(derive_signing_key(SigningKeyForm::Scalar, zero, &key));
  EXPECT_FALSE(derive_signing_key(SigningKeyForm::Scalar, high, &key));
  ASSERT_TRUE(derive_signing_key(SigningKeyForm::Scalar, one, &key));
  // Scalar 1 gives the generator itself.
  EXPECT_EQ(hex(key.public_key, 65),
            "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
            "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  // The same bytes as a seed give another scalar.
  crypto::EcdsaP256KeyPair seeded{};
  ASSERT_TRUE(derive_signing_key(SigningKeyForm::Seed, one, &seeded));
  EXPECT_NE(hex(seeded.public_key, 65), hex(key.public_key, 65));
}

TEST(ServerConfig, HandshakeConfigSeesTheStoreAtItsCreationAndTheTimeInMilliseconds) {
  Inputs in;
  Bytes identity = {'i', 'd'};
  in.resumption.identity = slice(identity);
  std::memset(in.resumption.psk, 0x55, sizeof in.resumption.psk);
  in.resumption.present = true;
  Built b;
  in.build(nullptr, 0, &b);
  ASSERT_EQ(b.error, ServerConfigError::Ok);

  // Other tests in the process may already have added to this store, so the horizons are compared
  // with each other and not with fixed numbers.
  TicketStore& store = process_ticket_store();
  ServerHandshakeConfig before;
  // The clock argument is in microseconds and is cut, not rounded, to milliseconds: 2345999 gives
  // 2345, and one microsecond more, in the second call, gives 2346.
  fill_server_handshake_config(&before, *b.config, 2'345'999);
  TicketRecord r;
  const uint8_t ticket[] = {'s', 'e', 'r', 'v', 'e', 'r', '-', 'c', 'o', 'n', 'f', 'i', 'g'};
  r.ticket = ByteSlice(ticket, sizeof ticket);
  r.issue_time_ms = 2345;
  r.lifetime = 60;
  ASSERT_EQ(store.record(r), EngineError::Ok);
  ServerHandshakeConfig after;
  fill_server_handshake_config(&after, *b.config, 2'346'000);

  EXPECT_EQ(before.now_ms, 2345u);
  EXPECT_EQ(after.now_ms, 2346u);
  EXPECT_EQ(before.ticket_store, &store);
  // The ticket was recorded between the two fills. The earlier config keeps its lower horizon, so
  // that connection won't see the ticket.
  EXPECT_LT(before.ticket_store_horizon, after.ticket_store_horizon);
  EXPECT_EQ(after.ticket_store_horizon, store.horizon());

  // The resumption identity and PSK given at creation reach the handshake as its configured
  // ticket.
  EXPECT_TRUE(before.configured_ticket_present);
  EXPECT_TRUE(before.configured_ticket.ticket_bytes().equals(slice(identity)));
  EXPECT_EQ(before.configured_ticket.psk[0], 0x55);
  EXPECT_TRUE(before.alpn.present);
  EXPECT_TRUE(before.alpn.bytes.equals(ByteSlice("h3")));
  EXPECT_TRUE(before.local_transport_params.equals(slice(in.params)));
  EXPECT_EQ(before.chain.count, 1u);
  EXPECT_TRUE(before.leaf_certificate.equals(ByteSlice(in.key.public_key, 65)));
  EXPECT_EQ(before.random[0], 0x31);
  EXPECT_EQ(before.ephemeral_seed[0], 0x32);
}

TEST(ServerConfig, NoConfiguredTicketWithoutResumption) {
  Inputs in;
  Built b;
  in.build(nullptr, 0, &b);
  ASSERT_EQ(b.error, ServerConfigError::Ok);
  ServerHandshakeConfig hs;
  fill_server_handshake_config(&hs, *b.config, 0);
  EXPECT_FALSE(hs.configured_ticket_present);
  EXPECT_EQ(hs.configured_ticket.ticket_len, 0u);
}

}  // namespace
}  // namespace vask::tls
