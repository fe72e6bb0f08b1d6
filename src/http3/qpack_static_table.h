// The QPACK static table (RFC 9204 Appendix A), shared by the decoder and
// the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/slice.h"

namespace vask::http3 {

struct QpackStaticEntry {
  std::string_view name;
  std::string_view value;
};

inline constexpr size_t kQpackStaticCount = 99;

// Entry i is at position i (indices 0..98).
extern const QpackStaticEntry kQpackStaticTable[kQpackStaticCount];

// Result of a static-table search; an index of kQpackStaticCount means none.
struct QpackStaticMatch {
  size_t exact = kQpackStaticCount;  // first entry equal in name and value
  size_t name = kQpackStaticCount;   // first entry with the same name
};

// Searches the table for `name` and `value`, byte for byte.
QpackStaticMatch qpack_static_find(ByteSlice name, ByteSlice value);

// The first entry whose name equals `name`, or kQpackStaticCount.
size_t qpack_static_name_index(ByteSlice name);

}  // namespace vask::http3
