// The server's first flight: ServerHello, EncryptedExtensions, Certificate,
// CertificateVerify (both left out when a PSK was accepted) and Finished,
// written in one go together with the key schedule up to the application
// traffic secrets; and the two small writers the client shares (Finished)
// or the flight uses (CertificateEntry).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/slice.h"
#include "crypto/secure_wipe.h"
#include "crypto/sha256.h"
#include "tls/handshake_config.h"
#include "tls/key_schedule.h"

namespace vask::tls {

// What the server driver decided about the ClientHello, fields in order.
struct ServerFlightInput {
  ByteSlice legacy_session_id_echo;  // always empty
  uint16_t selected_identity = 0;
  uint8_t psk[kSecretSize] = {};
  bool early_data_accepted = false;
  bool psk_accepted = false;
  uint8_t client_key_share[kKeyShareSize] = {};
  bool early_secret_present = false;
  ~ServerFlightInput() { crypto::secure_wipe(this, sizeof *this); }  // its secrets end with it
};

// Fields in order; the secrets are meaningful only when error is Ok.
struct ServerFlightResult {
  EngineError error = EngineError::Ok;
  uint8_t client_handshake_traffic_secret[kSecretSize];
  uint8_t server_handshake_traffic_secret[kSecretSize];
  uint8_t client_application_traffic_secret[kSecretSize];
  uint8_t server_application_traffic_secret[kSecretSize];
  uint8_t server_handshake_client_secret[kSecretSize];  // the client handshake secret again
  uint8_t handshake_secret[kSecretSize];
  uint8_t master_secret[kSecretSize];
  // Length of the ServerHello at the start of the writer's new bytes (goes
  // to the Initial CRYPTO stream; the rest to the Handshake one).
  size_t server_hello_length = 0;
  ~ServerFlightResult() { crypto::secure_wipe(this, sizeof *this); }  // its secrets end with it
};

// Appends the five messages to w, or with a PSK accepted the three of a PSK
// handshake (ServerHello, EncryptedExtensions, Finished: the PSK
// authenticates the server, RFC 8446 2.2), and feeds each into the
// transcript (which on success ends with the server Finished). Uses from config: the signing
// key, the chain (one entry per element), the ALPN, the transport-parameter
// bytes, the random and the ephemeral seed. Errors in result->error:
// OutOfMemory; EncodingError when a length does not fit (a certificate of
// 16 MiB or more, transport parameters or an ALPN list over 65535 bytes);
// IdentityElement for a bad client key share or a failed signature. On error
// the transcript and w are in an unspecified state: the caller drops the
// connection's flight.
void build_server_flight(ServerFlightResult* result, ByteBuffer& w, crypto::Sha256& transcript,
                         const ServerFlightInput& input, const ServerHandshakeConfig& config);

// u24 cert_data length, cert_data, empty u16 extensions. OutOfMemory;
// EncodingError for 16 MiB or more.
EngineError write_certificate_entry(ByteBuffer& w, ByteSlice cert_data);

// A Finished message: 0x14 0x00 0x00 0x20 and the verify_data. OutOfMemory.
EngineError write_finished(ByteBuffer& w, const uint8_t verify_data[kSecretSize]);

}  // namespace vask::tls
