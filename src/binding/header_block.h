// vask.HeaderBlock: the read-only, lazily materialised header sequence of an
// HTTP/1.1 Request or Response. One allocation holds the field entries and
// the packed name/value bytes; tuples are made only when asked for.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "common/field.h"

namespace vask::binding {

// PyType_Spec of the type; the module initialiser makes g.header_block_type from
// it. Calling the type raises TypeError.
extern PyType_Spec header_block_spec;

// PyType_Spec of the block's iterator type (g.header_block_iterator_type),
// which is not a module attribute.
extern PyType_Spec header_block_iterator_spec;

// A new HeaderBlock holding copies of the `count` fields in order, or nullptr
// with MemoryError set. Allocates through g.header_block_type. Stops the
// process when the total length or an offset does not fit the entry fields.
PyObject* build_header_block(const vask::Field* fields, size_t count);

// The 8-bit name hash stored per entry: 157, then hash*33 + lower(byte)
// modulo 256 over the name.
uint8_t header_name_hash(const uint8_t* name, size_t len);

}  // namespace vask::binding
