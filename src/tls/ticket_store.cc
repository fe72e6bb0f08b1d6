/*
 * Keeps issued tickets in a fixed array in serial order and remembers, by SHA-256 digest, which
 * ticket bytes have carried early data. record drops expired entries, then refreshes a matching
 * entry or appends a copy, asking the digest register whether the bytes are already spent.
 * mark_used feeds that register, which drop_at and clear leave alone, so a mark survives its
 * entry.
 */
#include "tls/ticket_store.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/secure_wipe.h"
#include "crypto/sha256.h"

namespace vask::tls {
namespace {

void fill(StoredTicket& e, const TicketRecord& r) {
  std::memcpy(e.psk, r.psk, kSecretSize);
  e.lifetime = r.lifetime;
  e.lifetime_present = true;
  e.age_add = r.age_add;
  e.issue_time_ms = r.issue_time_ms;
  e.issue_time_present = true;
  e.max_early_data_size = r.max_early_data_size_present ? r.max_early_data_size : 0;
  e.max_early_data_size_present = r.max_early_data_size_present;
  std::memcpy(e.issuer, r.issuer, kSecretSize);
}

bool expired(const StoredTicket& e, uint64_t now_ms) {
  // The first test keeps the unsigned subtraction from wrapping when the issue time lies ahead.
  // With lifetime 10 issued at 5000 ms, an entry is kept at 15000 and expired at 15001.
  return now_ms > e.issue_time_ms && now_ms - e.issue_time_ms > uint64_t(e.lifetime) * 1000;
}

}  // namespace

bool TicketStore::spent(const Digest& d) const {
  for (const Digest& s : spent_)
    if (std::memcmp(s.bytes, d.bytes, kSecretSize) == 0) return true;
  return false;
}

void TicketStore::drop_at(size_t i) {
  // Freed first, since the wipe zeroes the pointer.
  std::free(entries_[i].ticket);
  crypto::secure_wipe(&entries_[i], sizeof(StoredTicket));
  std::memmove(static_cast<void*>(entries_ + i), entries_ + i + 1, (count_ - i - 1) * sizeof(StoredTicket));
  --count_;
  // The slot the move left behind still holds the last entry's bytes.
  crypto::secure_wipe(&entries_[count_], sizeof(StoredTicket));
}

EngineError TicketStore::record(const TicketRecord& r) {
  if (r.lifetime == 0) return EngineError::Ok;
  // An expired entry with these same bytes goes too, so the ticket returns with a new serial and
  // takes its used mark from the register.
  drop_expired(r.issue_time_ms);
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
  // Evicts only once the copy exists, so a failed allocation does not cost the oldest ticket.
  if (count_ == kTicketStoreCapacity) drop_at(0);
  Digest d;
  crypto::sha256(r.ticket, d.bytes);
  StoredTicket& e = entries_[count_];
  e = StoredTicket();
  e.ticket = copy;
  e.ticket_len = r.ticket.len;
  e.serial = next_serial_++;
  e.used = spent(d);
  fill(e, r);
  ++count_;
  return EngineError::Ok;
}

EngineError TicketStore::mark_used(size_t i) {
  StoredTicket& e = entries_[i];
  Digest d;
  crypto::sha256(e.ticket_bytes(), d.bytes);
  if (!spent(d)) {
    // The digest goes in before the flag is set, so a failed push leaves the entry unmarked.
    EngineError err = spent_.push_back(d);
    if (!ok(err)) return err;
  }
  e.used = true;
  return EngineError::Ok;
}

void TicketStore::drop_expired(uint64_t now_ms) {
  // drop_at shifts the next entry into slot i, so i advances only when nothing was dropped.
  for (size_t i = 0; i < count_;) {
    if (expired(entries_[i], now_ms))
      drop_at(i);
    else
      ++i;
  }
}

void TicketStore::clear() {
  for (size_t i = 0; i < count_; ++i) {
    std::free(entries_[i].ticket);
    crypto::secure_wipe(&entries_[i], sizeof(StoredTicket));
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
