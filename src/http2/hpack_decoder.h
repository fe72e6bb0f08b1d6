// HPACK header-block decoder (RFC 7541) of one HTTP/2 connection: keeps the
// dynamic table the peer's encoder drives and turns each complete header
// block into an ordered field list. It never writes to the peer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/field.h"
#include "common/slice.h"
#include "common/vec.h"
#include "http2/hpack_dynamic_table.h"
#include "http2/hpack_integer.h"

namespace vask {

// Where a decoded name or value came from, so that a caller making objects
// of the fields can make one per table entry and share it: kHpackLiteral
// for bytes written in the block, 1..61 for a static-table entry, and
// kHpackDynamicOrigin + n for the dynamic-table entry numbered n (see
// HpackDynamicTable::number; one decoder never reuses a number).
using HpackOrigin = uint64_t;
inline constexpr HpackOrigin kHpackLiteral = 0;
inline constexpr HpackOrigin kHpackDynamicOrigin = 64;

struct HpackFieldOrigin {
  HpackOrigin name;
  HpackOrigin value;
  // The dynamic entry this field was inserted as (a literal with
  // incremental indexing that the table kept), else kHpackLiteral.
  HpackOrigin inserted;
};

// One decoded field: static-table text by pointer, anything else as
// offsets into HpackDecoder::block_bytes (which may move as it grows).
struct HpackSpan {
  const uint8_t* name_static;  // null: name_offset locates the name
  uint64_t name_offset;
  uint64_t name_length;
  const uint8_t* value_static;
  uint64_t value_offset;
  uint64_t value_length;
};

struct HpackDecoder {
  // `table_size_ceiling` is the SETTINGS_HEADER_TABLE_SIZE this side
  // announced; `list_size_limit` its SETTINGS_MAX_HEADER_LIST_SIZE.
  explicit HpackDecoder(uint64_t table_size_ceiling = 4096, uint64_t list_size_limit = 65536)
      : table(table_size_ceiling), max_list_size(list_size_limit) {}

  // Invariants: table.size() <= table.max_size() <= table.ceiling() after
  // every completed representation.
  HpackDynamicTable table;
  // Names and values of the block being decoded; emptied (capacity kept)
  // at the start of every block.
  ByteBuffer block_bytes;
  Vec<HpackSpan> decoded;  // one per field of the block, in block order
  FieldVec fields;         // the result: slices into block_bytes or the static table
  Vec<HpackFieldOrigin> origins;  // one per field of `fields`
  uint64_t max_list_size;  // limit on sum(name + value + 32) per block
};

// Decodes one complete header block into `d.fields`, whose slices stay
// valid until the next call. Errors: CompressionError for any HPACK
// violation (bad index, truncated or oversized integer or string, size
// update above the ceiling or after a field, Huffman error); MessageTooLong
// when the list size exceeds max_list_size or memory runs out. After an
// error the table may hold entries of the failing block: the caller fails
// the connection and never uses the decoder again.
EngineError hpack_decode_block(HpackDecoder& d, ByteSlice block);

// The fields of the last successfully decoded block, and where each came
// from (parallel to the fields).
inline FieldList hpack_decoded_fields(const HpackDecoder& d) { return view_of(d.fields); }
inline const HpackFieldOrigin* hpack_decoded_origins(const HpackDecoder& d) { return d.origins.data(); }

// Reads a string literal (RFC 7541 section 5.2) at the cursor and appends
// its bytes to `d.block_bytes`; `*offset`/`*length` locate them there.
// Errors: CompressionError (truncated, length beyond the block, Huffman
// error), OutOfMemory.
EngineError hpack_read_string(HpackDecoder& d, HpackCursor& c, uint64_t* offset, uint64_t* length);

// Name and value of index `i`: 1..61 static, 62 and up the dynamic table,
// newest first. The slices borrow the tables until the dynamic table next
// changes. Errors: CompressionError for 0 or an index past the oldest entry.
EngineError hpack_lookup_index(const HpackDecoder& d, uint64_t i, ByteSlice* name, ByteSlice* value);

}  // namespace vask
