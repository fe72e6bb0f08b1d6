// The TLS inputs of one connection: what the H3Connection constructor (client)
// or the first Initial datagram (server) hands to the handshake. Every byte
// string is borrowed for the duration of the call that takes the record,
// except where a field says it is kept.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/slice.h"
#include "crypto/ecdsa_p256.h"
#include "crypto/secure_wipe.h"
#include "tls/ticket_store.h"
#include "tls/tls_wire.h"

namespace vask::tls {

// An optional borrowed byte string.
struct OptionalBytes {
  ByteSlice bytes;
  bool present = false;
};

// A client's resumption of an earlier session (checked by the constructor:
// identity 1..65535 bytes, early data only with resumption).
struct ResumptionOptions {
  ByteSlice identity;
  uint32_t obfuscated_ticket_age = 0;
  uint8_t psk[kSecretSize] = {};
  bool early_data = false;
  bool present = false;
  ~ResumptionOptions() { crypto::secure_wipe(this, sizeof *this); }  // its secrets end with it
};

// Fields in the order the client constructor fills them.
struct ClientHandshakeConfig {
  ByteSlice local_transport_params;  // encoded, without connection-ID parameters
  OptionalBytes alpn;                // "h3" by default
  OptionalBytes server_name;
  OptionalBytes server_certificate;  // the pinned leaf (or 65-byte raw key)
  ResumptionOptions resumption;
  OptionalBytes validation_token;
  uint8_t random[kRandomSize] = {};
  uint8_t ephemeral_seed[kKeyShareSize] = {};  // the X25519 private key
  ~ClientHandshakeConfig() { crypto::secure_wipe(this, sizeof *this); }  // its secrets end with it
};

// The certificates a server sends, leaf first. Invariant: count >= 1 (a
// server without certificates sends its 65-byte raw public key as the one
// entry).
struct CertificateChain {
  const ByteSlice* entries = nullptr;
  size_t count = 0;
};

// Fields in order. A copy lives in the server half of the handshake for the
// connection's life, so the borrowed bytes must outlive the connection (they
// belong to the H3Connection's server configuration).
struct ServerHandshakeConfig {
  crypto::EcdsaP256KeyPair signing_key;
  ByteSlice leaf_certificate;  // chain.entries[0]
  CertificateChain chain;
  OptionalBytes alpn;
  // Encoded local parameters; while a flight is built the driver points this
  // at the full set including the connection-ID parameters.
  ByteSlice local_transport_params;
  StoredTicket configured_ticket;  // only ticket (borrowed) and psk filled
  bool configured_ticket_present = false;
  TicketStore* ticket_store = nullptr;  // the process-wide store
  uint64_t ticket_store_horizon = 0;    // the store's horizon() at creation
  uint64_t now_ms = 0;                  // the creating datagram's time
  uint8_t random[kRandomSize] = {};
  uint8_t ephemeral_seed[kKeyShareSize] = {};
  ~ServerHandshakeConfig() { crypto::secure_wipe(this, sizeof *this); }  // its secrets end with it
};

}  // namespace vask::tls
