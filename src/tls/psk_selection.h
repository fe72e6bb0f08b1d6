// The server's choice of a resumption PSK: finding a ticket among the
// identities a ClientHello offers, its time window, and its binder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "crypto/secure_wipe.h"
#include "tls/client_hello.h"
#include "tls/handshake_config.h"
#include "tls/ticket_store.h"

namespace vask::tls {

// Fields in order; binder and identity borrow the extension data.
struct PskIdentityLookup {
  uint64_t index = 0;
  ByteSlice identity;
  uint32_t obfuscated_ticket_age = 0;
  ByteSlice binder;
  bool found = false;
  EngineError error = EngineError::Ok;
};

// Walks the identities and binders of pre_shared_key data in step and
// returns the first identity equal to `ticket`, with its age and binder.
// Errors: Truncated for a short vector, identity age or binder; EncodingError
// when bytes follow the binders vector, or when nothing matched and the
// binders were not consumed exactly.
PskIdentityLookup find_psk_identity(ByteSlice psk_data, ByteSlice ticket);

// Fields in order.
struct PskSelection {
  uint16_t selected_identity = 0;
  uint8_t psk[kSecretSize] = {};
  bool early_data_accepted = false;
  bool found = false;
  EngineError error = EngineError::Ok;
  ~PskSelection() { crypto::secure_wipe(this, sizeof *this); }  // its secrets end with it
};

// Decides whether `ticket` resumes this ClientHello (the whole message,
// header included). Not found (no error) when the identity is absent or the
// ticket is outside its window: a ticket with issue time and lifetime needs a
// non-zero lifetime, now_ms >= issue time, an age within the lifetime, and
// the client's obfuscated age, less age_add, within 10000 ms of the server's
// view (32-bit wrap-around, read as signed). BadPskBinder when the lookup
// fails or the matched binder is wrong (or not 32 bytes, or the index is
// 65536 or more). Early data is accepted only for identity 0 of a store
// ticket with a present, non-zero max_early_data_size not yet used, when the
// client offered it.
PskSelection check_psk_ticket(const PreSharedKeyExtension& ext, ByteSlice client_hello, const StoredTicket& ticket,
                              uint64_t now_ms, bool early_data_offered, bool from_store);

// The identity a server's tickets are bound to: a digest of its leaf
// certificate and signing public key. A ticket is only accepted by the
// identity that issued it.
void ticket_issuer(const ServerHandshakeConfig& config, uint8_t out[kSecretSize]);

// The server's PSK choice for a ClientHello that offered pre_shared_key:
// first the configured ticket (not from the store), then, once the store's
// expired entries are dropped, its entries issued before the configuration's
// horizon by this server identity, in order; the first found wins. A store
// entry that accepts early data is marked used at once (when the mark cannot
// be recorded, the PSK is used without early data). now_ms is the
// configuration's time. Not found (no error) means a full handshake;
// BadPskBinder from any candidate ends the search with that error.
PskSelection select_resumption_psk(const ServerHandshakeConfig& config, const PreSharedKeyExtension& ext,
                                   ByteSlice client_hello, bool early_data_offered);

}  // namespace vask::tls
