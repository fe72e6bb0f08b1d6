// The decoding half of QPACK for one connection: the dynamic table the peer's
// encoder stream fills, field-section decoding, and the instructions this
// endpoint writes on its decoder stream.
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

// The limits this endpoint announces in its SETTINGS and enforces.
inline constexpr uint64_t kQpackMaxTableCapacity = 4096;
inline constexpr uint64_t kQpackSectionLimit = 65536;
inline constexpr uint64_t kQpackMaxBlockedStreams = 16;

// Offsets into QpackDecoder::strings of one decoded field.
struct QpackSpan {
  size_t name_off, name_len, value_off, value_len;
};

struct QpackDecoder {
  FieldVec fields;          // last decoded section; slices into `strings`
  Vec<QpackSpan> spans;     // one per field of the section being decoded
  ByteBuffer strings;       // names and values of the current section
  ByteBuffer scratch;       // encoder-stream string literals before insertion
  QpackTable table;         // the peer-filled dynamic table, oldest first
  uint64_t capacity = 0;    // set by the peer; table.size() <= capacity
  uint64_t max_capacity = kQpackMaxTableCapacity;  // capacity <= max_capacity
  uint64_t required_insert_count = 0;              // of the last section decoded
  uint64_t section_limit = kQpackSectionLimit;     // largest section and string
};

// Decodes one field section. On Ok, *out lists the fields, borrowed from the
// decoder until its next decode. `required_insert_count` is set as soon as
// the prefix is read (also for Blocked and later failures).
// Errors: Blocked (the section needs inserts not yet received; nothing past
// the prefix was read), DecompressionFailed (bad prefix, integer, Huffman
// string, or a section or string above section_limit), BadIndex (a static
// index above 98, or a dynamic entry absent, evicted or at or above the
// Required Insert Count), NeedData (section cut short), OutOfMemory.
EngineError qpack_decode_field_section(QpackDecoder& d, ByteSlice section, FieldList* out);

// Inserts an entry (name + value + 32 bytes), evicting the oldest entries as
// needed; name and value may point into the table. DecompressionFailed when
// the entry is larger than `capacity`; OutOfMemory.
EngineError qpack_decoder_insert(QpackDecoder& d, ByteSlice name, ByteSlice value);

// Result of applying encoder-stream bytes.
struct QpackEncoderStreamResult {
  EngineError error;  // Ok, or H3Error: the stream is bad (any failure,
                      // allocation included) and the connection must close
  size_t consumed;    // bytes of the whole instructions applied
  uint64_t inserted;  // entries inserted by those instructions
};

// Applies the instructions in `bytes`, the unread bytes of the peer's encoder
// stream, in order. An instruction cut off at the end is not applied and not
// counted in `consumed`: hand it over again, whole, with the bytes after it.
QpackEncoderStreamResult qpack_apply_encoder_stream(QpackDecoder& d, ByteSlice bytes);

// Decoder-stream instructions: Section Acknowledgment (stream ID, 7-bit
// prefix), Stream Cancellation (stream ID, 6-bit prefix) and Insert Count
// Increment (increment > 0, 6-bit prefix) appended to `out`. OutOfMemory.
EngineError qpack_section_ack(ByteBuffer& out, uint64_t stream_id);
EngineError qpack_cancel_stream(ByteBuffer& out, uint64_t stream_id);
EngineError qpack_insert_count_increment(ByteBuffer& out, uint64_t increment);

}  // namespace vask::http3
