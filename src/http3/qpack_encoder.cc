/*
 * Encodes outgoing field sections, using a dynamic table that mirrors the peer's, and reads the
 * peer's decoder stream to learn what it has received. A section is planned first, then its
 * inserts go to the encoder stream, then its lines are written and it is recorded as outstanding.
 * Acknowledgments and cancellations clear those records, which is what lets old entries be
 * evicted. When the dynamic table cannot be used, the section falls back to static and literal
 * lines.
 */
#include "http3/qpack_encoder.h"

#include <algorithm>

#include "http3/qpack_integer.h"
#include "http3/qpack_static_table.h"

namespace vask::http3 {

namespace {

// An index equal to kQpackStaticCount means no match. An exact match at index 17 becomes the
// single byte 0xd1; otherwise the value follows as a literal.
EngineError write_static_line(ByteBuffer& out, const Field& field, QpackStaticMatch m) {
  if (m.exact < kQpackStaticCount) return write_prefixed_int(out, m.exact, 6, 0xc0);
  EngineError e;
  if (m.name < kQpackStaticCount) {
    e = write_prefixed_int(out, m.name, 4, 0x50);
  } else {
    e = qpack_write_string(out, 3, 0x20, field.name_slice());
  }
  if (!ok(e)) return e;
  return qpack_write_string(out, 7, 0x00, field.value_slice());
}

}  // namespace

EngineError qpack_encode_static_field(ByteBuffer& out, const Field& field) {
  return write_static_line(out, field, qpack_static_find(field.name_slice(), field.value_slice()));
}

EngineError qpack_encode_static_section(ByteBuffer& out, FieldList fields) {
  // Zero Required Insert Count and zero Delta Base: the section needs no inserts, so it cannot
  // block and is never recorded as outstanding.
  const uint8_t prefix[2] = {0x00, 0x00};
  EngineError e = out.append(prefix, 2);
  for (size_t i = 0; ok(e) && i < fields.count; ++i) e = qpack_encode_static_field(out, fields[i]);
  return e;
}

void qpack_evict_acknowledged(QpackEncoder& enc, uint64_t needed) {
  // An outstanding section may reference any entry, so nothing is evicted until none remain. Entry
  // 4 also needs a known received count of at least 5. The space may still be short afterwards, so
  // callers check again.
  while (enc.table.size() + needed > enc.capacity && enc.outstanding.empty() && enc.table.count() > 0 &&
         enc.table.oldest().absolute_index < enc.known_received_count)
    enc.table.evict_oldest();
}

namespace {

bool uses_static_table_only(const Field& f) { return f.name_len == 0 || f.name[0] == ':'; }

// The newest entry equal to the field in name and value.
bool find_dynamic(const QpackTable& t, const Field& f, uint64_t* absolute) {
  // Counting down finds the newest copy, and an empty table skips the loop.
  for (size_t i = t.count(); i-- > 0;) {
    const QpackEntry& e = t.at(i);
    if (e.name().equals(f.name_slice()) && e.value().equals(f.value_slice())) {
      *absolute = e.absolute_index;
      return true;
    }
  }
  return false;
}

EngineError write_insert(ByteBuffer& out, const Field& f, size_t name_index) {
  EngineError e = name_index < kQpackStaticCount ? write_prefixed_int(out, name_index, 6, 0xc0)
                                                 : qpack_write_string(out, 5, 0x40, f.name_slice());
  if (!ok(e)) return e;
  return qpack_write_string(out, 7, 0x00, f.value_slice());
}

}  // namespace

EngineError qpack_encode_field_section(QpackEncoder& enc, const QpackPeerLimits& peer, uint64_t stream_id,
                                       FieldList fields, ByteBuffer& section, ByteBuffer& encoder_stream) {
  uint64_t section_size = 0;
  for (const Field& f : fields) {
    uint64_t field_size;
    if (!qpack_entry_size(f.name_len, f.value_len, &field_size) ||
        __builtin_add_overflow(section_size, field_size, &section_size))
      return EngineError::H3Error;
  }
  if (section_size > peer.max_field_section_size) return EngineError::H3Error;

  // Each outstanding section could block a stream, so their number is kept within the peer's
  // blocked-stream limit.
  if (peer.max_table_capacity == 0 || peer.blocked_streams == 0 ||
      enc.outstanding.size() >= std::min(peer.blocked_streams, kQpackEncoderMaxOutstanding))
    return qpack_encode_static_section(section, fields);
  const uint64_t usable = std::min(peer.max_table_capacity, kQpackEncoderMaxCapacity);

  // Planning writes nothing, so falling back to static leaves the encoder stream untouched. The
  // reserve covers each push_back below.
  enc.plan.clear();
  EngineError e = enc.plan.reserve(fields.count);
  if (!ok(e)) return e;
  uint64_t planned = 0;
  bool any_ref = false, any_insert = false;
  for (const Field& f : fields) {
    QpackStaticMatch m = qpack_static_find(f.name_slice(), f.value_slice());
    QpackPlannedField p{0, uint8_t(m.exact), uint8_t(m.name), false, false};
    if (!uses_static_table_only(f) && m.exact == kQpackStaticCount) {
      uint64_t field_size = uint64_t(f.name_len) + f.value_len + 32;  // bounded by section_size
      if (find_dynamic(enc.table, f, &p.absolute_index)) {
        p.dynamic = any_ref = true;
      } else if (field_size <= usable) {
        p.insert = any_insert = true;
        planned += field_size;
      }
    }
    enc.plan.push_back(p);
  }
  // Making room could evict an entry the plan already references, so mixing references and inserts
  // requires everything to fit without eviction: with 4096 usable, 4000 held and 100 planned goes
  // static.
  if ((!any_ref && !any_insert) || planned > usable || (any_ref && any_insert && enc.table.size() + planned > usable))
    return qpack_encode_static_section(section, fields);

  if (any_insert) {
    // The peer's table starts at capacity 0, so the capacity must precede the first insert.
    if (!enc.capacity_announced || enc.capacity != usable) {
      e = write_prefixed_int(encoder_stream, usable, 5, 0x20);
      if (!ok(e)) return e;
      enc.capacity = usable;
      enc.capacity_announced = true;
    }
    // Room for the whole plan is made up front, so the inserts below never evict each other.
    qpack_evict_acknowledged(enc, planned);
    if (enc.table.size() + planned > enc.capacity) return qpack_encode_static_section(section, fields);
    for (size_t i = 0; i < fields.count; ++i) {
      QpackPlannedField& p = enc.plan[i];
      if (!p.insert) continue;
      e = write_insert(encoder_stream, fields[i], p.static_name);
      if (!ok(e)) return e;
      e = enc.table.append(fields[i].name_slice(), fields[i].value_slice());
      if (!ok(e)) return e;
      // Absolute indices count inserts from 0, in the order the peer applies them.
      p.absolute_index = enc.table.insert_count() - 1;
      p.dynamic = true;
    }
  }

  // One above the highest entry referenced: references to 3 and 7 give 8.
  uint64_t ric = 0;
  for (const QpackPlannedField& p : enc.plan)
    if (p.dynamic) ric = std::max(ric, p.absolute_index + 1);
  const uint64_t full_range = 2 * (peer.max_table_capacity / 32);
  // A peer capacity below 32 makes full_range 0, which the modulo below cannot take.
  if (full_range == 0 || ric == 0) return qpack_encode_static_section(section, fields);

  // Wrapped, then raised by one because 0 means no dynamic references: with capacity 4096 the
  // range is 256, so 300 is sent as 45.
  e = write_prefixed_int(section, ric % full_range + 1, 8, 0x00);
  if (ok(e)) e = section.append_byte(0x00);  // sign 0, Delta Base 0: Base is the Required Insert Count
  for (size_t i = 0; ok(e) && i < fields.count; ++i) {
    const QpackPlannedField& p = enc.plan[i];
    // Relative indices count back from the Base: with ric 8, entry 7 is written as 0 and entry 3
    // as 4.
    e = p.dynamic ? write_prefixed_int(section, ric - p.absolute_index - 1, 6, 0x80)
                  : write_static_line(section, fields[i], QpackStaticMatch{p.static_exact, p.static_name});
  }
  if (!ok(e)) return e;
  return enc.outstanding.push_back(OutstandingSection{stream_id, ric});
}

namespace {

EngineError apply_decoder_instruction(QpackEncoder& enc, Reader& r) {
  uint8_t b = r.data[r.pos];
  uint64_t v;
  if (b & 0x80) {
    // Section Acknowledgment: the oldest outstanding section of the stream.
    EngineError e = qpack_read_prefixed_int(r, 7, &v);
    if (!ok(e)) return e;
    for (size_t i = 0; i < enc.outstanding.size(); ++i) {
      if (enc.outstanding[i].stream_id != v) continue;
      // The acknowledgment proves every insert the section needed arrived; max keeps a late one
      // from lowering the count.
      enc.known_received_count = std::max(enc.known_received_count, enc.outstanding[i].required_insert_count);
      enc.outstanding.erase(i);
      return EngineError::Ok;
    }
    return EngineError::H3Error;
  }
  if (b & 0x40) {
    // Stream Cancellation: every outstanding section of the stream. Decoders
    // send one for every reset stream (RFC 9204 4.4.2), also when no section
    // of it references the table, so one with nothing outstanding is not an
    // error.
    EngineError e = qpack_read_prefixed_int(r, 6, &v);
    if (!ok(e)) return e;
    // Compacts in place, keeping order: streams 4, 8, 4 with 4 cancelled leave just 8. The known
    // received count stays, as cancelling proves no receipt.
    size_t kept = 0;
    for (size_t i = 0; i < enc.outstanding.size(); ++i)
      if (enc.outstanding[i].stream_id != v) enc.outstanding[kept++] = enc.outstanding[i];
    enc.outstanding.truncate(kept);
    return EngineError::Ok;
  }
  // Insert Count Increment.
  EngineError e = qpack_read_prefixed_int(r, 6, &v);
  if (!ok(e)) return e;
  uint64_t sum;
  // With 5 inserts and 3 known, an increment of 2 is accepted and 3 is an error.
  if (v == 0 || __builtin_add_overflow(enc.known_received_count, v, &sum) || sum > enc.table.insert_count())
    return EngineError::H3Error;
  enc.known_received_count = sum;
  return EngineError::Ok;
}

}  // namespace

QpackDecoderStreamResult qpack_apply_decoder_stream(QpackEncoder& enc, ByteSlice bytes) {
  QpackDecoderStreamResult res{EngineError::Ok, 0};
  Reader r(bytes);
  while (!r.at_end()) {
    EngineError e = apply_decoder_instruction(enc, r);
    // A cut-off instruction has changed no state, and consumed still ends at the last whole one,
    // so the caller can present the tail again.
    if (e == EngineError::NeedData) break;
    if (!ok(e)) {
      res.error = EngineError::H3Error;
      break;
    }
    res.consumed = r.pos;
    // With nothing needed, this evicts only while the table exceeds its capacity; acknowledged
    // entries that fit stay for reuse.
    qpack_evict_acknowledged(enc, 0);
  }
  return res;
}

}  // namespace vask::http3
