// The per-connection handshake records: the client half, the server half,
// and the TlsHandshake that holds one of them (first member of the QUIC
// connection record).
#pragma once

#include <cstdint>

#include "crypto/sha256.h"
#include "crypto/x25519.h"
#include "tls/handshake_config.h"
#include "tls/tls_wire.h"

namespace vask::tls {

enum class ClientHandshakeState : uint8_t {
  // 0 never occurs; a record in it is refused.
  WaitServerHello = 1,
  WaitServerFlight = 2,
  Connected = 3,
};

// Fields in order. Invariant: alpn_len <= 255; each secret is meaningful only
// with its flag (or once the state has passed the step that sets it).
struct ClientHandshake {
  crypto::Sha256 transcript;
  ClientHandshakeState state = ClientHandshakeState::WaitServerHello;
  crypto::X25519KeyPair key_share = {};
  uint8_t handshake_secret[kSecretSize] = {};
  uint8_t master_secret[kSecretSize] = {};
  uint8_t client_handshake_traffic_secret[kSecretSize] = {};
  uint8_t server_handshake_traffic_secret[kSecretSize] = {};
  uint8_t resumption_psk[kSecretSize] = {};
  uint8_t psk_offered = 0;
  uint8_t psk_accepted = 0;  // the ServerHello selected it: no Certificate follows
  uint8_t client_early_traffic_secret[kSecretSize] = {};
  uint8_t client_early_traffic_secret_present = 0;
  uint8_t resumption_master_secret[kSecretSize] = {};
  uint8_t resumption_master_secret_present = 0;
  uint8_t alpn[kMaxAlpnLength] = {};
  uint8_t alpn_len = 0;  // 0: the server's ALPN is not compared
  uint8_t pinned_certificate_hash[kSecretSize] = {};
  uint8_t pin_present = 0;
};

enum class ServerHandshakeState : uint8_t {
  WaitClientHello = 0,
  WaitClientFinished = 1,
  Done = 2,
};

// Fields in order.
struct ServerHandshake {
  crypto::Sha256 transcript;
  ServerHandshakeConfig config;
  ServerHandshakeState state = ServerHandshakeState::WaitClientHello;
  uint8_t client_handshake_traffic_secret[kSecretSize] = {};
  uint8_t handshake_secret[kSecretSize] = {};
  uint8_t master_secret[kSecretSize] = {};
  uint8_t resumption_master_secret[kSecretSize] = {};
  uint8_t resumption_master_secret_present = 0;
};

// Invariant: at most one half is present (server connections the server
// half, client connections the client half).
struct TlsHandshake {
  ServerHandshake server;
  uint8_t server_present = 0;
  ClientHandshake client;
  uint8_t client_present = 0;
};

}  // namespace vask::tls
