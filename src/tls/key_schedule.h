// The TLS 1.3 key schedule (RFC 8446 section 7.1) for SHA-256 and 32-byte
// secrets, with the Finished and resumption-binder computations. Pure
// functions of fixed-size inputs: no state, no allocation, and apart from
// verify_finished nothing can fail.
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "crypto/secure_wipe.h"
#include "crypto/sha256.h"
#include "tls/tls_wire.h"

namespace vask::tls {

// The secrets of one handshake, in this order.
struct HandshakeSecrets {
  uint8_t handshake_secret[kSecretSize];
  uint8_t master_secret[kSecretSize];
  uint8_t client_handshake_traffic_secret[kSecretSize];
  uint8_t server_handshake_traffic_secret[kSecretSize];
  ~HandshakeSecrets() { crypto::secure_wipe(this, sizeof *this); }  // its secrets end with it
};

// client_application_traffic_secret_0, then server_application_traffic_secret_0.
struct ApplicationTrafficSecrets {
  uint8_t client[kSecretSize];
  uint8_t server[kSecretSize];
  ~ApplicationTrafficSecrets() { crypto::secure_wipe(this, sizeof *this); }  // its secrets end with it
};

// The hash point of a running transcript: finishes a copy, so the transcript
// goes on absorbing messages.
void transcript_hash(const crypto::Sha256& transcript, uint8_t out[kSecretSize]);

// early_secret = Extract(32 zero bytes, psk), or Extract(zeros, zeros) when
// psk is null (a full handshake).
void derive_early_secret(const uint8_t* psk, uint8_t out[kSecretSize]);

// Handshake and master secrets from the early secret, the X25519 shared
// secret and the transcript hash through ServerHello.
HandshakeSecrets derive_handshake_secrets(const uint8_t early_secret[kSecretSize],
                                          const uint8_t shared_secret[kSecretSize],
                                          const uint8_t hello_hash[kSecretSize]);
HandshakeSecrets derive_handshake_secrets_without_psk(const uint8_t shared_secret[kSecretSize],
                                                      const uint8_t hello_hash[kSecretSize]);
HandshakeSecrets derive_handshake_secrets_with_psk(const uint8_t shared_secret[kSecretSize],
                                                   const uint8_t hello_hash[kSecretSize],
                                                   const uint8_t psk[kSecretSize]);

// "c ap traffic" / "s ap traffic" over the hash through the server Finished.
ApplicationTrafficSecrets derive_application_traffic_secrets(const HandshakeSecrets& secrets,
                                                             const uint8_t server_finished_hash[kSecretSize]);

// "res master" over the hash through the client Finished.
void derive_resumption_master_secret(const HandshakeSecrets& secrets,
                                     const uint8_t client_finished_hash[kSecretSize],
                                     uint8_t out[kSecretSize]);

// The PSK a NewSessionTicket carries: Expand-Label(resumption_master_secret,
// "resumption", nonce, 32). The nonce is at most 255 bytes (its wire field
// is u8-length); a longer one is cut to 255, which no caller does.
void derive_ticket_psk(const uint8_t resumption_master_secret[kSecretSize], ByteSlice nonce,
                       uint8_t out[kSecretSize]);

// verify_data = HMAC(Expand-Label(base_secret, "finished", "", 32), hash),
// base_secret being the sender's handshake traffic secret.
void compute_finished_verify_data(const uint8_t base_secret[kSecretSize], const uint8_t hash[kSecretSize],
                                  uint8_t out[kSecretSize]);

// Recomputes verify_data and compares it with `received` over all 32 bytes
// without an early exit. DecryptError on any difference, or when `received`
// is not 32 bytes long.
EngineError verify_finished(const uint8_t base_secret[kSecretSize], const uint8_t hash[kSecretSize],
                            ByteSlice received);

// "c e traffic" from Extract(zeros, psk) over the hash of the whole ClientHello.
void client_early_traffic_secret(const uint8_t psk[kSecretSize], const uint8_t client_hello_hash[kSecretSize],
                                 uint8_t out[kSecretSize]);

// The resumption binder over the hash of the ClientHello cut before its
// binders list (the list's u16 length included in what is cut).
void psk_binder(const uint8_t psk[kSecretSize], const uint8_t truncated_hello_hash[kSecretSize],
                uint8_t out[kSecretSize]);

}  // namespace vask::tls
