// vask.Stream: a handle naming one stream of one HTTP/2 or HTTP/3
// connection. It owns nothing of the stream; it keeps its connection alive.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace vask::binding {

// Invariant: `connection` is a strong reference, or null only for a handle
// made by calling the type directly.
struct StreamObject {
  PyObject_HEAD
  PyObject* connection;
  uint64_t stream_id;
};

extern PyType_Spec stream_spec;

// A new Stream for (connection, stream_id), holding one more reference to
// the connection; nullptr with the allocator's exception.
PyObject* new_stream_handle(PyObject* connection, uint64_t stream_id);

}  // namespace vask::binding
