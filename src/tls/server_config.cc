/*
 * Builds a heap-allocated ServerConfig that owns copies of its inputs, tears it down with its
 * secrets wiped, and lends it to a handshake as a ServerHandshakeConfig. create_server_config
 * allocates the object, lets fill copy and check the inputs, and passes an object that fill
 * rejected to destroy_server_config, so a half-filled one must be destroyable at every step. The
 * handshake view copies the fixed-size secrets but points into the config for the chain, ALPN,
 * transport parameters and ticket identity, which is why the config has to outlive it.
 */
#include "tls/server_config.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/secure_wipe.h"
#include "tls/certificate_verify.h"
#include "tls/ticket_store.h"

namespace vask::tls {

namespace {

// An owned copy of `src` into `entry`; false when memory runs out.
bool copy_entry(ByteSlice src, ByteSlice* entry) {
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(src.len));
  if (copy == nullptr) return false;
  std::memcpy(copy, src.ptr, src.len);
  *entry = ByteSlice(copy, src.len);
  return true;
}

bool copy_chain(const ServerConfigInput& in, ServerConfig& cfg) {
  // Without certificates the raw public key stands for the leaf.
  ByteSlice raw_key(in.signing_key->public_key, sizeof(in.signing_key->public_key));
  // raw_key is a view on this call's stack, so it goes through the same copy loop as real
  // certificates and the config keeps no pointer to it.
  const ByteSlice* entries = in.certificate_count != 0 ? in.certificates : &raw_key;
  size_t count = in.certificate_count != 0 ? in.certificate_count : 1;
  // calloc leaves each entry with length 0, and chain_count is set before the first copy. If the
  // third of four copies fails, destroy_server_config frees entries 0 and 1 and skips 2 and 3.
  cfg.chain = static_cast<ByteSlice*>(std::calloc(count, sizeof(ByteSlice)));
  if (cfg.chain == nullptr) return false;
  cfg.chain_count = count;
  for (size_t i = 0; i < count; ++i)
    if (!copy_entry(entries[i], &cfg.chain[i])) return false;
  return true;
}

ServerConfigError check_leaf_key(const ServerConfig& cfg) {
  // Reads cfg's own copies, so signing_key and chain must be filled first. Without certificates
  // the leaf is the raw key itself, so the extraction has to accept that form as well.
  LeafPublicKey leaf = extract_leaf_public_key(cfg.chain[0]);
  if (!ok(leaf.error)) return ServerConfigError::LeafWithoutP256Key;
  if (!leaf.key.equals(ByteSlice(cfg.signing_key.public_key, sizeof(cfg.signing_key.public_key))))
    return ServerConfigError::LeafKeyMismatch;
  return ServerConfigError::Ok;
}

// An empty source succeeds without an append and leaves dst as it was.
bool copy_into(ByteBuffer& dst, ByteSlice src) { return src.len == 0 || ok(dst.append(src)); }

ServerConfigError fill(const ServerConfigInput& in, ServerConfig& cfg) {
  std::memcpy(cfg.random, in.random, sizeof(cfg.random));
  std::memcpy(cfg.ephemeral_seed, in.ephemeral_seed, sizeof(cfg.ephemeral_seed));
  cfg.signing_key = *in.signing_key;
  if (!copy_chain(in, cfg)) return ServerConfigError::OutOfMemory;
  ServerConfigError leaf = check_leaf_key(cfg);
  if (leaf != ServerConfigError::Ok) return leaf;
  if (!copy_into(cfg.transport_params, in.transport_params) || !copy_into(cfg.alpn, in.alpn))
    return ServerConfigError::OutOfMemory;
  if (in.resumption != nullptr && in.resumption->present) {
    if (!copy_into(cfg.resumption_identity, in.resumption->identity)) return ServerConfigError::OutOfMemory;
    std::memcpy(cfg.resumption_psk, in.resumption->psk, sizeof(cfg.resumption_psk));
    cfg.resumption_present = true;
  }
  return ServerConfigError::Ok;
}

}  // namespace

bool derive_signing_key(SigningKeyForm form, const uint8_t secret[32], crypto::EcdsaP256KeyPair* out) {
  EngineError e = form == SigningKeyForm::Seed ? crypto::ecdsa_p256_key_pair_from_seed(secret, out)
                                               : crypto::ecdsa_p256_key_pair_from_scalar(secret, out);
  return ok(e);
}

ServerConfigError create_server_config(const ServerConfigInput& in, ServerConfig** out) {
  void* mem = std::malloc(sizeof(ServerConfig));
  if (mem == nullptr) return ServerConfigError::OutOfMemory;
  // Placement new into malloc memory is the reason destroy_server_config calls the destructor and
  // std::free separately instead of using delete.
  ServerConfig* cfg = new (mem) ServerConfig();
  ServerConfigError e = fill(in, *cfg);
  if (e != ServerConfigError::Ok) {
    // *out is not written on this path, so the caller's pointer keeps its old value.
    destroy_server_config(cfg);
    return e;
  }
  *out = cfg;
  return ServerConfigError::Ok;
}

void destroy_server_config(ServerConfig* config) {
  if (config == nullptr) return;
  if (config->chain != nullptr) {
    for (size_t i = 0; i < config->chain_count; ++i)
      if (config->chain[i].len != 0) std::free(const_cast<uint8_t*>(config->chain[i].ptr));
    std::free(config->chain);
  }
  // The destructor goes first because the ByteBuffer members need their pointers intact to release
  // their storage, and the wipe overwrites them. The block itself stays allocated until the free
  // below.
  config->~ServerConfig();
  // The signing key, resumption PSK and ephemeral seed are held inline.
  crypto::secure_wipe(config, sizeof *config);
  std::free(config);
}

void fill_server_handshake_config(ServerHandshakeConfig* out, const ServerConfig& config, uint64_t now_us) {
  *out = ServerHandshakeConfig{};
  out->signing_key = config.signing_key;
  out->leaf_certificate = config.chain[0];
  out->chain.entries = config.chain;
  out->chain.count = config.chain_count;
  out->alpn.bytes = config.alpn.slice();
  out->alpn.present = true;
  out->local_transport_params = config.transport_params.slice();
  if (config.resumption_present) {
    ByteSlice id = config.resumption_identity.slice();
    out->configured_ticket.ticket = const_cast<uint8_t*>(id.ptr);
    out->configured_ticket.ticket_len = id.len;
    std::memcpy(out->configured_ticket.psk, config.resumption_psk, sizeof(config.resumption_psk));
    out->configured_ticket_present = true;
  }
  TicketStore& store = process_ticket_store();
  out->ticket_store = &store;
  out->ticket_store_horizon = store.horizon();
  // Whole milliseconds, rounded down: 1234567 us gives 1234.
  out->now_ms = now_us / 1000;
  std::memcpy(out->random, config.random, sizeof(out->random));
  std::memcpy(out->ephemeral_seed, config.ephemeral_seed, sizeof(out->ephemeral_seed));
}

}  // namespace vask::tls
