// NewSessionTicket (RFC 8446 section 4.6.1): the server's writer with the
// checks on the application's ticket fields, the client's reader, and the
// client's list of received tickets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/slice.h"
#include "crypto/secure_wipe.h"
#include "tls/ticket_store.h"
#include "tls/tls_wire.h"

namespace vask::tls {

inline constexpr size_t kMaxTicketSize = 4096;
inline constexpr size_t kMaxTicketExtensionsSize = 4096;
inline constexpr size_t kMaxTicketNonceSize = 255;
inline constexpr size_t kMaxReceivedTickets = 8;

// The fields of a ticket the application issues. Slices borrowed.
struct NewSessionTicketFields {
  uint32_t lifetime = 0;  // seconds
  uint32_t age_add = 0;
  ByteSlice nonce;
  ByteSlice ticket;
  ByteSlice extensions;  // complete entries, without an outer length
  uint32_t max_early_data_size = 0;
  bool max_early_data_size_present = false;  // appends an early_data entry
};

// Checks the application's fields: nonce at most 255 bytes, ticket 1..4096
// bytes, extensions (plus 8 bytes for the early_data entry when
// max_early_data_size is given) at most 4096 bytes, the extensions a
// sequence of complete entries without a repeated type, and no early_data
// entry of the caller's own when max_early_data_size is given.
// EncodingError for any of these.
EngineError check_new_session_ticket_fields(const NewSessionTicketFields& f);

// Checks the fields as above, then appends one NewSessionTicket message to w.
// EncodingError as above; OutOfMemory.
EngineError write_new_session_ticket(ByteBuffer& w, const NewSessionTicketFields& f);

// The PSK of a ticket issued under a resumption master secret (none when the
// server does not hold one yet).
struct IssuedTicketPsk {
  uint8_t psk[kSecretSize] = {};
  bool present = false;
  ~IssuedTicketPsk() { crypto::secure_wipe(this, sizeof *this); }  // its secrets end with it
};
IssuedTicketPsk issued_ticket_psk(const uint8_t resumption_master_secret[kSecretSize], bool secret_present,
                                  ByteSlice nonce);

// Records a ticket that has been sent with its PSK in the store, bound to
// the issuing server identity (ticket_issuer), its issue time the caller's
// clock (microseconds) in milliseconds. Lifetime 0 stores nothing.
// OutOfMemory when the bytes cannot be copied.
EngineError record_issued_ticket(TicketStore& store, const NewSessionTicketFields& f,
                                 const uint8_t psk[kSecretSize], const uint8_t issuer[kSecretSize],
                                 uint64_t now_us);

// A received NewSessionTicket body, slices borrowing it.
struct ParsedNewSessionTicket {
  uint32_t lifetime = 0;
  uint32_t age_add = 0;
  ByteSlice nonce;
  ByteSlice ticket;
  ByteSlice extensions;  // the list's contents
  uint32_t max_early_data_size = 0;
  bool max_early_data_size_present = false;
};

// Reads a NewSessionTicket body: at least 9 bytes, lifetime, age_add, u8
// nonce, u16 ticket of 1..4096 bytes, u16 extensions of at most 4096 bytes
// ending the body; extensions without repeats, early_data exactly 4 bytes.
// No lifetime limit. Every refusal is ProtocolViolation.
EngineError parse_new_session_ticket(ByteSlice body, ParsedNewSessionTicket* out);

// A client's record of one NewSessionTicket, fields in order. Owns its byte
// copies (null when empty); release with received_ticket_free.
struct ReceivedTicket {
  uint8_t* nonce = nullptr;
  size_t nonce_len = 0;
  uint8_t* ticket = nullptr;
  size_t ticket_len = 0;
  uint8_t* extensions = nullptr;
  size_t extensions_len = 0;
  uint32_t lifetime = 0;
  uint32_t age_add = 0;
  uint32_t max_early_data_size = 0;
  bool max_early_data_size_present = false;
  uint8_t psk[kSecretSize] = {};
  bool psk_present = false;
};

// Makes the owned record of a parsed ticket with the PSK derived from the
// resumption master secret and the nonce. OutOfMemory (nothing kept).
EngineError received_ticket_make(const ParsedNewSessionTicket& t, const uint8_t resumption_master_secret[kSecretSize],
                                 ReceivedTicket* out);
void received_ticket_free(ReceivedTicket* t);

// The last 8 tickets a client received, oldest first. Invariant: count <= 8;
// entries [0, count) own their bytes.
class ReceivedTickets {
 public:
  ReceivedTickets() = default;
  ~ReceivedTickets() { clear(); }
  ReceivedTickets(const ReceivedTickets&) = delete;
  ReceivedTickets& operator=(const ReceivedTickets&) = delete;

  size_t count() const { return count_; }
  const ReceivedTicket& operator[](size_t i) const { return items_[i]; }
  // Takes ownership of t's bytes; a full list frees its oldest first.
  void push(ReceivedTicket t);
  void clear();

 private:
  ReceivedTicket items_[kMaxReceivedTickets];
  size_t count_ = 0;
};

}  // namespace vask::tls
