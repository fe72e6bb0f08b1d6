// QPACK prefixed integers (RFC 7541 section 5.1 with an N-bit prefix) and
// raw string literals, shared by the field-section and instruction codecs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/prefixed_int.h"
#include "common/slice.h"
#include "quic/varint.h"

namespace vask::http3 {

using quic::Reader;

// Reads an integer whose first byte keeps its value in the low `prefix_bits`
// bits (1..8); the bits above are the caller's. At most 10 continuation bytes
// are read. Ok advances the reader; NeedData (input ends inside the integer)
// and DecompressionFailed (more than 64 bits, or an 11th continuation byte)
// leave it unchanged.
EngineError qpack_read_prefixed_int(Reader& r, unsigned prefix_bits, uint64_t* value);

// Integers are written with write_prefixed_int (common/prefixed_int.h).

// Appends a string literal: its length with a `prefix_bits` prefix (Huffman
// bit clear, `flags` ORed in), then the bytes unchanged. OutOfMemory.
EngineError qpack_write_string(ByteBuffer& out, unsigned prefix_bits, uint8_t flags, ByteSlice bytes);

}  // namespace vask::http3
