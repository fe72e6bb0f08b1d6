/*
 * Decodes a header block in two passes. decode_block walks the representations, appending text to
 * block_bytes and recording a span and an origin for each field; only after the last one does it
 * turn spans into Field slices, because block_bytes may move while it grows. Literals with
 * indexing and size updates change the dynamic table as they are read, and the table carries over
 * to the next block, so blocks have to be decoded in the order they arrived.
 */
#include "http2/hpack_decoder.h"

#include <cstring>

#include "http2/hpack_static_table.h"
#include "http2/huffman.h"

namespace vask {

namespace {

// Room for `n` more bytes, checked inline; growth is the rare case.
inline bool room(ByteBuffer& b, size_t n) { return b.capacity() - b.size() >= n || ok(b.reserve_extra(n)); }

// Appends `s`; names and values are mostly short, copied without a call.
inline bool append(ByteBuffer& b, ByteSlice s) {
  if (!room(b, s.len)) return false;
  uint8_t* dst = b.data() + b.size();
  const uint8_t* src = s.ptr;
  const size_t n = s.len;
  // Two fixed-size copies that may overlap cover the whole range. For n = 11 they take bytes 0..7
  // and 3..10, so nothing outside the n bytes is read or written. The 4..7 case below works the
  // same way.
  if (n >= 8 && n <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else if (n > 16) {
    std::memcpy(dst, src, n);
  } else {
    // At most three bytes are left here. With n = 0 the loop does not touch `src`, so an empty
    // slice may have a null pointer.
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
  b.commit(n);
  return true;
}

// hpack_lookup_index with the static table inline.
inline EngineError lookup(const HpackDecoder& d, uint64_t i, ByteSlice* name, ByteSlice* value) {
  // The subtraction is unsigned, so index 0 wraps to the largest value, fails this test and is
  // rejected by hpack_lookup_index.
  if (i - 1 < kHpackStaticCount) {
    const HpackStaticEntry& s = kHpackStaticTable[i - 1];
    *name = ByteSlice(s.name);
    *value = ByteSlice(s.value);
    return EngineError::Ok;
  }
  return hpack_lookup_index(d, i, name, value);
}

// Adds one field to the running list size; MessageTooLong past the limit.
EngineError account(const HpackDecoder& d, uint64_t name_len, uint64_t value_len,
                    uint64_t* list_size) {
  uint64_t s = *list_size;
  // The sum is checked at each step, so huge lengths cannot wrap to a small total. With a limit of
  // 65536, 2048 empty fields (32 each) just fit and one more fails. `*list_size` changes only on
  // success.
  if (__builtin_add_overflow(s, name_len, &s) || __builtin_add_overflow(s, value_len, &s) ||
      __builtin_add_overflow(s, kHpackEntryOverhead, &s) || s > d.max_list_size)
    return EngineError::MessageTooLong;
  *list_size = s;
  return EngineError::Ok;
}

// The origin of index `i`, which hpack_lookup_index has accepted.
HpackOrigin origin_of_index(const HpackDecoder& d, uint64_t i) {
  if (i <= kHpackStaticCount) return i;
  // Index 62 is position 0, the newest entry. After five insertions its number is 4 and its origin
  // 64 + 4 = 68, which cannot collide with the static origins 1..61.
  return kHpackDynamicOrigin + d.table.number(size_t(i - kHpackStaticCount - 1));
}

// Static-table text is kept by pointer; dynamic-table text is copied, since
// a later insert of the same block may evict or move it.
EngineError take_text(HpackDecoder& d, ByteSlice text, bool is_static, const uint8_t** static_ptr,
                      uint64_t* offset) {
  if (is_static) {
    *static_ptr = text.ptr;
    return EngineError::Ok;
  }
  *static_ptr = nullptr;
  *offset = d.block_bytes.size();
  return append(d.block_bytes, text) ? EngineError::Ok : EngineError::OutOfMemory;
}

// hpack_read_string, inline where fields are decoded.
inline EngineError read_string(HpackDecoder& d, HpackCursor& c, uint64_t* offset, uint64_t* length) {
  if (c.done()) return EngineError::CompressionError;
  // The Huffman flag shares its byte with the length, so it is read before hpack_read_int moves
  // the cursor on.
  bool huffman = (*c.pos & 0x80) != 0;
  uint64_t n;
  EngineError e = hpack_read_int(c, 7, &n);
  if (!ok(e)) return e;
  // Checked before the slice is formed and the cursor moved, which keeps pos <= end.
  if (n > c.left()) return EngineError::CompressionError;
  ByteSlice raw(c.pos, size_t(n));
  c.pos += n;
  *offset = d.block_bytes.size();
  if (!huffman) {
    *length = n;
    return append(d.block_bytes, raw) ? EngineError::Ok : EngineError::OutOfMemory;
  }
  // Room for the longest possible result and one byte more, which lets
  // huffman_decode take its fast path; the buffer is then trimmed.
  const size_t most = huffman_max_decoded_length(raw.len) + 1;
  if (!room(d.block_bytes, most)) return EngineError::OutOfMemory;
  // Decodes straight into the unused tail of block_bytes. Nothing is committed until the result is
  // known to be good, so a failed string leaves the size as it was.
  HuffmanResult decoded = huffman_decode(raw, d.block_bytes.data() + d.block_bytes.size(), most);
  if (!ok(decoded.error)) return EngineError::CompressionError;
  d.block_bytes.commit(decoded.length);
  *length = decoded.length;
  return EngineError::Ok;
}

// Takes name and value from one table entry. Dynamic text is copied as one run, name first: with
// 100 bytes already in block_bytes, a 4-byte name and a 6-byte value get offsets 100 and 104, and
// the size becomes 110.
EngineError decode_indexed(HpackDecoder& d, HpackCursor& c, uint64_t* list_size) {
  uint64_t index;
  EngineError e = hpack_read_int(c, 7, &index);
  if (!ok(e)) return e;
  ByteSlice name, value;
  e = lookup(d, index, &name, &value);
  if (!ok(e)) return e;
  // Accounted before copying, so an over-limit block stops before growing.
  e = account(d, name.len, value.len, list_size);
  if (!ok(e)) return e;
  HpackSpan span{nullptr, 0, name.len, nullptr, 0, value.len};
  if (index <= kHpackStaticCount) {
    span.name_static = name.ptr;
    span.value_static = value.ptr;
  } else {
    if (!room(d.block_bytes, name.len + value.len)) return EngineError::OutOfMemory;
    // Taken after the room check, which may have moved the buffer.
    uint8_t* dst = d.block_bytes.data() + d.block_bytes.size();
    span.name_offset = d.block_bytes.size();
    span.value_offset = span.name_offset + name.len;
    if (name.len) std::memcpy(dst, name.ptr, name.len);
    if (value.len) std::memcpy(dst + name.len, value.ptr, value.len);
    d.block_bytes.commit(name.len + value.len);
  }
  HpackOrigin origin = origin_of_index(d, index);
  e = d.decoded.push_back(span);
  if (!ok(e)) return e;
  return d.origins.push_back(HpackFieldOrigin{origin, origin, kHpackLiteral});
}

// Index 0 means the name is spelled out as a string before the value; otherwise the index supplies
// only the name. `prefix_bits` is the width of that index: 6 with indexing, 4 without.
EngineError decode_literal(HpackDecoder& d, HpackCursor& c, int prefix_bits, bool with_indexing,
                           uint64_t* list_size) {
  uint64_t name_index;
  EngineError e = hpack_read_int(c, prefix_bits, &name_index);
  if (!ok(e)) return e;
  HpackSpan span{};
  HpackFieldOrigin origin{kHpackLiteral, kHpackLiteral, kHpackLiteral};
  if (name_index != 0) {
    ByteSlice name, unused;
    e = lookup(d, name_index, &name, &unused);
    if (!ok(e)) return e;
    span.name_length = name.len;
    // Has to come before the insert below, which shifts the dynamic indices so that `name_index`
    // would no longer denote this entry.
    origin.name = origin_of_index(d, name_index);
    if (!ok(take_text(d, name, name_index <= kHpackStaticCount, &span.name_static, &span.name_offset)))
      return EngineError::OutOfMemory;
  } else {
    e = read_string(d, c, &span.name_offset, &span.name_length);
    if (!ok(e)) return e;
  }
  e = read_string(d, c, &span.value_offset, &span.value_length);
  if (!ok(e)) return e;
  // The decoded lengths are known only now, since a Huffman string may expand. Checking before the
  // insert keeps a field that exceeds the list limit out of the table.
  e = account(d, span.name_length, span.value_length, list_size);
  if (!ok(e)) return e;
  if (with_indexing) {
    // The name is static text or the copy in block_bytes, never the table
    // itself: the insert may evict the entry the name came from.
    const uint8_t* base = d.block_bytes.data();
    const uint8_t* name_ptr = span.name_static ? span.name_static : base + span.name_offset;
    // insert also returns Ok when an entry is too large to keep, so only a change in the counter
    // shows that it was stored. The old counter value is then the number of the new entry: the
    // first one gets origin 64 + 0.
    uint64_t before = d.table.inserted();
    e = d.table.insert(ByteSlice(name_ptr, span.name_length), ByteSlice(base + span.value_offset, span.value_length));
    if (!ok(e)) return e;
    if (d.table.inserted() != before) origin.inserted = kHpackDynamicOrigin + before;
  }
  e = d.decoded.push_back(span);
  if (!ok(e)) return e;
  return d.origins.push_back(origin);
}

EngineError decode_block(HpackDecoder& d, ByteSlice block) {
  HpackCursor c(block);
  uint64_t list_size = 0;
  bool field_seen = false;
  while (!c.done()) {
    uint8_t b = *c.pos;
    EngineError e;
    // The highest set bit selects the form, so the tests must run from the largest value down.
    // 0x82 is indexed field 2, 0x41 a literal with indexing whose name is index 1, and 0x20 a size
    // update to 0.
    if (b >= 0x80) {
      e = decode_indexed(d, c, &list_size);
    } else if (b >= 0x40) {
      e = decode_literal(d, c, 6, true, &list_size);
    } else if (b >= 0x20) {
      // Size updates may stand only ahead of the first field. Several in a row are accepted,
      // because the `continue` below leaves `field_seen` unset.
      if (field_seen) return EngineError::CompressionError;
      uint64_t size;
      e = hpack_read_int(c, 5, &size);
      if (!ok(e)) return e;
      // set_max_size relies on its caller for this check; without it the peer could raise the
      // table above what this side announced.
      if (size > d.table.ceiling()) return EngineError::CompressionError;
      d.table.set_max_size(size);
      continue;
    } else {
      // Without indexing (0x00..0x0f) and never indexed (0x10..0x1f) decode
      // alike; the never-indexed marking is not kept.
      e = decode_literal(d, c, 4, false, &list_size);
    }
    if (!ok(e)) return e;
    field_seen = true;
  }
  // Reserving for every field up front is why the push_back results in the loop are not checked.
  // block_bytes no longer grows from here on, so `base` holds for all the slices.
  if (!ok(d.fields.reserve(d.decoded.size()))) return EngineError::OutOfMemory;
  const uint8_t* base = d.block_bytes.data();
  for (const HpackSpan& s : d.decoded) {
    d.fields.push_back(Field{s.name_static ? s.name_static : base + s.name_offset, size_t(s.name_length),
                             s.value_static ? s.value_static : base + s.value_offset, size_t(s.value_length)});
  }
  return EngineError::Ok;
}

}  // namespace

EngineError hpack_lookup_index(const HpackDecoder& d, uint64_t i, ByteSlice* name, ByteSlice* value) {
  if (i == 0) return EngineError::CompressionError;
  if (i <= kHpackStaticCount) {
    const HpackStaticEntry& s = kHpackStaticTable[i - 1];
    *name = ByteSlice(s.name);
    *value = ByteSlice(s.value);
    return EngineError::Ok;
  }
  uint64_t dyn = i - kHpackStaticCount - 1;
  // Compared as 64-bit values before the narrowing to size_t, so a huge index cannot be cut down
  // to a valid position.
  if (dyn >= d.table.count()) return EngineError::CompressionError;
  *name = d.table.name(size_t(dyn));
  *value = d.table.value(size_t(dyn));
  return EngineError::Ok;
}

EngineError hpack_read_string(HpackDecoder& d, HpackCursor& c, uint64_t* offset, uint64_t* length) {
  return read_string(d, c, offset, length);
}

EngineError hpack_decode_block(HpackDecoder& d, ByteSlice block) {
  // The span, field and origin lists are matched by position, so they must start empty together.
  d.block_bytes.clear();
  d.decoded.clear();
  d.fields.clear();
  d.origins.clear();
  EngineError e = decode_block(d, block);
  if (e == EngineError::OutOfMemory) return EngineError::MessageTooLong;
  if (!ok(e)) {
    d.fields.clear();
    d.origins.clear();
  }
  return e;
}

}  // namespace vask
