// The H1Connection methods of the keep-alive cycle and the send side. Each
// starts with h1_connection_or_raise (connection.h), so the frame's checks come
// before argument parsing. All return a new reference or nullptr with the
// exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vask::binding {

PyObject* h1_start_next_cycle(PyObject* self, PyObject* unused);    // no arguments
PyObject* h1_send_response(PyObject* self, PyObject* args);         // "l|O"
PyObject* h1_send_informational(PyObject* self, PyObject* args);    // "l|O"
PyObject* h1_send_data(PyObject* self, PyObject* data);             // one argument
PyObject* h1_end_message(PyObject* self, PyObject* args);           // "|O"
PyObject* h1_should_close(PyObject* self, PyObject* unused);        // no arguments
PyObject* h1_upgrade(PyObject* self, PyObject* unused);             // no arguments

}  // namespace vask::binding
