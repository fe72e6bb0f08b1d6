/*
 * Runs a real handshake between a client and a server in one process, then inspects the raw bytes
 * of each connection record. The secrets are copied out while the record is live, found in its
 * storage, and looked for again after deinit. The order matters: the copies must precede deinit,
 * and the second search must precede the release of the storage it reads.
 */
#include <cstring>

#include "connection_pair.h"

namespace vask::quic {
namespace {

using testing::ConnectionPair;

// Writing the bound as i + m <= n keeps it correct when the needle is longer than the hay; n - m
// would wrap around.
bool contains(const uint8_t* hay, size_t n, const uint8_t* needle, size_t m) {
  for (size_t i = 0; i + m <= n; ++i)
    if (std::memcmp(hay + i, needle, m) == 0) return true;
  return false;
}

// Once a connection is torn down, the key material it held inline (traffic
// secrets, packet keys, handshake secrets, the server's signing key) must
// not stay behind in the storage that goes back to the allocator.
TEST(ConnectionSecrets, TeardownLeavesNoKeyMaterialInTheRecord) {
  ConnectionPair p;
  p.start();
  ASSERT_TRUE(p.run_until([&] { return p.handshake_done(); }));
  for (bool server : {false, true}) {
    // A reference to the pair's own pointer, so that clearing it below also stops the pair's
    // destructor from tearing the record down twice.
    QuicConnection*& c = server ? p.server : p.client;
    const PacketSpace& app = c->spaces[kApplicationSpace];
    struct Secret {
      const char* name;
      std::vector<uint8_t> bytes;
    };
    std::vector<Secret> secrets = {
        {"receive traffic secret", {app.receive_secret.bytes, app.receive_secret.bytes + 32}},
        {"send traffic secret", {app.send_secret.bytes, app.send_secret.bytes + 32}},
        {"1-RTT read key", {app.read_keys.key, app.read_keys.key + 16}},
        {"1-RTT write key", {app.write_keys.key, app.write_keys.key + 16}},
    };
    if (server) {
      const tls::ServerHandshake& hs = c->tls.server;
      secrets.push_back({"master secret", {hs.master_secret, hs.master_secret + 32}});
      secrets.push_back({"resumption master secret",
                         {hs.resumption_master_secret, hs.resumption_master_secret + 32}});
      secrets.push_back({"signing key", {hs.config.signing_key.secret_scalar, hs.config.signing_key.secret_scalar + 32}});
    } else {
      const tls::ClientHandshake& hs = c->tls.client;
      secrets.push_back({"master secret", {hs.master_secret, hs.master_secret + 32}});
      secrets.push_back({"key share private key", {hs.key_share.private_key, hs.key_share.private_key + 32}});
    }
    const auto* storage = reinterpret_cast<const uint8_t*>(c);
    // Without this check the search after deinit would also pass for a secret that was never
    // stored inline.
    for (const Secret& s : secrets)
      ASSERT_TRUE(contains(storage, sizeof(QuicConnection), s.bytes.data(), s.bytes.size())) << s.name;
    quic_connection_deinit(c);
    for (const Secret& s : secrets)
      EXPECT_FALSE(contains(storage, sizeof(QuicConnection), s.bytes.data(), s.bytes.size()))
          << (server ? "server " : "client ") << s.name;
    destroy_quic_connection_storage(c);
    c = nullptr;
  }
}

}  // namespace
}  // namespace vask::quic
