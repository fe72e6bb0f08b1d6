// Conversion of Python arguments into borrowed byte slices and field arrays
// for the engines. Nothing here copies a byte: the slices borrow Python
// objects that the caller (or HeaderArgs) keeps alive.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "common/field.h"
#include "common/slice.h"

namespace vask::binding {

// Input bytes of receive_data / receive_event / receive_datagram.
// Invariant: when ok is false every other field is empty; view_taken is set
// exactly when `view` must be released with release_input_bytes.
struct InputBytes {
  const uint8_t* ptr = nullptr;
  size_t len = 0;
  PyObject* exact_bytes = nullptr;  // borrowed; set only for an exact bytes object
  Py_buffer view{};
  bool view_taken = false;
  bool ok = false;
};

// Reads an exact bytes object in place (and remembers it); anything else
// through a simple buffer view. On failure the buffer protocol's exception
// (TypeError for a str) is set and ok is false.
InputBytes acquire_input_bytes(PyObject* obj);

// Releases the view taken by acquire_input_bytes, if any. Idempotent.
void release_input_bytes(InputBytes& in);

// The pointer and length of a bytes object (a subclass is accepted). False
// with the interpreter's TypeError for anything else.
bool borrow_bytes(PyObject* obj, vask::ByteSlice* out);

inline constexpr size_t kInlineFields = 16;
inline constexpr size_t kInlineRefs = 32;

// Header fields converted from a Python sequence of (name, value) pairs.
// Invariant: fields[0, count) borrow bytes kept alive by refs[0, ref_count);
// heap arrays are used exactly when the sequence held more than 16 items.
struct HeaderArgs {
  vask::Field inline_fields[kInlineFields];
  PyObject* inline_refs[kInlineRefs];
  vask::Field* fields = inline_fields;
  size_t count = 0;
  PyObject** refs = inline_refs;
  size_t ref_capacity = kInlineRefs;
  size_t ref_count = 0;
  vask::Field* heap_fields = nullptr;
  size_t heap_field_count = 0;
  PyObject** heap_refs = nullptr;
  size_t heap_ref_capacity = 0;

  HeaderArgs() = default;
  HeaderArgs(const HeaderArgs&) = delete;
  HeaderArgs& operator=(const HeaderArgs&) = delete;

  vask::FieldList list() const { return vask::FieldList{fields, count}; }
};

// Fills `args` from `headers`. Errors (false, exception set): TypeError
// "headers must be a sequence of (name, value) pairs" when headers has no
// length; TypeError "each header must be a (name, value) pair" for an item
// without two elements; the interpreter's TypeError for a non-bytes name or
// value; MemoryError. Call release_header_args afterwards in every case.
bool convert_headers(HeaderArgs& args, PyObject* headers);

// Releases every reference held (last first) and frees the heap arrays.
// Safe after a conversion that failed part-way, and safe to call twice.
void release_header_args(HeaderArgs& args);

// An optional header argument, released on every exit of the method that
// converted it. A missing argument or None means no fields.
struct ScopedHeaderArgs {
  HeaderArgs args;
  bool converted = false;

  ScopedHeaderArgs() = default;
  ScopedHeaderArgs(const ScopedHeaderArgs&) = delete;
  ScopedHeaderArgs& operator=(const ScopedHeaderArgs&) = delete;
  ~ScopedHeaderArgs() { release_header_args(args); }

  // Converts `headers` unless it is null or None; false with the exception set.
  bool convert(PyObject* headers) {
    if (headers == nullptr || headers == Py_None) return true;
    converted = true;
    return convert_headers(args, headers);
  }
  vask::FieldList list() const { return converted ? args.list() : vask::FieldList{}; }
};

}  // namespace vask::binding
