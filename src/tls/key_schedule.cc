/*
 * Builds the TLS 1.3 secrets as a chain: each extract mixes new key material into a salt taken
 * from the stage before, and labelled expansions branch off secrets for one purpose. The chain
 * runs from the early secret (PSK or zeros) through the X25519 secret to the master secret.
 * Handshake secrets must be derived first, since the application and resumption derivations read
 * the master secret from that result. The intermediate keys held in local arrays are wiped on
 * return.
 */
#include "tls/key_schedule.h"

#include <cstring>

#include "crypto/constant_time.h"
#include "crypto/hkdf.h"
#include "crypto/hmac_sha256.h"
#include "crypto/secure_wipe.h"

namespace vask::tls {
namespace {

// Stands in wherever the schedule has no input: the salt of the first extract, an absent PSK, and
// the key material of the master-secret extract.
const uint8_t kZeros[kSecretSize] = {};

// SHA-256 of zero bytes.
const uint8_t kEmptyHash[kSecretSize] = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

ByteSlice secret_slice(const uint8_t* s) { return ByteSlice(s, kSecretSize); }

// Every label here is short and every context at most 255 bytes, so the
// expansion cannot fail.
void expand_label(const uint8_t* secret, const char* label, ByteSlice context, uint8_t* out) {
  (void)crypto::hkdf_expand_label(secret_slice(secret), label, context, out, kSecretSize);
}

// The two inputs are not interchangeable: HKDF-Extract keys an HMAC with the salt and feeds it
// ikm, so swapping them gives another secret.
void extract(const uint8_t* salt, const uint8_t* ikm, uint8_t* out) {
  crypto::hkdf_extract(secret_slice(salt), secret_slice(ikm), out);
}

// Shared by the Finished messages and the PSK binder, which differ only in the base secret and the
// hash passed in.
void finished_mac(const uint8_t* base_secret, const uint8_t* hash, uint8_t* out) {
  uint8_t finished_key[kSecretSize];
  crypto::WipeOnExit wipe(finished_key, sizeof finished_key);
  expand_label(base_secret, "finished", ByteSlice(), finished_key);
  crypto::hmac_sha256(secret_slice(finished_key), secret_slice(hash), out);
}

}  // namespace

void transcript_hash(const crypto::Sha256& transcript, uint8_t out[kSecretSize]) {
  crypto::Sha256 copy = transcript;
  copy.finish(out);
}

void derive_early_secret(const uint8_t* psk, uint8_t out[kSecretSize]) {
  // Without a PSK the extract still runs, over zeros, so later stages need no separate case.
  extract(kZeros, psk ? psk : kZeros, out);
}

HandshakeSecrets derive_handshake_secrets(const uint8_t early_secret[kSecretSize],
                                          const uint8_t shared_secret[kSecretSize],
                                          const uint8_t hello_hash[kSecretSize]) {
  HandshakeSecrets s;
  uint8_t derived[kSecretSize];
  crypto::WipeOnExit wipe(derived, sizeof derived);
  // The expansion between two extracts uses the hash of empty input, not the transcript; its
  // output is the salt of the next extract.
  expand_label(early_secret, "derived", secret_slice(kEmptyHash), derived);
  extract(derived, shared_secret, s.handshake_secret);
  // Both directions use the same secret and hash, so the label alone keeps their keys apart.
  expand_label(s.handshake_secret, "c hs traffic", secret_slice(hello_hash), s.client_handshake_traffic_secret);
  expand_label(s.handshake_secret, "s hs traffic", secret_slice(hello_hash), s.server_handshake_traffic_secret);
  // Reuses the buffer, which is possible only because the handshake extract has already consumed
  // the first value.
  expand_label(s.handshake_secret, "derived", secret_slice(kEmptyHash), derived);
  extract(derived, kZeros, s.master_secret);
  return s;
}

HandshakeSecrets derive_handshake_secrets_without_psk(const uint8_t shared_secret[kSecretSize],
                                                      const uint8_t hello_hash[kSecretSize]) {
  uint8_t early[kSecretSize];
  crypto::WipeOnExit wipe(early, sizeof early);
  derive_early_secret(nullptr, early);
  return derive_handshake_secrets(early, shared_secret, hello_hash);
}

HandshakeSecrets derive_handshake_secrets_with_psk(const uint8_t shared_secret[kSecretSize],
                                                   const uint8_t hello_hash[kSecretSize],
                                                   const uint8_t psk[kSecretSize]) {
  // Only for a PSK the server selected: if one side used it and the other used zeros, every later
  // secret would differ and Finished would not verify.
  uint8_t early[kSecretSize];
  crypto::WipeOnExit wipe(early, sizeof early);
  derive_early_secret(psk, early);
  return derive_handshake_secrets(early, shared_secret, hello_hash);
}

ApplicationTrafficSecrets derive_application_traffic_secrets(const HandshakeSecrets& secrets,
                                                             const uint8_t server_finished_hash[kSecretSize]) {
  ApplicationTrafficSecrets a;
  expand_label(secrets.master_secret, "c ap traffic", secret_slice(server_finished_hash), a.client);
  expand_label(secrets.master_secret, "s ap traffic", secret_slice(server_finished_hash), a.server);
  return a;
}

void derive_resumption_master_secret(const HandshakeSecrets& secrets,
                                     const uint8_t client_finished_hash[kSecretSize],
                                     uint8_t out[kSecretSize]) {
  // This hash also covers the client Finished, so it is a later transcript point than the one used
  // for the application secrets.
  expand_label(secrets.master_secret, "res master", secret_slice(client_finished_hash), out);
}

void derive_ticket_psk(const uint8_t resumption_master_secret[kSecretSize], ByteSlice nonce,
                       uint8_t out[kSecretSize]) {
  // The context length is a single byte in the HKDF label, so a 300-byte nonce would be used as
  // its first 255 bytes. The slice is a by-value copy; the caller's is unchanged.
  if (nonce.len > 255) nonce.len = 255;
  expand_label(resumption_master_secret, "resumption", nonce, out);
}

void compute_finished_verify_data(const uint8_t base_secret[kSecretSize], const uint8_t hash[kSecretSize],
                                  uint8_t out[kSecretSize]) {
  finished_mac(base_secret, hash, out);
}

EngineError verify_finished(const uint8_t base_secret[kSecretSize], const uint8_t hash[kSecretSize],
                            ByteSlice received) {
  // Must precede the comparison, which reads 32 bytes from received.ptr whatever its length.
  if (received.len != kSecretSize) return EngineError::DecryptError;
  uint8_t expected[kSecretSize];
  crypto::WipeOnExit wipe(expected, sizeof expected);
  finished_mac(base_secret, hash, expected);
  return crypto::constant_time_equal(expected, received.ptr, kSecretSize) ? EngineError::Ok
                                                                          : EngineError::DecryptError;
}

void client_early_traffic_secret(const uint8_t psk[kSecretSize], const uint8_t client_hello_hash[kSecretSize],
                                 uint8_t out[kSecretSize]) {
  uint8_t early[kSecretSize];
  crypto::WipeOnExit wipe(early, sizeof early);
  derive_early_secret(psk, early);
  // The hash includes the binders, so a client must have written them into the message before
  // calling this.
  expand_label(early, "c e traffic", secret_slice(client_hello_hash), out);
}

void psk_binder(const uint8_t psk[kSecretSize], const uint8_t truncated_hello_hash[kSecretSize],
                uint8_t out[kSecretSize]) {
  uint8_t early[kSecretSize];
  uint8_t binder_key[kSecretSize];
  crypto::WipeOnExit wipe_early(early, sizeof early), wipe_binder_key(binder_key, sizeof binder_key);
  derive_early_secret(psk, early);
  // The binder key depends on the PSK alone; the message enters only through the truncated hash in
  // the next step.
  expand_label(early, "res binder", secret_slice(kEmptyHash), binder_key);
  finished_mac(binder_key, truncated_hello_hash, out);
}

}  // namespace vask::tls
