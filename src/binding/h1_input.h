// The HTTP/1.1 input path of the binding: received bytes into the
// connection record (offering the caller's exact bytes object to be held by
// reference), and the HTTP/1.1 step of the event pump, which turns the
// record's event into a Python object, handing a large whole body piece
// out without a copy.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "http1/h1_connection.h"

namespace vask::binding {

// The hooks by which an H1Connection keeps a held bytes object alive.
vask::H1InputHooks python_input_hooks();

// Feeds received bytes. `exact_bytes` is the caller's exact bytes object
// when the input is one, else null (then ptr/len are a view valid only for
// this call and are always copied). False with RemoteProtocolError set
// (h1_receive's errors).
bool h1_receive_data(vask::H1Connection& c, const uint8_t* ptr, size_t len, PyObject* exact_bytes);

// One HTTP/1.1 event as a new Python object (headers as a list of tuples
// when `eager`, else a HeaderBlock), or nullptr with the exception set:
// RemoteProtocolError for a receive error (raised again by later calls),
// MemoryError when memory runs out.
PyObject* h1_pump_step(vask::H1Connection& c, bool eager);

// A new bytes object with every received byte not yet parsed (buffered and
// held), leaving the connection unchanged; nullptr with MemoryError.
PyObject* h1_trailing_data(const vask::H1Connection& c);

}  // namespace vask::binding
