// The ":authority" of an outgoing request, derived from the caller's host
// fields (HTTP/2 and HTTP/3 requests carry no Host field of their own).
#pragma once

#include <cstddef>

#include "common/engine_error.h"
#include "common/field.h"
#include "common/slice.h"

namespace vask {

// Removes every field named "host" or ":authority" (ASCII case ignored)
// from fields[0, *count), moving the others down in order, and sets
// `*authority` to their common value (empty when there was none; it
// borrows the removed field's bytes). `*count` becomes the new length.
// Errors: LocalProtocol when two such fields differ byte for byte; the list
// is then partly compacted and must not be used.
EngineError split_host_authority(Field* fields, size_t* count, ByteSlice* authority);

}  // namespace vask
