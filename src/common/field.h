// Header fields as borrowed or owned byte slices. A Field never frees what
// it points at: whoever made it owns the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/slice.h"
#include "common/vec.h"

namespace vask {

struct Field {
  const uint8_t* name = nullptr;
  size_t name_len = 0;
  const uint8_t* value = nullptr;
  size_t value_len = 0;

  ByteSlice name_slice() const { return ByteSlice(name, name_len); }
  ByteSlice value_slice() const { return ByteSlice(value, value_len); }
  static Field of(ByteSlice n, ByteSlice v) { return Field{n.ptr, n.len, v.ptr, v.len}; }
};

// A Field array with its count, in section order (a borrowed view).
struct FieldList {
  const Field* fields = nullptr;
  size_t count = 0;

  const Field* begin() const { return fields; }
  const Field* end() const { return fields + count; }
  const Field& operator[](size_t i) const { return fields[i]; }
  bool empty() const { return count == 0; }
};

// An owned, growable list of fields (the slices still borrow).
using FieldVec = Vec<Field>;

inline FieldList view_of(const FieldVec& v) { return FieldList{v.data(), v.size()}; }

// False for the fields that may not appear in a trailer section (framing,
// routing, connection and content metadata fields), ignoring ASCII case.
bool is_trailer_field_allowed(ByteSlice name);

// True for the HTTP/1.1 connection-specific field names that HTTP/2 and
// HTTP/3 forbid in a message (RFC 9113 8.2.2, RFC 9114 4.2): connection,
// keep-alive, proxy-connection, transfer-encoding and upgrade. `name` is
// compared exactly, in the lower case those protocols carry.
bool is_connection_specific(ByteSlice name);

// Reads a Content-Length value (RFC 9110 8.6): one or more decimal digits
// whose number fits 64 bits, and nothing else (callers trim whitespace where
// their syntax allows it). False leaves *out unchanged.
bool parse_content_length(ByteSlice digits, uint64_t* out);

}  // namespace vask
