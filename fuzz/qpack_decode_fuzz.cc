// QPACK encoder-stream instructions and field sections interleaved on one
// decoder, so the dynamic table carries from record to record. Every section
// that decodes is checked through the field validation and encoded again by
// our encoder (into a second decoder, acknowledgments flowing back): the
// fields must come back unchanged. Input: records of one op byte (bit 0:
// 0 encoder stream, 1 field section), a 2-byte big-endian length and the
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http3/h3_field_validation.h"
#include "http3/qpack_decoder.h"
#include "http3/qpack_encoder.h"

using namespace vask;
using namespace vask::http3;

static void check(bool cond) {
  if (!cond) std::abort();
}

static bool same_fields(FieldList a, FieldList b) {
  if (a.count != b.count) return false;
  for (size_t i = 0; i < a.count; ++i)
    if (!a[i].name_slice().equals(b[i].name_slice()) || !a[i].value_slice().equals(b[i].value_slice())) return false;
  return true;
}

struct Mirror {
  QpackEncoder enc;
  QpackDecoder dec;
  uint64_t next_stream = 0;
};

static void round_trip(Mirror& m, FieldList fields) {
  const QpackPeerLimits limits{kQpackMaxTableCapacity, kQpackSectionLimit, kQpackMaxBlockedStreams};
  ByteBuffer section, encoder_stream;
  uint64_t stream_id = m.next_stream;
  m.next_stream += 4;
  EngineError e = qpack_encode_field_section(m.enc, limits, stream_id, fields, section, encoder_stream);
  if (e == EngineError::H3Error) return;  // above the peer's section size
  check(ok(e));
  QpackEncoderStreamResult applied = qpack_apply_encoder_stream(m.dec, encoder_stream.slice());
  check(ok(applied.error) && applied.consumed == encoder_stream.size());
  FieldList back;
  check(ok(qpack_decode_field_section(m.dec, section.slice(), &back)));
  check(same_fields(fields, back));
  ByteBuffer acks;
  if (m.dec.required_insert_count > 0) check(ok(qpack_section_ack(acks, stream_id)));
  QpackDecoderStreamResult r = qpack_apply_decoder_stream(m.enc, acks.slice());
  check(ok(r.error) && r.consumed == acks.size());
  check(m.enc.table.size() <= m.enc.capacity);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QpackDecoder d;
  Mirror mirror;
  ByteBuffer pending;  // encoder-stream bytes not yet applied
  size_t pos = 0;
  while (pos + 3 <= size) {
    uint8_t op = data[pos];
    size_t len = size_t(data[pos + 1]) << 8 | data[pos + 2];
    pos += 3;
    if (len > size - pos) len = size - pos;
    ByteSlice bytes(data + pos, len);
    pos += len;

    if (!(op & 1)) {
      check(ok(pending.append(bytes)));
      QpackEncoderStreamResult r = qpack_apply_encoder_stream(d, pending.slice());
      if (!ok(r.error)) {
        check(r.error == EngineError::H3Error);
        return 0;  // the connection would close here
      }
      check(r.consumed <= pending.size());
      pending.consume_front(r.consumed);
      check(d.table.size() <= d.capacity && d.capacity <= d.max_capacity);
      continue;
    }

    uint64_t inserts = d.table.insert_count();
    FieldList fields;
    EngineError e = qpack_decode_field_section(d, bytes, &fields);
    check(d.table.insert_count() == inserts);
    if (e == EngineError::Blocked) {
      check(d.required_insert_count > d.table.insert_count());
      continue;
    }
    if (!ok(e)) {
      check(e == EngineError::DecompressionFailed || e == EngineError::BadIndex || e == EngineError::NeedData);
      continue;
    }
    uint64_t total = 0;
    for (const Field& f : fields) total += f.name_len + f.value_len + 32;
    check(total <= d.section_limit);
    // Copy the fields out: the validators decode again into the same buffers.
    ByteBuffer copy;
    FieldVec copied;
    for (const Field& f : fields) {
      check(ok(copy.append(f.name_slice())) && ok(copy.append(f.value_slice())));
    }
    size_t off = 0;
    for (const Field& f : fields) {
      check(ok(copied.push_back(Field{copy.data() + off, f.name_len, copy.data() + off + f.name_len, f.value_len})));
      off += f.name_len + f.value_len;
    }
    round_trip(mirror, view_of(copied));

    uint64_t stream_error = 0;
    H3RequestHead req;
    check(ok(decode_request_section(d, bytes, &req, &stream_error)));
    if (stream_error == 0) check(req.method.len > 0 && req.path.len <= req.target.len);
    H3ResponseHead resp;
    check(ok(decode_response_section(d, bytes, &resp, &stream_error)));
    if (stream_error == 0) check(resp.status >= 100 && resp.status <= 599 && resp.status != 101);
    FieldList trailers;
    check(ok(decode_trailer_section(d, bytes, false, &trailers, &stream_error)));
  }
  return 0;
}
