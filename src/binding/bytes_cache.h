// The 106 shared bytes objects that event building hands out instead of new
// copies: common header names (canonical and lower case), common header
// values, request methods, HTTP/1 versions, reason phrases and the empty
// bytes. They live in g.bytes_cache in the order of the indices below and are
// never released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/slice.h"

namespace vask::binding {

namespace cache_index {
// First slot and size of each group, in table order.
inline constexpr size_t kNamesCanonical = 0;   // 27 names, canonical case
inline constexpr size_t kNamesLower = 27;      // the same 27, lower case
inline constexpr size_t kNameCount = 27;
inline constexpr size_t kValues = 54;          // 26 header values
inline constexpr size_t kValueCount = 26;
inline constexpr size_t kMethods = 80;         // 10 request methods
inline constexpr size_t kMethodCount = 10;
inline constexpr size_t kVersion11 = 90;       // "1.1"
inline constexpr size_t kVersion10 = 91;       // "1.0"
inline constexpr size_t kReasons = 92;         // 13 reason phrases
inline constexpr size_t kReasonCount = 13;
inline constexpr size_t kEmpty = 105;          // b""
inline constexpr size_t kTotal = 106;

// Named slots that callers use directly.
inline constexpr size_t kHost = kNamesCanonical + 0;
inline constexpr size_t kContentLength = kNamesCanonical + 7;
inline constexpr size_t kTransferEncoding = kNamesCanonical + 26;
inline constexpr size_t kHostLower = kNamesLower + 0;
inline constexpr size_t kContentLengthLower = kNamesLower + 7;
inline constexpr size_t kTransferEncodingLower = kNamesLower + 26;
inline constexpr size_t kValueChunked = kValues + 7;
inline constexpr size_t kValueClose = kValues + 4;
inline constexpr size_t kValueKeepAlive = kValues + 16;
inline constexpr size_t kMethodGet = kMethods + 0;
inline constexpr size_t kMethodHead = kMethods + 2;
inline constexpr size_t kMethodConnect = kMethods + 5;
inline constexpr size_t kReasonOk = kReasons + 0;
}  // namespace cache_index

// The text of cache slot i (i < cache_index::kTotal).
std::string_view cached_text(size_t i);

// Makes the 106 objects in table order into g.bytes_cache. Returns 0, or -1
// with the Python exception set (objects made so far stay in their slots).
int create_bytes_cache();

// Each lookup returns a new reference to the cached object whose bytes equal
// the given bytes exactly (case-sensitive), or nullptr (no exception set)
// when none does. Names match the 27 canonical-case and the 27 lower-case
// names; values the 26 values; methods the 10 methods; versions "1.1" and
// "1.0"; reasons the 13 phrases.
PyObject* lookup_cached_name(ByteSlice name);
PyObject* lookup_cached_value(ByteSlice value);
PyObject* lookup_cached_method(ByteSlice method);
PyObject* lookup_cached_version(ByteSlice version);
PyObject* lookup_cached_reason(ByteSlice reason);

// A new reference to the lower-case cached name that equals `name` ignoring
// ASCII case, or nullptr when the name is none of the 27.
PyObject* lookup_cached_lower_name(ByteSlice name);

// A new reference to the cached empty bytes.
PyObject* cached_empty_bytes();

// A new bytes object holding a copy of `s`, or nullptr with MemoryError set.
inline PyObject* bytes_from_slice(ByteSlice s) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.ptr), static_cast<Py_ssize_t>(s.len));
}

// The cached object when one matches exactly, else a new copy; nullptr with
// MemoryError set when the copy fails.
inline PyObject* name_or_copy(ByteSlice name) {
  PyObject* cached = lookup_cached_name(name);
  return cached != nullptr ? cached : bytes_from_slice(name);
}
inline PyObject* value_or_copy(ByteSlice value) {
  PyObject* cached = lookup_cached_value(value);
  return cached != nullptr ? cached : bytes_from_slice(value);
}

// A new (name, value) tuple taking over both references, or nullptr with
// both released; either may be nullptr already (its exception set).
inline PyObject* take_pair(PyObject* name, PyObject* value) {
  PyObject* pair = (name != nullptr && value != nullptr) ? PyTuple_New(2) : nullptr;
  if (pair == nullptr) {
    Py_XDECREF(name);
    Py_XDECREF(value);
    return nullptr;
  }
  PyTuple_SET_ITEM(pair, 0, name);
  PyTuple_SET_ITEM(pair, 1, value);
  return pair;
}

}  // namespace vask::binding
