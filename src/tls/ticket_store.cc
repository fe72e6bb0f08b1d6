#include "tls/ticket_store.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace vask::tls {

static void fill(StoredTicket& e, const TicketRecord& r) {
  std::memcpy(e.psk, r.psk, kSecretSize);
  e.lifetime = r.lifetime;
  e.lifetime_present = true;
  e.age_add = r.age_add;
  e.issue_time_ms = r.issue_time_ms;
  e.issue_time_present = true;
  e.max_early_data_size = r.max_early_data_size_present ? r.max_early_data_size : 0;
  e.max_early_data_size_present = r.max_early_data_size_present;
  e.used = false;
}

EngineError TicketStore::record(const TicketRecord& r) {
  if (r.lifetime == 0) return EngineError::Ok;
  for (size_t i = 0; i < count_; ++i) {
    if (entries_[i].ticket_bytes().equals(r.ticket)) {
      fill(entries_[i], r);
      return EngineError::Ok;
    }
  }
  if (r.ticket.len == 0) return EngineError::Ok;
  auto* copy = static_cast<uint8_t*>(std::malloc(r.ticket.len));
  if (!copy) return EngineError::OutOfMemory;
  std::memcpy(copy, r.ticket.ptr, r.ticket.len);
  if (count_ == kTicketStoreCapacity) {
    std::free(entries_[0].ticket);
    std::memmove(static_cast<void*>(entries_), entries_ + 1, (count_ - 1) * sizeof(StoredTicket));
    --count_;
  }
  StoredTicket& e = entries_[count_];
  e = StoredTicket();
  e.ticket = copy;
  e.ticket_len = r.ticket.len;
  fill(e, r);
  ++count_;
  return EngineError::Ok;
}

void TicketStore::clear() {
  for (size_t i = 0; i < count_; ++i) {
    std::free(entries_[i].ticket);
    entries_[i] = StoredTicket();
  }
  count_ = 0;
}

TicketStore& process_ticket_store() {
  // Never destroyed: connections may still refer to it during interpreter
  // teardown.
  alignas(TicketStore) static unsigned char storage[sizeof(TicketStore)];
  static TicketStore* store = new (storage) TicketStore();
  return *store;
}

}  // namespace vask::tls
