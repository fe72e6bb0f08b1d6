// The encoding half of QPACK for one connection: field sections for the
// HEADERS frames this endpoint sends, inserts into the peer's dynamic table
// within the peer's limits, the sections the peer has not acknowledged, and
// the instructions arriving on the peer's decoder stream. String literals are
// never Huffman-coded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/field.h"
#include "common/slice.h"
#include "common/vec.h"
#include "http3/qpack_table.h"

namespace vask::http3 {

// The peer's QPACK settings; the defaults are what holds before its SETTINGS
// frame arrives.
struct QpackPeerLimits {
  uint64_t max_table_capacity = 0;
  uint64_t max_field_section_size = UINT64_MAX;
  uint64_t blocked_streams = 0;
};

// A sent section that references the dynamic table, not yet acknowledged.
struct OutstandingSection {
  uint64_t stream_id;
  uint64_t required_insert_count;
};

// How one field of the section being encoded will be written.
struct QpackPlannedField {
  uint64_t absolute_index;  // with `dynamic`
  uint8_t static_exact;     // static-table search result (99: none)
  uint8_t static_name;
  bool dynamic;             // references an existing entry
  bool insert;              // to be inserted, then referenced
};

struct QpackEncoder {
  QpackTable table;                     // our copy of the peer's table
  Vec<OutstandingSection> outstanding;  // in the order sent
  Vec<QpackPlannedField> plan;          // scratch, one per field
  uint64_t capacity = 0;                // last announced; table.size() <= capacity
  uint64_t known_received_count = 0;    // <= table.insert_count()
  bool capacity_announced = false;
};

// The largest dynamic table this encoder uses, whatever the peer allows.
inline constexpr uint64_t kQpackEncoderMaxCapacity = 4096;
// Sections left unacknowledged before new sections go static.
inline constexpr uint64_t kQpackEncoderMaxOutstanding = 16;

// One field line using only the static table (indexed, literal with a static
// name reference, or literal with a literal name). OutOfMemory.
EngineError qpack_encode_static_field(ByteBuffer& out, const Field& field);

// A whole section using only the static table: 00 00, then each field.
EngineError qpack_encode_static_section(ByteBuffer& out, FieldList fields);

// Encodes the section for one HEADERS frame on `stream_id`, appending it to
// `section`, and appends the encoder-stream instructions it needs (capacity,
// inserts) to `encoder_stream`, which the caller must queue on its encoder
// stream before the HEADERS frame. H3Error when the section's size (name +
// value + 32 per field) overflows or exceeds peer.max_field_section_size;
// OutOfMemory. A section that cannot use the dynamic table is written static.
EngineError qpack_encode_field_section(QpackEncoder& enc, const QpackPeerLimits& peer, uint64_t stream_id,
                                       FieldList fields, ByteBuffer& section, ByteBuffer& encoder_stream);

// Evicts the oldest entries while size + needed exceeds the capacity, but
// only while no section is outstanding and the oldest entry's insert has been
// acknowledged.
void qpack_evict_acknowledged(QpackEncoder& enc, uint64_t needed);

struct QpackDecoderStreamResult {
  EngineError error;  // Ok, or H3Error: a bad instruction; the connection
                      // must close
  size_t consumed;    // bytes of the whole instructions applied
};

// Applies the instructions in `bytes`, the unread bytes of the peer's decoder
// stream (Section Acknowledgment, Stream Cancellation, Insert Count
// Increment). An instruction cut off at the end is not applied: hand it over
// again with the bytes after it.
QpackDecoderStreamResult qpack_apply_decoder_stream(QpackEncoder& enc, ByteSlice bytes);

}  // namespace vask::http3
