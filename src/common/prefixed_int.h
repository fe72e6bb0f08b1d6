// The prefixed-integer writer of HPACK and QPACK (RFC 7541 5.1, which
// RFC 9204 4.1.1 reuses). The readers stay with their codecs: each reports
// truncated and oversized input in its own protocol's terms.
#pragma once

#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"

namespace vask {

// Appends `value` with a `prefix_bits` (1..8) prefix; `pattern` supplies the
// bits above the prefix in the first byte and must not overlap it (0 for
// the plain form). Errors: OutOfMemory while growing `out` (nothing is
// appended then).
EngineError write_prefixed_int(ByteBuffer& out, uint64_t value, unsigned prefix_bits, uint8_t pattern);

}  // namespace vask
