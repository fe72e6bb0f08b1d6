// Byte slices: (pointer, length) pairs that borrow bytes owned elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vask {

// Borrowed bytes; valid only as long as their owner says (usually until the
// next call into the engine that produced them).
struct ByteSlice {
  const uint8_t* ptr = nullptr;
  size_t len = 0;

  constexpr ByteSlice() = default;
  constexpr ByteSlice(const uint8_t* p, size_t n) : ptr(p), len(n) {}
  ByteSlice(const char* p, size_t n) : ptr(reinterpret_cast<const uint8_t*>(p)), len(n) {}
  ByteSlice(std::string_view s) : ByteSlice(s.data(), s.size()) {}

  bool empty() const { return len == 0; }
  uint8_t operator[](size_t i) const { return ptr[i]; }
  const uint8_t* begin() const { return ptr; }
  const uint8_t* end() const { return ptr + len; }
  ByteSlice sub(size_t off, size_t n) const { return ByteSlice(ptr + off, n); }
  ByteSlice from(size_t off) const { return ByteSlice(ptr + off, len - off); }
  std::string_view view() const { return std::string_view(reinterpret_cast<const char*>(ptr), len); }
  bool equals(ByteSlice o) const { return len == o.len && (len == 0 || std::memcmp(ptr, o.ptr, len) == 0); }
  bool equals(std::string_view s) const { return equals(ByteSlice(s)); }
};

inline uint8_t ascii_lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c | 0x20) : c; }

// ASCII case-insensitive equality.
inline bool equals_ignore_case(ByteSlice a, ByteSlice b) {
  if (a.len != b.len) return false;
  for (size_t i = 0; i < a.len; ++i)
    if (ascii_lower(a.ptr[i]) != ascii_lower(b.ptr[i])) return false;
  return true;
}
inline bool equals_ignore_case(ByteSlice a, std::string_view b) { return equals_ignore_case(a, ByteSlice(b)); }

}  // namespace vask
