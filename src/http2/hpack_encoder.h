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

// Appends one representation of `f` to `out`. Errors: OutOfMemory (what was
// appended before the failure stays; callers discard the scratch block).
EngineError hpack_encode_field(ByteBuffer& out, const Field& f);

// Appends a string literal with the Huffman flag clear. Errors: OutOfMemory.
EngineError hpack_write_string(ByteBuffer& out, ByteSlice s);

}  // namespace vask
