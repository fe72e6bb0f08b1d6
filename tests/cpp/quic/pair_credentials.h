// The credentials and handshake settings both ends of an in-process client
// and server pair share: a signing key from a fixed seed, a leaf that is only
// that key's SubjectPublicKeyInfo, ALPN "h3", fixed randoms. Free of gtest, so
// the native benchmarks build their pair from it too.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/ecdsa_p256.h"
#include "quic/tls_host.h"
#include "tls/handshake_config.h"
#include "tls/ticket_store.h"

namespace vask::quic::testing {

struct PairCredentials {
  tls::TicketStore store;
  crypto::EcdsaP256KeyPair key{};
  std::vector<uint8_t> leaf;
  ByteSlice chain[1];
  tls::ServerHandshakeConfig server_config;
  QuicClientConfig client_config;

  // Fills both configurations; the three slices must outlive the pair.
  // Returns the key derivation's error (Ok when the pair is usable).
  EngineError init_credentials(ByteSlice server_tp, ByteSlice client_tp, ByteSlice client_cid) {
    uint8_t seed[32];
    std::memset(seed, 0x21, 32);
    const EngineError e = crypto::ecdsa_p256_key_pair_from_seed(seed, &key);
    // A DER SEQUENCE around the SubjectPublicKeyInfo: all the pin compares.
    static const uint8_t kSpkiHead[] = {0x30, 0x82, 0x00, 0x63, 0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86,
                                        0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                        0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
    static const uint8_t kTail[] = {0x04, 0x06, 'a', 'b', 'c', 'd', 'e', 'f'};
    leaf.assign(kSpkiHead, kSpkiHead + sizeof kSpkiHead);
    leaf.insert(leaf.end(), key.public_key, key.public_key + 65);
    leaf.insert(leaf.end(), kTail, kTail + sizeof kTail);
    chain[0] = ByteSlice(leaf.data(), leaf.size());
    server_config.signing_key = key;
    server_config.leaf_certificate = chain[0];
    server_config.chain = {chain, 1};
    server_config.alpn = {ByteSlice("h3"), true};
    server_config.local_transport_params = server_tp;
    server_config.ticket_store = &store;
    std::memset(server_config.random, 0x31, 32);
    std::memset(server_config.ephemeral_seed, 0x32, 32);
    client_config.connection_id = client_cid;
    client_config.tls.local_transport_params = client_tp;
    client_config.tls.alpn = {ByteSlice("h3"), true};
    client_config.tls.server_certificate = {chain[0], true};
    std::memset(client_config.tls.random, 0x41, 32);
    std::memset(client_config.tls.ephemeral_seed, 0x42, 32);
    return e;
  }
};

}  // namespace vask::quic::testing
