// Appending TLS structures to a byte buffer, with deferred length prefixes:
// reserve a zero-filled slot, write what it counts (inner slots reserved and
// patched in between), then patch it. Inner slots are patched before outer
// ones, so an outer count includes the finished inner length fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/slice.h"

namespace vask::tls {

// A reserved length field. Invariant: position + width <= the writer's size
// while the slot is open; width is 1, 2 or 3.
struct LengthSlot {
  size_t position = 0;
  uint8_t width = 0;
};

// Each append returns OutOfMemory when the buffer cannot grow (also when its
// length would overflow) and then leaves it unchanged.
EngineError tls_write_bytes(ByteBuffer& w, ByteSlice bytes);
EngineError tls_write_u8(ByteBuffer& w, uint8_t value);
EngineError tls_write_u16(ByteBuffer& w, uint16_t value);
EngineError tls_write_u24(ByteBuffer& w, uint32_t value);  // low 24 bits
EngineError tls_write_u32(ByteBuffer& w, uint32_t value);

// Append 1, 2 or 3 zero bytes and describe them in *slot. OutOfMemory as above.
EngineError tls_reserve_u8_length(ByteBuffer& w, LengthSlot* slot);
EngineError tls_reserve_u16_length(ByteBuffer& w, LengthSlot* slot);
EngineError tls_reserve_u24_length(ByteBuffer& w, LengthSlot* slot);

// Stores the number of bytes written after the slot into it, big-endian.
// EncodingError when that count does not fit the slot's width (256 or more
// for 1 byte, over 65535 for 2, over 16777215 for 3); the slot is then left
// zero and the caller abandons the message.
EngineError tls_patch_length(ByteBuffer& w, LengthSlot slot);

// Starts a handshake message: the type byte and a reserved u24 length slot.
EngineError tls_begin_message(ByteBuffer& w, uint8_t type, LengthSlot* slot);

// Chains writer steps for a message builder: the first failure is kept in
// `e` and every later step is skipped, so a builder checks once at the end.
struct MessageWriter {
  ByteBuffer& w;
  EngineError e = EngineError::Ok;

  void bytes(ByteSlice b) {
    if (ok(e)) e = tls_write_bytes(w, b);
  }
  void u8(uint8_t v) {
    if (ok(e)) e = tls_write_u8(w, v);
  }
  void u16(uint16_t v) {
    if (ok(e)) e = tls_write_u16(w, v);
  }
  void u32(uint32_t v) {
    if (ok(e)) e = tls_write_u32(w, v);
  }
  // Reserves a slot of 1, 2 or 3 bytes.
  LengthSlot open(uint8_t width) {
    LengthSlot s;
    if (!ok(e)) return s;
    e = width == 1 ? tls_reserve_u8_length(w, &s) : width == 2 ? tls_reserve_u16_length(w, &s)
                                                                : tls_reserve_u24_length(w, &s);
    return s;
  }
  void close(LengthSlot s) {
    if (ok(e)) e = tls_patch_length(w, s);
  }
  // Type byte and u24 slot of a handshake message.
  LengthSlot message(uint8_t type) {
    u8(type);
    return open(3);
  }
  // u16 type and u16 data slot of an extension.
  LengthSlot extension(uint16_t type) {
    u16(type);
    return open(2);
  }
};

}  // namespace vask::tls
