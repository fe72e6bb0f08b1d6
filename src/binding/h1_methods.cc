/*
 * Implements the Python-callable HTTP/1.1 methods as thin layers over the engine. Each one first
 * resolves self to an H1Connection and returns at once if that fails, then converts its arguments,
 * calls the engine and maps the result to a Python value or exception. Arguments are fully checked
 * before the engine is called, so a bad status or header list never reaches the connection.
 */
#include "binding/h1_methods.h"

#include "binding/args.h"
#include "binding/connection.h"
#include "binding/errors.h"
#include "binding/globals.h"
#include "http1/h1_connection.h"

namespace vask::binding {

namespace {

// Shared last step of the sending methods: success becomes None, and an engine error becomes the
// exception chosen by raise_h1_send_error.
PyObject* done(vask::EngineError err) {
  if (!vask::ok(err)) return raise_h1_send_error(err);
  Py_RETURN_NONE;
}

}  // namespace

PyObject* h1_start_next_cycle(PyObject* self, PyObject*) {
  vask::H1Connection* c = h1_connection_or_raise(self);
  if (!c) return nullptr;
  if (!vask::h1_start_next_cycle(*c)) {
    PyErr_SetString(g.local_protocol_error, "cannot start the next cycle before the current message is complete");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* h1_send_response(PyObject* self, PyObject* args) {
  vask::H1Connection* c = h1_connection_or_raise(self);
  if (!c) return nullptr;
  long status = 0;
  PyObject* headers = nullptr;
  if (!PyArg_ParseTuple(args, "l|O", &status, &headers)) return nullptr;
  // Accepts 0 to 999, so 999 goes on to the engine while 1000 raises ValueError here. A value too
  // large for a C long has already failed in PyArg_ParseTuple.
  if (status < 0 || status >= 1000) {
    PyErr_SetString(PyExc_ValueError, "status code out of range");
    return nullptr;
  }
  ScopedHeaderArgs h;
  // When the caller omits the headers, convert receives a null pointer rather than None. The
  // converted list belongs to h, which stays in scope until the engine call has returned.
  if (!h.convert(headers)) return nullptr;
  vask::EngineError err = vask::h1_send_response(*c, status, h.list());
  // Tested before done() so that a client gets a message naming send_request instead of the
  // general send error.
  if (err == vask::EngineError::WrongRole) {
    PyErr_SetString(g.local_protocol_error,
                    "send_response is for a server connection; a client sends requests with send_request");
    return nullptr;
  }
  return done(err);
}

PyObject* h1_send_informational(PyObject* self, PyObject* args) {
  vask::H1Connection* c = h1_connection_or_raise(self);
  if (!c) return nullptr;
  long status = 0;
  PyObject* headers = nullptr;
  if (!PyArg_ParseTuple(args, "l|O", &status, &headers)) return nullptr;
  if (status < 100 || status > 199) {
    PyErr_SetString(PyExc_ValueError, "informational status code must be in 100..199");
    return nullptr;
  }
  // 101 lies inside the range accepted above, so it needs a test of its own.
  if (status == 101) {
    PyErr_SetString(PyExc_ValueError, "101 Switching Protocols is a terminal upgrade response, not interim");
    return nullptr;
  }
  ScopedHeaderArgs h;
  if (!h.convert(headers)) return nullptr;
  return done(vask::h1_send_informational(*c, status, h.list()));
}

PyObject* h1_send_data(PyObject* self, PyObject* data) {
  vask::H1Connection* c = h1_connection_or_raise(self);
  if (!c) return nullptr;
  vask::ByteSlice bytes;
  if (!borrow_bytes(data, &bytes)) return nullptr;
  // The slice borrows from data, which the caller's reference keeps alive for the length of this
  // call.
  return done(vask::h1_send_data(*c, bytes));
}

PyObject* h1_end_message(PyObject* self, PyObject* args) {
  vask::H1Connection* c = h1_connection_or_raise(self);
  if (!c) return nullptr;
  PyObject* trailers = nullptr;
  if (!PyArg_ParseTuple(args, "|O", &trailers)) return nullptr;
  ScopedHeaderArgs h;
  if (!h.convert(trailers)) return nullptr;
  return done(vask::h1_end_message(*c, h.list()));
}

PyObject* h1_should_close(PyObject* self, PyObject*) {
  vask::H1Connection* c = h1_connection_or_raise(self);
  if (!c) return nullptr;
  return PyBool_FromLong(vask::h1_should_close(*c));
}

PyObject* h1_upgrade(PyObject* self, PyObject*) {
  vask::H1Connection* c = h1_connection_or_raise(self);
  if (!c) return nullptr;
  vask::ByteSlice value;
  // False from the engine means there is no upgrade value and gives None, whereas a value that is
  // present but empty would give an empty bytes object.
  if (!vask::h1_upgrade_value(*c, &value)) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.ptr), static_cast<Py_ssize_t>(value.len));
}

}  // namespace vask::binding
