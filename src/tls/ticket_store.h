// The process-wide store of session tickets this process has issued, which
// every server connection's PSK check consults. No lock: every caller holds
// the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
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
  bool used = false;  // early data has been accepted on this ticket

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
};

// At most 64 tickets in issue order, oldest first. Invariant: count <= 64 and
// entries [0, count) own their ticket bytes; the rest are zero.
class TicketStore {
 public:
  TicketStore() = default;
  ~TicketStore() { clear(); }
  TicketStore(const TicketStore&) = delete;
  TicketStore& operator=(const TicketStore&) = delete;

  size_t count() const { return count_; }
  StoredTicket* entries() { return entries_; }
  const StoredTicket& entry(size_t i) const { return entries_[i]; }

  // Records an issued ticket. Lifetime 0: nothing is stored. The same ticket
  // bytes as an existing entry: that entry is updated in place (PSK, lifetime,
  // age_add, issue time, max_early_data_size, used cleared). Otherwise the
  // bytes are copied and appended, dropping the oldest entry first when 64
  // are held. OutOfMemory when the copy cannot be made (store unchanged).
  EngineError record(const TicketRecord& r);

  // Marks entry i (< count) as having carried early data.
  void mark_used(size_t i) { entries_[i].used = true; }

  // Frees every entry.
  void clear();

 private:
  StoredTicket entries_[kTicketStoreCapacity];
  size_t count_ = 0;
};

// The one store of the process, created empty on first use and never freed
// before exit.
TicketStore& process_ticket_store();

}  // namespace vask::tls
