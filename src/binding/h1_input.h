// The HTTP/1.1 input path of the binding: received bytes into the engine
// (holding the caller's bytes object by reference where that avoids a copy)
// and the HTTP/1.1 step of the event pump, which feeds held input, hands a
// large Content-Length body piece over without a copy, and records the
// method, Upgrade value and close decision of each head.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "http1/h1_engine.h"

namespace vask::binding {

// Buffers (or holds) received bytes. `exact_bytes` is the caller's exact
// bytes object when the input is one, else null (then ptr/len are a view
// valid only for this call and are always copied). Empty input marks end of
// input. False with RemoteProtocolError set: the stored error of a failed
// engine, "unexpected end of data" for input after end of input (the state
// is kept), "message exceeded configured size limit" when over the limit.
bool h1_receive_data(vask::H1Engine& e, const uint8_t* ptr, size_t len, PyObject* exact_bytes);

// One HTTP/1.1 event as a new Python object (headers as a list of tuples
// when `eager`, else a HeaderBlock), or nullptr with the exception set. A
// receive error fails the engine, releases held input and raises its text
// now and on every later call.
PyObject* h1_pump_step(vask::H1Engine& e, bool eager);

// A new bytes object with every received byte not yet parsed (buffered and
// held), leaving the engine unchanged; nullptr with MemoryError.
PyObject* h1_trailing_data(const vask::H1Engine& e);

}  // namespace vask::binding
