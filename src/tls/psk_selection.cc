/*
 * Decides whether a ClientHello resumes an earlier session. Each candidate ticket, the configured
 * one and then those in the store, is looked up among the offered identities, tested for age and
 * checked against its binder. A candidate that is merely not found lets the search go on, while an
 * error ends it, so callers must look at both found and error. The search also changes the store,
 * dropping expired entries and marking a ticket used when its early data is accepted.
 */
#include "tls/psk_selection.h"

#include <cstring>

#include "crypto/constant_time.h"
#include "crypto/sha256.h"
#include "tls/key_schedule.h"
#include "tls/tls_reader.h"

namespace vask::tls {

PskIdentityLookup find_psk_identity(ByteSlice psk_data, ByteSlice ticket) {
  PskIdentityLookup out;
  TlsCursor c(psk_data);
  TlsCursor identities, binders;
  if (!ok(tls_read_u16_vector(c, &identities)) || !ok(tls_read_u16_vector(c, &binders))) {
    out.error = EngineError::Truncated;
    return out;
  }
  if (!c.at_end()) {
    out.error = EngineError::EncodingError;
    return out;
  }
  // Both cursors advance once per round, so a match on the second identity returns index 1 with
  // the second binder. The binder is read before the comparison, so a match lacking one is
  // Truncated, not found.
  for (uint64_t index = 0; !identities.at_end(); ++index) {
    TlsCursor id, binder;
    uint32_t age;
    if (!ok(tls_read_u16_vector(identities, &id)) || !ok(tls_read_u32(identities, &age)) ||
        !ok(tls_read_u8_vector(binders, &binder))) {
      out.error = EngineError::Truncated;
      return out;
    }
    if (id.bytes.equals(ticket)) {
      out.index = index;
      out.identity = id.bytes;
      out.obfuscated_ticket_age = age;
      out.binder = binder.bytes;
      out.found = true;
      return out;
    }
  }
  if (!binders.at_end()) out.error = EngineError::EncodingError;
  return out;
}

PskSelection check_psk_ticket(const PreSharedKeyExtension& ext, ByteSlice client_hello, const StoredTicket& ticket,
                              uint64_t now_ms, bool early_data_offered, bool from_store) {
  PskSelection out;
  const PskIdentityLookup id = find_psk_identity(ext.data, ticket.ticket_bytes());
  if (!ok(id.error)) {
    out.error = EngineError::BadPskBinder;
    return out;
  }
  if (!id.found) return out;

  // A ticket missing either value, such as the configured one, skips the time window.
  if (ticket.issue_time_present && ticket.lifetime_present) {
    // Ruling out a future issue time keeps the unsigned subtraction below from wrapping.
    if (ticket.lifetime == 0 || now_ms < ticket.issue_time_ms) return out;
    const uint64_t age_ms = now_ms - ticket.issue_time_ms;
    // Widened first because a lifetime above 4294967 seconds overflows 32 bits in milliseconds.
    if (age_ms > uint64_t(ticket.lifetime) * 1000) return out;
    // Modular arithmetic undoes the client's wrapped addition. With age_add 4294967290 and a
    // client age of 100, the wire value is 94; against a server age of 150 the skew is -50, inside
    // the window.
    const uint32_t diff = id.obfuscated_ticket_age - uint32_t(age_ms) - ticket.age_add;
    const int32_t skew = int32_t(diff);
    // The magnitude of INT32_MIN does not fit: it is far outside the window.
    if (skew == INT32_MIN || (skew < 0 ? -skew : skew) > 10000) return out;
  }

  // These bounds protect the steps below: the 32-byte comparison, the cut of the message, and the
  // narrowing to uint16_t, where index 65536 would become 0.
  if (id.binder.len != kSecretSize || ext.binder_transcript_length > client_hello.len || id.index >= 65536) {
    out.error = EngineError::BadPskBinder;
    return out;
  }
  uint8_t hash[kSecretSize];
  uint8_t expected[kSecretSize];
  crypto::sha256(client_hello.sub(0, ext.binder_transcript_length), hash);
  psk_binder(ticket.psk, hash, expected);
  if (!crypto::constant_time_equal(expected, id.binder.ptr, kSecretSize)) {
    out.error = EngineError::BadPskBinder;
    return out;
  }
  out.selected_identity = uint16_t(id.index);
  std::memcpy(out.psk, ticket.psk, kSecretSize);
  out.found = true;
  // Identity 0 is required because a client encrypts early data under the first PSK it offers.
  out.early_data_accepted = early_data_offered && id.index == 0 && from_store && ticket.max_early_data_size_present &&
                            ticket.max_early_data_size != 0 && !ticket.used;
  return out;
}

void ticket_issuer(const ServerHandshakeConfig& config, uint8_t out[kSecretSize]) {
  crypto::Sha256 h;
  static const char kLabel[] = "vask ticket issuer";
  h.update(reinterpret_cast<const uint8_t*>(kLabel), sizeof kLabel - 1);
  // Big-endian length, so 1000 bytes gives 00 00 03 e8. It fixes where the certificate ends and
  // the public key begins in the digest.
  const uint8_t leaf_len[4] = {uint8_t(config.leaf_certificate.len >> 24), uint8_t(config.leaf_certificate.len >> 16),
                               uint8_t(config.leaf_certificate.len >> 8), uint8_t(config.leaf_certificate.len)};
  h.update(leaf_len, sizeof leaf_len);
  h.update(config.leaf_certificate);
  h.update(config.signing_key.public_key, sizeof config.signing_key.public_key);
  h.finish(out);
}

PskSelection select_resumption_psk(const ServerHandshakeConfig& config, const PreSharedKeyExtension& ext,
                                   ByteSlice client_hello, bool early_data_offered) {
  if (config.configured_ticket_present) {
    PskSelection s = check_psk_ticket(ext, client_hello, config.configured_ticket, config.now_ms, early_data_offered,
                                      false);
    if (s.found || !ok(s.error)) return s;
  }
  TicketStore* store = config.ticket_store;
  if (!store) return PskSelection();
  // Done before the walk, so that expiry does not remove entries while i is indexing them.
  store->drop_expired(config.now_ms);
  uint8_t issuer[kSecretSize];
  ticket_issuer(config, issuer);
  for (size_t i = 0; i < store->count(); ++i) {
    const StoredTicket& t = store->entry(i);
    // Stopping here instead of skipping relies on entries being in ascending serial order.
    if (t.serial >= config.ticket_store_horizon) break;  // issued after this connection began
    if (!crypto::constant_time_equal(t.issuer, issuer, kSecretSize)) continue;
    PskSelection s = check_psk_ticket(ext, client_hello, t, config.now_ms, early_data_offered, true);
    if (!ok(s.error)) return s;
    if (!s.found) continue;
    // s holds its own copy of the PSK, so t is not needed after the store is changed.
    if (s.early_data_accepted && !ok(store->mark_used(i))) s.early_data_accepted = false;
    return s;
  }
  return PskSelection();
}

}  // namespace vask::tls
