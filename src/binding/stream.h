// vask.Stream: a handle naming one stream of one HTTP/2 or HTTP/3
// connection. It owns nothing of the stream; it keeps its connection alive.
// Its methods send on the stream through the HTTP/2 send operations (the
// HTTP/3 ones are dispatched by the HTTP/3 binding once it exists).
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

// The `stream(stream_id)` method of H2Connection and H3Connection: a new
// handle for an ID inside the protocol's range (1..2^31-1 on HTTP/2,
// 0..2^62-1 on HTTP/3), else ValueError "stream_id out of range for this
// connection"; RuntimeError on a closed or HTTP/1.1 connection.
PyObject* connection_stream(PyObject* self, PyObject* stream_id);

}  // namespace vask::binding
