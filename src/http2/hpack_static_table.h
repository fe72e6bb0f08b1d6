// The HPACK static table (RFC 7541 Appendix A), shared by the decoder and
// the encoder.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/slice.h"

namespace vask {

struct HpackStaticEntry {
  std::string_view name;
  std::string_view value;
};

inline constexpr size_t kHpackStaticCount = 61;

// Entries 1..61 are at positions 0..60.
extern const HpackStaticEntry kHpackStaticTable[kHpackStaticCount];

// The lowest static index (1..61) whose name equals `name` byte for byte,
// or 0 when no static entry has that name.
size_t hpack_static_name_index(ByteSlice name);

}  // namespace vask
