/*
 * Lifts the authority out of a field list in one pass without allocating, compacting the remaining
 * fields in place.
 */
#include "http2/authority.h"

namespace vask {

EngineError split_host_authority(Field* fields, size_t* count, ByteSlice* authority) {
  ByteSlice found;
  bool seen = false;
  size_t kept = 0;
  for (size_t i = 0; i < *count; ++i) {
    const Field f = fields[i];
    ByteSlice name = f.name_slice();
    if (equals_ignore_case(name, "host") || equals_ignore_case(name, ":authority")) {
      // Equal repeats are dropped; "a.example" followed by "A.example" is a conflict.
      if (seen && !found.equals(f.value_slice())) return EngineError::LocalProtocol;
      found = f.value_slice();
      seen = true;
      continue;
    }
    // kept never exceeds i, so this cannot overwrite an unread field.
    fields[kept++] = f;
  }
  *count = kept;
  *authority = found;
  return EngineError::Ok;
}

}  // namespace vask
