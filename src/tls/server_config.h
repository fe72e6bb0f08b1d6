// A server's TLS identity and handshake inputs, kept from construction until
// its first Initial and then for the connection's life (the handshake borrows
// its bytes): the signing key, the certificate chain, ALPN, the encoded local
// transport parameters, one configured resumption ticket, the random and the
// ephemeral seed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/slice.h"
#include "crypto/ecdsa_p256.h"
#include "tls/handshake_config.h"
#include "tls/tls_wire.h"

namespace vask::tls {

// Everything a server needs to accept its first Initial, owned.
// Invariant: chain_count >= 1 and every chain entry owns a non-empty malloc
// copy; the leaf (entry 0) carries signing_key's public key.
struct ServerConfig {
  ByteSlice* chain = nullptr;  // leaf first; each entry's bytes owned
  size_t chain_count = 0;
  ByteBuffer transport_params;     // encoded local parameters
  ByteBuffer alpn;                 // as configured (the caller supplies the default)
  ByteBuffer resumption_identity;  // empty unless resumption_present
  crypto::EcdsaP256KeyPair signing_key{};
  uint8_t resumption_psk[kSecretSize] = {};
  bool resumption_present = false;
  uint8_t random[kRandomSize] = {};
  uint8_t ephemeral_seed[kKeyShareSize] = {};
};

// How the 32 secret bytes of a signing key are read.
enum class SigningKeyForm : uint8_t {
  Seed,    // the seed the key pair is derived from
  Scalar,  // the P-256 secret scalar itself
};

// The key pair of `secret` in `form`. False when the bytes give no valid
// P-256 key (*out is then unspecified).
bool derive_signing_key(SigningKeyForm form, const uint8_t secret[32], crypto::EcdsaP256KeyPair* out);

// The inputs of create_server_config, all borrowed and copied.
struct ServerConfigInput {
  const crypto::EcdsaP256KeyPair* signing_key = nullptr;  // required
  // Leaf first, each entry non-empty. None (count 0): the signing key's
  // 65-byte raw public key stands for the leaf.
  const ByteSlice* certificates = nullptr;
  size_t certificate_count = 0;
  ByteSlice transport_params;
  ByteSlice alpn;
  // The one ticket accepted besides the issued ones; `present` false: none.
  // Only identity and psk are read.
  const ResumptionOptions* resumption = nullptr;
  const uint8_t* random = nullptr;          // kRandomSize bytes, required
  const uint8_t* ephemeral_seed = nullptr;  // kKeyShareSize bytes, required
};

// Why create_server_config refused.
enum class ServerConfigError : uint8_t {
  Ok,
  OutOfMemory,
  LeafWithoutP256Key,  // the leaf holds no P-256 public key
  LeafKeyMismatch,     // the leaf's public key is not the signing key's
};

// Builds a new configuration from `in`; the caller owns *out and frees it
// with destroy_server_config. Nothing is kept on error.
ServerConfigError create_server_config(const ServerConfigInput& in, ServerConfig** out);

// Frees a configuration and everything it owns, its secrets wiped first.
// Null is fine.
void destroy_server_config(ServerConfig* config);

// The handshake configuration of a server connection created at `now_us`
// (microseconds): borrows `config`'s bytes (which must outlive the
// connection), and sees the tickets of the process store issued until now.
void fill_server_handshake_config(ServerHandshakeConfig* out, const ServerConfig& config, uint64_t now_us);

}  // namespace vask::tls
