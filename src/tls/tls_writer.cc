/*
 * Appends big-endian integers and raw bytes to a ByteBuffer and fills in length fields once their
 * contents are written. reserve_slot notes where the zero bytes were placed, and tls_patch_length
 * derives the length from how far the buffer has grown since. A slot must therefore be patched
 * right after the last byte it counts, before anything outside it is appended.
 */
#include "tls/tls_writer.h"

namespace vask::tls {

EngineError tls_write_bytes(ByteBuffer& w, ByteSlice bytes) {
  if (bytes.len == 0) return EngineError::Ok;
  return w.append(bytes);
}

EngineError tls_write_u8(ByteBuffer& w, uint8_t value) { return w.append_byte(value); }

EngineError tls_write_u16(ByteBuffer& w, uint16_t value) {
  const uint8_t b[2] = {uint8_t(value >> 8), uint8_t(value)};
  return w.append(b, 2);
}

EngineError tls_write_u24(ByteBuffer& w, uint32_t value) {
  const uint8_t b[3] = {uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  return w.append(b, 3);
}

EngineError tls_write_u32(ByteBuffer& w, uint32_t value) {
  const uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  return w.append(b, 4);
}

static EngineError reserve_slot(ByteBuffer& w, uint8_t width, LengthSlot* slot) {
  const uint8_t zeros[3] = {0, 0, 0};
  // Taken before the append, which moves the end past the slot.
  const size_t position = w.size();
  EngineError e = w.append(zeros, width);
  if (!ok(e)) return e;
  slot->position = position;
  slot->width = width;
  return EngineError::Ok;
}

EngineError tls_reserve_u8_length(ByteBuffer& w, LengthSlot* slot) { return reserve_slot(w, 1, slot); }
EngineError tls_reserve_u16_length(ByteBuffer& w, LengthSlot* slot) { return reserve_slot(w, 2, slot); }
EngineError tls_reserve_u24_length(ByteBuffer& w, LengthSlot* slot) { return reserve_slot(w, 3, slot); }

EngineError tls_patch_length(ByteBuffer& w, LengthSlot slot) {
  // For a 2-byte slot at position 4 in a buffer of 306 bytes, count is 300, stored as 01 2c.
  const size_t count = w.size() - slot.position - slot.width;
  const size_t limit = slot.width == 1 ? 0xff : slot.width == 2 ? 0xffff : 0xffffff;
  if (count > limit) return EngineError::EncodingError;
  // The slot keeps an offset, so the address is worked out here, after any growth that could have
  // moved the storage.
  uint8_t* p = w.data() + slot.position;
  for (int i = slot.width - 1; i >= 0; --i) {
    p[i] = uint8_t(count >> (8 * (slot.width - 1 - i)));
  }
  return EngineError::Ok;
}

EngineError tls_begin_message(ByteBuffer& w, uint8_t type, LengthSlot* slot) {
  EngineError e = tls_write_u8(w, type);
  if (!ok(e)) return e;
  return tls_reserve_u24_length(w, slot);
}

}  // namespace vask::tls
