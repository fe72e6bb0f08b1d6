// Stateless HPACK encoder for outgoing header blocks: every field becomes a
// literal without indexing (RFC 7541 section 6.2.2), its name taken from
// the static table when a static entry has exactly that name. No dynamic
// table, no Huffman code, no size updates: the peer's table size does not
// matter.
#pragma once

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/field.h"
#include "common/slice.h"

namespace vask {

// Appends one representation of `f` to `out`. Errors: OutOfMemory (nothing
// is appended then).
EngineError hpack_encode_field(ByteBuffer& out, const Field& f);

// The most bytes hpack_write_field writes for `f`; false when that does not
// fit a size_t.
bool hpack_field_max_size(const Field& f, size_t* size);

// Writes the representation of `f` at `dst`, which has room for
// hpack_field_max_size bytes, and returns the end of what it wrote.
uint8_t* hpack_write_field(uint8_t* dst, const Field& f);

// Appends a string literal with the Huffman flag clear. Errors: OutOfMemory.
EngineError hpack_write_string(ByteBuffer& out, ByteSlice s);

}  // namespace vask
