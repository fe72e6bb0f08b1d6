// Decoder of the HPACK Huffman code (RFC 7541 Appendix B). HPACK and QPACK
// both read their Huffman-coded strings through huffman_decode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"

namespace vask {

struct HuffmanResult {
  EngineError error;  // Ok, InvalidPadding or TooLong
  size_t length;      // decoded bytes; meaningful when error is Ok
};

// Decodes `encoded`. With `out` null nothing is written and the result is
// the decoded length (measure first, then decode into a buffer of exactly
// that length). With `out` given, at most `capacity` bytes are written.
// Errors: InvalidPadding when the input holds the EOS code, or ends with
// more than 7 pending bits or with pending bits that are not all ones;
// TooLong when `out` is given and the output would exceed `capacity`.
// A capacity above huffman_max_decoded_length(encoded.len) lets the
// decoder skip its per-symbol bound check, so a caller that can spare the
// room may decode in one pass instead of measuring first.
HuffmanResult huffman_decode(ByteSlice encoded, uint8_t* out, size_t capacity);

// The most bytes `encoded_length` bytes of Huffman code can decode to
// (every code is at least 5 bits long).
size_t huffman_max_decoded_length(size_t encoded_length);

}  // namespace vask
