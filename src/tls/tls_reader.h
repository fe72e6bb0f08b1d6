// Reading TLS structures: a byte cursor with its readers, the rule that takes
// one complete handshake message from a CRYPTO receive buffer, and the walk
// over an extension list with its duplicate-type rule.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"

namespace vask::tls {

// Borrowed bytes and a read position. Invariant: pos <= bytes.len. Readers
// advance pos only on success; the user checks at_end() wherever a
// structure must end exactly.
struct TlsCursor {
  ByteSlice bytes;
  size_t pos = 0;

  TlsCursor() = default;
  explicit TlsCursor(ByteSlice b) : bytes(b) {}
  size_t remaining() const { return bytes.len - pos; }
  bool at_end() const { return pos == bytes.len; }
  // The bytes read so far.
  ByteSlice consumed() const { return bytes.sub(0, pos); }
};

// Fixed-width big-endian integers. Truncated when too few bytes remain.
EngineError tls_read_u8(TlsCursor& c, uint8_t* out);
EngineError tls_read_u16(TlsCursor& c, uint16_t* out);
EngineError tls_read_u24(TlsCursor& c, uint32_t* out);
EngineError tls_read_u32(TlsCursor& c, uint32_t* out);
// The next n bytes as a borrowed slice. Truncated when fewer remain.
EngineError tls_read_bytes(TlsCursor& c, size_t n, ByteSlice* out);

// A length-prefixed vector (u8, u16 or u24 length) as a sub-cursor at 0; the
// cursor moves past the vector. Truncated when the length field is short or
// the vector runs past the end.
EngineError tls_read_u8_vector(TlsCursor& c, TlsCursor* out);
EngineError tls_read_u16_vector(TlsCursor& c, TlsCursor* out);
EngineError tls_read_u24_vector(TlsCursor& c, TlsCursor* out);

// One handshake message borrowed from a receive buffer.
struct HandshakeMessage {
  uint8_t type = 0;
  ByteSlice body;   // the body alone
  ByteSlice whole;  // header and body, as fed into the transcript
};

// Looks at the start of `available` (the unread, contiguous CRYPTO bytes of
// one epoch). True with *out filled when a whole message is there; false
// when more data is awaited (fewer than 4 bytes, or fewer than 4 + length).
// Consuming whole.len bytes is the caller's, once its state machine has
// accepted the message.
bool tls_next_message(ByteSlice available, HandshakeMessage* out);

// One entry of an extension list.
struct TlsExtension {
  uint16_t type = 0;
  ByteSlice data;
};

// The set of extension types seen in one list: one bit per u16 type (8 KiB),
// cleared per list; meant to live on the stack.
class ExtensionTypeSet {
 public:
  ExtensionTypeSet();
  // False when the type was already present; marks it in any case.
  bool insert(uint16_t type);

 private:
  uint64_t bits_[65536 / 64];
};

// Walks the entries of an extension list (the bytes inside the list's u16
// length, or a caller's bare entry sequence): each a u16 type and a u16
// length data vector. visit(const TlsExtension&) returns an EngineError; the
// first non-Ok result ends the walk and is returned. Truncated when an entry
// is cut short; EncodingError when a type repeats (interpreted or not). The
// list must be consumed exactly, which the entry rule already ensures.
template <typename Visit>
EngineError tls_walk_extensions(ByteSlice list, Visit&& visit) {
  ExtensionTypeSet seen;
  TlsCursor c(list);
  while (!c.at_end()) {
    TlsExtension ext;
    TlsCursor data;
    EngineError e = tls_read_u16(c, &ext.type);
    if (!ok(e)) return e;
    e = tls_read_u16_vector(c, &data);
    if (!ok(e)) return e;
    if (!seen.insert(ext.type)) return EngineError::EncodingError;
    ext.data = data.bytes;
    e = visit(static_cast<const TlsExtension&>(ext));
    if (!ok(e)) return e;
  }
  return EngineError::Ok;
}

}  // namespace vask::tls
