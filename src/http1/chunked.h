// The chunked transfer-coding decoder (RFC 9112 section 7.1): chunk-size
// lines, chunk data, the CRLF after each chunk, and the trailer lines.
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "http1/line_reader.h"

namespace vask {

enum class ChunkState : uint8_t { SizeLine = 0, Data = 1, DataCrlf = 2, TrailerLine = 3, Done = 4 };

// Invariant: remaining > 0 only in state Data.
struct ChunkDecoder {
  uint64_t remaining = 0;       // chunk-data bytes still to read
  uint64_t line_limit = 16384;  // longest chunk-size or trailer line
  ChunkState state = ChunkState::SizeLine;
  bool strict = true;  // a bare LF is an error
};

// Puts the decoder back at the start of a chunked body.
void reset_chunk_decoder(ChunkDecoder& d, uint64_t line_limit, bool strict);

enum class ChunkResultKind : uint8_t { DataPiece = 0, TrailerLine = 1, Done = 2, NeedMore = 3 };

struct ChunkResult {
  ChunkResultKind kind = ChunkResultKind::NeedMore;
  ByteSlice bytes;  // the data piece or the trailer line (without its ending)
  EngineError error = EngineError::Ok;
};

// Runs the decoder over the cursor's unread bytes until it has a data piece,
// a trailer line, the end of the body, or needs more input; advances the
// cursor past what it used. Errors: InvalidChunk (malformed size line, bad
// byte after chunk data, a line over line_limit or a bare LF in strict mode).
ChunkResult decode_chunked_body(ChunkDecoder& d, LineCursor& cursor);

}  // namespace vask
