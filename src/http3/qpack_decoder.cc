#include "http3/qpack_decoder.h"

#include "http2/huffman.h"
#include "http3/qpack_integer.h"
#include "http3/qpack_static_table.h"

namespace vask::http3 {
namespace {

// Reads a string literal whose length has an N-bit prefix and whose Huffman
// flag is the bit above it, appending the decoded bytes to `out` at *off.
// Decoded strings longer than `limit` are DecompressionFailed, and so is one
// whose declared length already shows it cannot fit, before its bytes are
// waited for.
EngineError read_string(ByteBuffer& out, Reader& r, unsigned prefix_bits, uint64_t limit, size_t* off, size_t* len) {
  bool huffman = (r.data[r.pos] >> prefix_bits) & 1;
  uint64_t n;
  EngineError e = qpack_read_prefixed_int(r, prefix_bits, &n);
  if (!ok(e)) return e;
  // No Huffman code is longer than 30 bits, so n bytes decode to at least n / 4.
  if ((huffman ? n / 4 : n) > limit) return EngineError::DecompressionFailed;
  if (n > r.remaining()) return EngineError::NeedData;
  ByteSlice raw = r.data.sub(r.pos, size_t(n));
  r.pos += size_t(n);
  *off = out.size();
  if (!huffman) {
    if (raw.len > limit) return EngineError::DecompressionFailed;
    *len = raw.len;
    return out.append(raw);
  }
  HuffmanResult m = huffman_decode(raw, nullptr, 0);
  if (!ok(m.error) || m.length > limit) return EngineError::DecompressionFailed;
  e = out.reserve_extra(m.length);
  if (!ok(e)) return e;
  HuffmanResult w = huffman_decode(raw, out.data() + out.size(), m.length);
  if (!ok(w.error)) return EngineError::DecompressionFailed;
  out.commit(w.length);
  *len = w.length;
  return EngineError::Ok;
}

// A field-section string, into d.strings, within the section limit.
EngineError read_section_string(QpackDecoder& d, Reader& r, unsigned prefix_bits, size_t* off, size_t* len) {
  return read_string(d.strings, r, prefix_bits, d.section_limit, off, len);
}

// An encoder-stream string, into d.scratch. No string of an entry can be
// longer than the table capacity (the entry size is checked on insert).
EngineError read_instruction_string(QpackDecoder& d, Reader& r, unsigned prefix_bits, size_t* off, size_t* len) {
  return read_string(d.scratch, r, prefix_bits, d.capacity, off, len);
}

// Records a field whose name and value are already in d.strings.
EngineError record_span(QpackDecoder& d, QpackSpan span, uint64_t* section_size) {
  uint64_t field_size;
  if (!qpack_entry_size(span.name_len, span.value_len, &field_size) ||
      __builtin_add_overflow(*section_size, field_size, section_size) || *section_size > d.section_limit)
    return EngineError::DecompressionFailed;
  return d.spans.push_back(span);
}

// Reads the Required Insert Count (RFC 9204 section 4.5.1.1).
EngineError decode_required_insert_count(const QpackDecoder& d, uint64_t encoded, uint64_t* ric) {
  if (encoded == 0) {
    *ric = 0;
    return EngineError::Ok;
  }
  uint64_t max_entries = d.max_capacity / 32;
  uint64_t full_range = 2 * max_entries;
  if (encoded > full_range) return EngineError::DecompressionFailed;
  uint64_t max_value;
  if (__builtin_add_overflow(d.table.insert_count(), max_entries, &max_value))
    return EngineError::DecompressionFailed;
  uint64_t max_wrapped = max_value / full_range * full_range;
  uint64_t value;
  if (__builtin_add_overflow(max_wrapped, encoded - 1, &value)) return EngineError::DecompressionFailed;
  if (value > max_value) {
    if (value <= full_range) return EngineError::DecompressionFailed;
    value -= full_range;
  }
  if (value == 0) return EngineError::DecompressionFailed;
  *ric = value;
  return EngineError::Ok;
}

struct SectionContext {
  QpackDecoder& d;
  uint64_t base;
  uint64_t ric;
};

// The dynamic entry at `absolute`, which the section may reference only
// below its Required Insert Count.
const QpackEntry* dynamic_entry(const SectionContext& c, uint64_t absolute) {
  if (absolute >= c.ric) return nullptr;
  return c.d.table.find_absolute(absolute);
}

EngineError static_entry(uint64_t index, ByteSlice* name, ByteSlice* value) {
  if (index >= kQpackStaticCount) return EngineError::BadIndex;
  *name = ByteSlice(kQpackStaticTable[index].name);
  *value = ByteSlice(kQpackStaticTable[index].value);
  return EngineError::Ok;
}

// Name (and value) of a relative or post-base reference.
EngineError referenced_entry(const SectionContext& c, bool is_static, bool post_base, uint64_t index,
                             ByteSlice* name, ByteSlice* value) {
  if (is_static) return static_entry(index, name, value);
  uint64_t absolute;
  if (post_base) {
    if (__builtin_add_overflow(c.base, index, &absolute)) return EngineError::DecompressionFailed;
  } else {
    if (index >= c.base) return EngineError::BadIndex;
    absolute = c.base - 1 - index;
  }
  const QpackEntry* e = dynamic_entry(c, absolute);
  if (!e) return EngineError::BadIndex;
  *name = e->name();
  *value = e->value();
  return EngineError::Ok;
}

EngineError decode_field_line(SectionContext& c, Reader& r, uint64_t* section_size) {
  QpackDecoder& d = c.d;
  uint8_t b = r.data[r.pos];
  uint64_t index;
  ByteSlice name, value;
  EngineError e;
  if (b & 0x80 || (b & 0xf0) == 0x10) {
    // Indexed field line: relative (1Txxxxxx) or post-base (0001xxxx).
    bool post_base = !(b & 0x80);
    e = qpack_read_prefixed_int(r, post_base ? 4 : 6, &index);
    if (!ok(e)) return e;
    e = referenced_entry(c, !post_base && (b & 0x40), post_base, index, &name, &value);
    if (!ok(e)) return e;
    size_t name_off = d.strings.size();
    e = d.strings.append(name);
    if (!ok(e)) return e;
    size_t value_off = d.strings.size();
    e = d.strings.append(value);
    if (!ok(e)) return e;
    return record_span(d, QpackSpan{name_off, name.len, value_off, value.len}, section_size);
  }
  if (b & 0x40 || (b & 0xf0) == 0x00) {
    // Literal with a name reference: 01NTxxxx, or post-base 0000Nxxx.
    bool post_base = !(b & 0x40);
    e = qpack_read_prefixed_int(r, post_base ? 3 : 4, &index);
    if (!ok(e)) return e;
    e = referenced_entry(c, !post_base && (b & 0x10), post_base, index, &name, &value);
    if (!ok(e)) return e;
    size_t name_off = d.strings.size();
    e = d.strings.append(name);
    if (!ok(e)) return e;
    if (r.at_end()) return EngineError::NeedData;
    size_t value_off, value_len;
    e = read_section_string(d, r, 7, &value_off, &value_len);
    if (!ok(e)) return e;
    return record_span(d, QpackSpan{name_off, name.len, value_off, value_len}, section_size);
  }
  // Literal with a literal name: 001NHxxx.
  size_t name_off, name_len, value_off, value_len;
  e = read_section_string(d, r, 3, &name_off, &name_len);
  if (!ok(e)) return e;
  if (r.at_end()) return EngineError::NeedData;
  e = read_section_string(d, r, 7, &value_off, &value_len);
  if (!ok(e)) return e;
  return record_span(d, QpackSpan{name_off, name_len, value_off, value_len}, section_size);
}

}  // namespace

EngineError qpack_decode_field_section(QpackDecoder& d, ByteSlice section, FieldList* out) {
  d.fields.clear();
  d.spans.clear();
  d.strings.clear();
  d.required_insert_count = 0;

  Reader r(section);
  uint64_t encoded_ric, delta_base;
  EngineError e = qpack_read_prefixed_int(r, 8, &encoded_ric);
  if (!ok(e)) return EngineError::DecompressionFailed;
  if (r.at_end()) return EngineError::DecompressionFailed;
  bool negative = r.data[r.pos] & 0x80;
  e = qpack_read_prefixed_int(r, 7, &delta_base);
  if (!ok(e)) return EngineError::DecompressionFailed;

  uint64_t ric;
  e = decode_required_insert_count(d, encoded_ric, &ric);
  if (!ok(e)) return e;
  d.required_insert_count = ric;
  if (ric > d.table.insert_count()) return EngineError::Blocked;

  uint64_t base;
  if (negative) {
    if (delta_base >= ric) return EngineError::DecompressionFailed;
    base = ric - delta_base - 1;
  } else if (__builtin_add_overflow(ric, delta_base, &base)) {
    return EngineError::DecompressionFailed;
  }

  SectionContext c{d, base, ric};
  uint64_t section_size = 0;
  while (!r.at_end()) {
    e = decode_field_line(c, r, &section_size);
    if (!ok(e)) return e;
  }

  e = d.fields.reserve(d.spans.size());
  if (!ok(e)) return e;
  const uint8_t* s = d.strings.data();
  for (const QpackSpan& sp : d.spans)
    d.fields.push_back(Field{s + sp.name_off, sp.name_len, s + sp.value_off, sp.value_len});
  *out = view_of(d.fields);
  return EngineError::Ok;
}

EngineError qpack_decoder_insert(QpackDecoder& d, ByteSlice name, ByteSlice value) {
  uint64_t size;
  if (!qpack_entry_size(name.len, value.len, &size) || size > d.capacity) return EngineError::DecompressionFailed;
  QpackEntry entry;
  EngineError e = d.table.prepare(name, value, &entry);
  if (!ok(e)) return e;
  while (d.table.count() > 0 && d.table.size() + size > d.capacity) d.table.evict_oldest();
  d.table.push(entry);
  return EngineError::Ok;
}

namespace {

// The entry a relative index of an encoder instruction names.
const QpackEntry* relative_entry(const QpackDecoder& d, uint64_t index) {
  uint64_t count = d.table.insert_count();
  if (index >= count) return nullptr;
  return d.table.find_absolute(count - 1 - index);
}

// Applies one instruction at r's position; NeedData when it is cut off.
EngineError apply_instruction(QpackDecoder& d, Reader& r, bool* inserted) {
  d.scratch.clear();
  uint8_t b = r.data[r.pos];
  EngineError e;
  *inserted = false;
  if (b & 0x80) {
    // Insert with Name Reference: 1Txxxxxx, then the value.
    uint64_t index;
    e = qpack_read_prefixed_int(r, 6, &index);
    if (!ok(e)) return e;
    ByteSlice name;
    const QpackEntry* ref = nullptr;
    if (b & 0x40) {
      if (index >= kQpackStaticCount) return EngineError::BadIndex;
      name = ByteSlice(kQpackStaticTable[index].name);
    } else {
      ref = relative_entry(d, index);
      if (!ref) return EngineError::BadIndex;
    }
    if (r.at_end()) return EngineError::NeedData;
    size_t off, len;
    e = read_instruction_string(d, r, 7, &off, &len);
    if (!ok(e)) return e;
    if (ref) name = ref->name();  // the table is unchanged since the lookup
    e = qpack_decoder_insert(d, name, d.scratch.slice().sub(off, len));
    *inserted = ok(e);
    return e;
  }
  if (b & 0x40) {
    // Insert with Literal Name: 01Hxxxxx name, then the value.
    size_t name_off, name_len, value_off, value_len;
    e = read_instruction_string(d, r, 5, &name_off, &name_len);
    if (!ok(e)) return e;
    if (r.at_end()) return EngineError::NeedData;
    e = read_instruction_string(d, r, 7, &value_off, &value_len);
    if (!ok(e)) return e;
    ByteSlice all = d.scratch.slice();
    e = qpack_decoder_insert(d, all.sub(name_off, name_len), all.sub(value_off, value_len));
    *inserted = ok(e);
    return e;
  }
  if (b & 0x20) {
    // Set Dynamic Table Capacity: 001xxxxx.
    uint64_t capacity;
    e = qpack_read_prefixed_int(r, 5, &capacity);
    if (!ok(e)) return e;
    if (capacity > d.max_capacity) return EngineError::DecompressionFailed;
    d.capacity = capacity;
    while (d.table.size() > d.capacity) d.table.evict_oldest();
    return EngineError::Ok;
  }
  // Duplicate: 000xxxxx.
  uint64_t index;
  e = qpack_read_prefixed_int(r, 5, &index);
  if (!ok(e)) return e;
  const QpackEntry* ref = relative_entry(d, index);
  if (!ref) return EngineError::BadIndex;
  e = qpack_decoder_insert(d, ref->name(), ref->value());
  *inserted = ok(e);
  return e;
}

}  // namespace

QpackEncoderStreamResult qpack_apply_encoder_stream(QpackDecoder& d, ByteSlice bytes) {
  QpackEncoderStreamResult res{EngineError::Ok, 0, 0};
  Reader r(bytes);
  while (!r.at_end()) {
    size_t start = r.pos;
    bool inserted;
    EngineError e = apply_instruction(d, r, &inserted);
    if (e == EngineError::NeedData) {
      r.pos = start;
      break;
    }
    if (!ok(e)) {
      res.error = EngineError::H3Error;
      break;
    }
    res.consumed = r.pos;
    if (inserted) ++res.inserted;
  }
  d.scratch.clear();
  return res;
}

EngineError qpack_section_ack(ByteBuffer& out, uint64_t stream_id) {
  return write_prefixed_int(out, stream_id, 7, 0x80);
}

EngineError qpack_cancel_stream(ByteBuffer& out, uint64_t stream_id) {
  return write_prefixed_int(out, stream_id, 6, 0x40);
}

EngineError qpack_insert_count_increment(ByteBuffer& out, uint64_t increment) {
  return write_prefixed_int(out, increment, 6, 0x00);
}

}  // namespace vask::http3
