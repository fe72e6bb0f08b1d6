/*
 * Decodes a chunked body as a resumable state machine. Each chunk passes through SizeLine, Data
 * and DataCrlf and back to SizeLine; a zero size leads to TrailerLine and then Done. The decoder
 * carries the state between calls and the cursor carries the read position, so a body may arrive
 * split at any byte. Data pieces and trailer lines are returned without copying.
 */
#include "http1/chunked.h"

namespace vask {

void reset_chunk_decoder(ChunkDecoder& d, uint64_t line_limit, bool strict) {
  d.remaining = 0;
  d.line_limit = line_limit;
  d.state = ChunkState::SizeLine;
  d.strict = strict;
}

namespace {

uint8_t hex_value(uint8_t c) {
  // Correct for hex digits only; setting bit 0x20 folds case, so 'B' becomes 'b' and gives 11.
  if (c <= '9') return uint8_t(c - '0');
  return uint8_t((c | 0x20) - 'a' + 10);
}

// A chunk-size line: 1 to 16 hex digits, then optionally ";" and extensions
// made of field-value bytes (not interpreted).
bool parse_size_line(ByteSlice line, uint64_t* size) {
  size_t digits = span_of(kHexDigit, line.ptr, line.len);
  // Sixteen digits fill exactly 64 bits, so the shift below cannot overflow.
  if (digits == 0 || digits > 16) return false;
  if (digits < line.len) {
    if (line[digits] != ';') return false;
    size_t ext = digits + 1;
    if (!all_field_value_bytes(line.ptr + ext, line.len - ext)) return false;
  }
  uint64_t v = 0;
  // For "1A", v goes from 1 to (1 << 4) | 10 = 26.
  for (size_t i = 0; i < digits; ++i) v = (v << 4) | hex_value(line[i]);
  *size = v;
  return true;
}

ChunkResult fail() {
  ChunkResult r;
  r.error = EngineError::InvalidChunk;
  return r;
}

}  // namespace

ChunkResult decode_chunked_body(ChunkDecoder& d, LineCursor& c) {
  for (;;) {
    switch (d.state) {
      case ChunkState::SizeLine: {
        LineResult lr = read_crlf_line(c, d.line_limit, d.strict);
        if (lr.status == LineStatus::Error) return fail();
        if (lr.status == LineStatus::NoLine) return ChunkResult{};
        uint64_t size = 0;
        if (!parse_size_line(lr.line, &size)) return fail();
        if (size > 0) {
          d.remaining = size;
          d.state = ChunkState::Data;
        } else {
          d.state = ChunkState::TrailerLine;
        }
        break;
      }
      case ChunkState::Data: {
        if (d.remaining == 0) {
          d.state = ChunkState::DataCrlf;
          break;
        }
        uint64_t avail = c.left();
        if (avail == 0) return ChunkResult{};
        // With 100 bytes left in the chunk and 30 available, this hands out 30 and stays in Data
        // with 70 remaining.
        uint64_t n = avail < d.remaining ? avail : d.remaining;
        ChunkResult r;
        r.kind = ChunkResultKind::DataPiece;
        r.bytes = ByteSlice(c.ptr + c.pos, n);
        c.pos += n;
        d.remaining -= n;
        return r;
      }
      case ChunkState::DataCrlf: {
        uint64_t avail = c.left();
        if (avail == 0) return ChunkResult{};
        uint8_t b = c.ptr[c.pos];
        if (b == '\r') {
          // Leaves the CR unread, so the next call must present it again together with the byte
          // after it.
          if (avail < 2) return ChunkResult{};
          if (c.ptr[c.pos + 1] != '\n') return fail();
          c.pos += 2;
        } else if (b == '\n' && !d.strict) {
          c.pos += 1;
        } else {
          return fail();
        }
        d.state = ChunkState::SizeLine;
        break;
      }
      case ChunkState::TrailerLine: {
        LineResult lr = read_crlf_line(c, d.line_limit, d.strict);
        if (lr.status == LineStatus::Error) return fail();
        if (lr.status == LineStatus::NoLine) return ChunkResult{};
        // The empty line ends the trailers; Done then repeats on every call until a reset.
        if (lr.line.len == 0) {
          d.state = ChunkState::Done;
          break;
        }
        ChunkResult r;
        r.kind = ChunkResultKind::TrailerLine;
        r.bytes = lr.line;
        return r;
      }
      case ChunkState::Done: {
        ChunkResult r;
        r.kind = ChunkResultKind::Done;
        return r;
      }
    }
  }
}

}  // namespace vask
