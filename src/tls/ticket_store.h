// The process-wide store of session tickets this process has issued, which
// every server connection's PSK check consults. No lock: every caller holds
// the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "common/vec.h"
#include "crypto/secure_wipe.h"
#include "tls/tls_wire.h"

namespace vask::tls {

inline constexpr size_t kTicketStoreCapacity = 64;

// One issued ticket. The configured ticket of a server configuration uses
// the same record with only ticket and psk filled (ticket then borrowed) and
// every flag false. Invariant: ticket is null exactly when ticket_len is 0.
struct StoredTicket {
  uint8_t* ticket = nullptr;  // owned by the store for store entries
  size_t ticket_len = 0;
  uint64_t issue_time_ms = 0;
  bool issue_time_present = false;
  uint32_t lifetime = 0;  // seconds
  bool lifetime_present = false;
  uint32_t age_add = 0;
  uint32_t max_early_data_size = 0;
  bool max_early_data_size_present = false;
  uint8_t psk[kSecretSize] = {};
  bool used = false;  // early data has been accepted on these ticket bytes
  // The server identity (certificate and signing key) that issued it.
  uint8_t issuer[kSecretSize] = {};
  uint64_t serial = 0;  // issue order in the store; kept when issued again

  ByteSlice ticket_bytes() const { return ByteSlice(ticket, ticket_len); }
};

// What issuing records about one ticket.
struct TicketRecord {
  ByteSlice ticket;  // 1..4096 bytes, copied
  uint64_t issue_time_ms = 0;
  uint32_t lifetime = 0;
  uint32_t age_add = 0;
  uint32_t max_early_data_size = 0;
  bool max_early_data_size_present = false;
  uint8_t psk[kSecretSize] = {};
  uint8_t issuer[kSecretSize] = {};
  ~TicketRecord() { crypto::secure_wipe(this, sizeof *this); }  // its secrets end with it
};

// At most 64 tickets in issue order, oldest first, and the digests of every
// ticket that ever carried early data. Invariants: count <= 64; entries
// [0, count) own their ticket bytes, ascend by serial and have serials below
// the horizon; the rest are zero; an entry whose ticket bytes are in the
// spent register is marked used.
class TicketStore {
 public:
  TicketStore() = default;
  ~TicketStore() { clear(); }
  TicketStore(const TicketStore&) = delete;
  TicketStore& operator=(const TicketStore&) = delete;

  size_t count() const { return count_; }
  StoredTicket* entries() { return entries_; }
  const StoredTicket& entry(size_t i) const { return entries_[i]; }

  // Every entry recorded from now on gets a serial at or above this: a
  // connection that keeps the horizon of its creation sees only the tickets
  // issued before it.
  uint64_t horizon() const { return next_serial_; }

  // Records an issued ticket, after dropping the entries expired at its
  // issue time. Lifetime 0: nothing is stored. The same ticket bytes as an
  // existing entry: that entry is updated in place (PSK, lifetime, age_add,
  // issue time, max_early_data_size, issuer; its serial and used mark kept).
  // Otherwise the bytes are copied and appended, dropping the oldest entry
  // first when 64 are held; the new entry is marked used when these ticket
  // bytes carried early data before. OutOfMemory when the copy cannot be
  // made (store unchanged).
  EngineError record(const TicketRecord& r);

  // Marks entry i (< count) as having carried early data, for good: the
  // mark outlives the entry, so issuing the same bytes again never allows
  // early data on them. OutOfMemory when the register cannot grow (nothing
  // marked: the caller must not accept the early data).
  EngineError mark_used(size_t i);

  // Drops (and wipes) every entry whose lifetime has passed at now_ms.
  // Entries issued after now_ms (another clock) are kept.
  void drop_expired(uint64_t now_ms);

  // Frees and wipes every entry; the spent register stays.
  void clear();

 private:
  struct Digest {
    uint8_t bytes[kSecretSize];
  };
  bool spent(const Digest& d) const;
  void drop_at(size_t i);

  StoredTicket entries_[kTicketStoreCapacity];
  size_t count_ = 0;
  uint64_t next_serial_ = 0;
  Vec<Digest> spent_;  // unordered; one per ticket that carried early data
};

// The one store of the process, created empty on first use and never freed
// before exit.
TicketStore& process_ticket_store();

}  // namespace vask::tls
