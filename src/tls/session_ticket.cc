/*
 * Handles resumption tickets for both ends of a connection. The server half checks and writes
 * NewSessionTicket messages, derives the PSK of an issued ticket and records it in the
 * TicketStore; the client half parses the message, makes an owned ReceivedTicket of it and keeps a
 * bounded list. Both ends derive the PSK from the resumption master secret and the ticket nonce,
 * so it is never sent. Parsed slices borrow the message body, while a ReceivedTicket owns its
 * bytes until received_ticket_free.
 */
#include "tls/session_ticket.h"

#include <cstdlib>
#include <cstring>

#include "tls/key_schedule.h"
#include "tls/tls_reader.h"
#include "tls/tls_writer.h"

namespace vask::tls {

EngineError check_new_session_ticket_fields(const NewSessionTicketFields& f) {
  if (f.nonce.len > kMaxTicketNonceSize) return EngineError::EncodingError;
  if (f.ticket.len == 0 || f.ticket.len > kMaxTicketSize) return EngineError::EncodingError;
  // The early_data extension added by the writer takes 8 bytes: 2 for the type, 2 for the length
  // and 4 for the value. They are set aside here so that the combined list stays within the limit.
  const size_t extra = f.max_early_data_size_present ? 8 : 0;
  if (f.extensions.len > kMaxTicketExtensionsSize - extra) return EngineError::EncodingError;
  EngineError e = tls_walk_extensions(f.extensions, [&](const TlsExtension& x) -> EngineError {
    // The writer appends early_data itself when the size is present, so one in the caller's bytes
    // would make the type appear twice.
    if (f.max_early_data_size_present && x.type == ext_code(TlsExtensionType::EarlyData))
      return EngineError::EncodingError;
    return EngineError::Ok;
  });
  // Malformed extension bytes are the caller's mistake here, so a failure of the walk itself is
  // also reported as EncodingError.
  return ok(e) ? e : EngineError::EncodingError;
}

EngineError write_new_session_ticket(ByteBuffer& w, const NewSessionTicketFields& f) {
  // Checking before the first write means bad fields leave w untouched. A write that fails later
  // can leave part of a message in it.
  EngineError e = check_new_session_ticket_fields(f);
  if (!ok(e)) return e;
  LengthSlot body, nonce, ticket, exts;
  if (!ok(e = tls_begin_message(w, static_cast<uint8_t>(HandshakeType::NewSessionTicket), &body))) return e;
  if (!ok(e = tls_write_u32(w, f.lifetime))) return e;
  if (!ok(e = tls_write_u32(w, f.age_add))) return e;
  if (!ok(e = tls_reserve_u8_length(w, &nonce))) return e;
  if (!ok(e = tls_write_bytes(w, f.nonce))) return e;
  if (!ok(e = tls_patch_length(w, nonce))) return e;
  if (!ok(e = tls_reserve_u16_length(w, &ticket))) return e;
  if (!ok(e = tls_write_bytes(w, f.ticket))) return e;
  if (!ok(e = tls_patch_length(w, ticket))) return e;
  if (!ok(e = tls_reserve_u16_length(w, &exts))) return e;
  if (!ok(e = tls_write_bytes(w, f.extensions))) return e;
  if (f.max_early_data_size_present) {
    if (!ok(e = tls_write_u16(w, ext_code(TlsExtensionType::EarlyData)))) return e;
    if (!ok(e = tls_write_u16(w, 4))) return e;
    if (!ok(e = tls_write_u32(w, f.max_early_data_size))) return e;
  }
  if (!ok(e = tls_patch_length(w, exts))) return e;
  // The body length goes in last, when everything it spans is written. A 2-byte nonce, a 32-byte
  // ticket and early data alone give 4 + 4 + 3 + 34 + 2 + 8 = 55.
  return tls_patch_length(w, body);
}

IssuedTicketPsk issued_ticket_psk(const uint8_t resumption_master_secret[kSecretSize], bool secret_present,
                                  ByteSlice nonce) {
  IssuedTicketPsk out;
  // Without a secret the result has present false, which callers must test before using psk.
  if (!secret_present) return out;
  derive_ticket_psk(resumption_master_secret, nonce, out.psk);
  out.present = true;
  return out;
}

EngineError record_issued_ticket(TicketStore& store, const NewSessionTicketFields& f,
                                 const uint8_t psk[kSecretSize], const uint8_t issuer[kSecretSize],
                                 uint64_t now_us) {
  TicketRecord r;
  r.ticket = f.ticket;
  // Rounded down to whole milliseconds, so 1999 us is stored as 1 and the recorded time is never
  // later than the real one.
  r.issue_time_ms = now_us / 1000;
  r.lifetime = f.lifetime;
  r.age_add = f.age_add;
  r.max_early_data_size = f.max_early_data_size;
  r.max_early_data_size_present = f.max_early_data_size_present;
  std::memcpy(r.psk, psk, kSecretSize);
  std::memcpy(r.issuer, issuer, kSecretSize);
  return store.record(r);
}

EngineError parse_new_session_ticket(ByteSlice body, ParsedNewSessionTicket* out) {
  constexpr EngineError kRefused = EngineError::ProtocolViolation;
  *out = ParsedNewSessionTicket();
  // The two 4-byte numbers and the nonce's length byte alone take 9 bytes.
  if (body.len < 9) return kRefused;
  TlsCursor c(body);
  TlsCursor nonce, ticket, exts;
  if (!ok(tls_read_u32(c, &out->lifetime)) || !ok(tls_read_u32(c, &out->age_add)) ||
      !ok(tls_read_u8_vector(c, &nonce)) || !ok(tls_read_u16_vector(c, &ticket)) ||
      !ok(tls_read_u16_vector(c, &exts)) || !c.at_end())
    return kRefused;
  if (ticket.bytes.len == 0 || ticket.bytes.len > kMaxTicketSize) return kRefused;
  if (exts.bytes.len > kMaxTicketExtensionsSize) return kRefused;
  EngineError e = tls_walk_extensions(exts.bytes, [&](const TlsExtension& x) -> EngineError {
    // Other extensions are not interpreted, but their bytes stay in out->extensions.
    if (x.type != ext_code(TlsExtensionType::EarlyData)) return EngineError::Ok;
    TlsCursor d(x.data);
    if (x.data.len != 4 || !ok(tls_read_u32(d, &out->max_early_data_size))) return kRefused;
    out->max_early_data_size_present = true;
    return EngineError::Ok;
  });
  if (!ok(e)) return kRefused;
  // The slices are set only after all checks have passed, whereas the numbers above may already be
  // filled in when the message is refused.
  out->nonce = nonce.bytes;
  out->ticket = ticket.bytes;
  out->extensions = exts.bytes;
  return EngineError::Ok;
}

static bool copy_bytes(ByteSlice s, uint8_t** out, size_t* out_len) {
  *out = nullptr;
  *out_len = 0;
  // An empty slice gives a null pointer and success. This also avoids malloc(0), whose null result
  // could be mistaken for running out of memory.
  if (s.len == 0) return true;
  auto* p = static_cast<uint8_t*>(std::malloc(s.len));
  if (!p) return false;
  std::memcpy(p, s.ptr, s.len);
  *out = p;
  *out_len = s.len;
  return true;
}

EngineError received_ticket_make(const ParsedNewSessionTicket& t, const uint8_t resumption_master_secret[kSecretSize],
                                 ReceivedTicket* out) {
  ReceivedTicket r;
  // The chain stops at the first failed copy. The pointers not yet reached must still be null from
  // r's defaults, because received_ticket_free passes all three to std::free.
  if (!copy_bytes(t.nonce, &r.nonce, &r.nonce_len) || !copy_bytes(t.ticket, &r.ticket, &r.ticket_len) ||
      !copy_bytes(t.extensions, &r.extensions, &r.extensions_len)) {
    received_ticket_free(&r);
    return EngineError::OutOfMemory;
  }
  r.lifetime = t.lifetime;
  r.age_add = t.age_add;
  r.max_early_data_size = t.max_early_data_size;
  r.max_early_data_size_present = t.max_early_data_size_present;
  derive_ticket_psk(resumption_master_secret, t.nonce, r.psk);
  r.psk_present = true;
  *out = r;
  return EngineError::Ok;
}

// The final reset drops the freed pointers, so nothing in *t refers to released memory afterwards.
void received_ticket_free(ReceivedTicket* t) {
  std::free(t->nonce);
  std::free(t->ticket);
  std::free(t->extensions);
  *t = ReceivedTicket();
}

// Takes over the buffers of t: the struct is copied but its bytes are not, so the caller must not
// free them afterwards. A full list gives up its oldest ticket, at index 0.
void ReceivedTickets::push(ReceivedTicket t) {
  if (count_ == kMaxReceivedTickets) {
    received_ticket_free(&items_[0]);
    // The ranges overlap, hence memmove. With four slots, A B C D becomes B C D D; the count drops
    // to 3 and the new ticket overwrites the second D, so no buffer keeps two owners.
    std::memmove(static_cast<void*>(items_), items_ + 1, (count_ - 1) * sizeof(ReceivedTicket));
    --count_;
  }
  items_[count_++] = t;
}

void ReceivedTickets::clear() {
  // Slots from count_ upwards hold nothing to release, so the loop stops there.
  for (size_t i = 0; i < count_; ++i) received_ticket_free(&items_[i]);
  count_ = 0;
}

}  // namespace vask::tls
