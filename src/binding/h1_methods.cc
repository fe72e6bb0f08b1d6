#include "binding/h1_methods.h"

#include "binding/args.h"
#include "binding/connection.h"
#include "binding/errors.h"
#include "binding/globals.h"
#include "http1/h1_engine.h"
#include "http1/serializer.h"

namespace vask::binding {

namespace {

PyObject* done(vask::EngineError err) {
  if (!vask::ok(err)) return raise_h1_send_error(err);
  Py_RETURN_NONE;
}

}  // namespace

PyObject* h1_start_next_cycle(PyObject* self, PyObject*) {
  vask::H1Engine* e = h1_engine_or_raise(self);
  if (!e) return nullptr;
  if (e->state != vask::H1ReceiveState::Done) {
    PyErr_SetString(g.local_protocol_error, "cannot start the next cycle before the current message is complete");
    return nullptr;
  }
  PyObject* upgrade = static_cast<PyObject*>(e->upgrade);
  e->upgrade = nullptr;
  Py_XDECREF(upgrade);
  vask::reset_h1_cycle(*e);
  Py_RETURN_NONE;
}

PyObject* h1_send_response(PyObject* self, PyObject* args) {
  vask::H1Engine* e = h1_engine_or_raise(self);
  if (!e) return nullptr;
  long status = 0;
  PyObject* headers = nullptr;
  if (!PyArg_ParseTuple(args, "l|O", &status, &headers)) return nullptr;
  if (status < 0 || status >= 1000) {
    PyErr_SetString(PyExc_ValueError, "status code out of range");
    return nullptr;
  }
  if (e->is_client) {
    PyErr_SetString(g.local_protocol_error,
                    "send_response is for a server connection; a client sends requests with send_request");
    return nullptr;
  }
  ScopedHeaderArgs h;
  if (!h.convert(headers)) return nullptr;
  vask::FieldList fields = h.list();
  // The close decision of the request must reach the peer; the serializer
  // adds the field itself so the caller's array is never extended.
  vask::ResponseContext ctx;
  ctx.request_method = e->method_slice();
  ctx.request_http10 = e->request_http10;
  ctx.append_close = e->should_close;
  vask::H1Writer* w = h1_writer_or_raise(*e);
  if (!w) return nullptr;
  vask::EngineError err = vask::write_response_head(*w, status, fields, ctx);
  if (!vask::ok(err)) return raise_h1_send_error(err);
  if (vask::connection_has_token(fields, vask::ByteSlice("close")) || w->state == vask::H1SendState::UntilClose)
    e->should_close = true;
  Py_RETURN_NONE;
}

PyObject* h1_send_informational(PyObject* self, PyObject* args) {
  vask::H1Engine* e = h1_engine_or_raise(self);
  if (!e) return nullptr;
  long status = 0;
  PyObject* headers = nullptr;
  if (!PyArg_ParseTuple(args, "l|O", &status, &headers)) return nullptr;
  if (status < 100 || status > 199) {
    PyErr_SetString(PyExc_ValueError, "informational status code must be in 100..199");
    return nullptr;
  }
  if (status == 101) {
    PyErr_SetString(PyExc_ValueError, "101 Switching Protocols is a terminal upgrade response, not interim");
    return nullptr;
  }
  vask::H1Writer* w = h1_writer_or_raise(*e);
  if (!w) return nullptr;
  ScopedHeaderArgs h;
  if (!h.convert(headers)) return nullptr;
  return done(vask::write_informational_head(*w, status, h.list()));
}

PyObject* h1_send_data(PyObject* self, PyObject* data) {
  vask::H1Engine* e = h1_engine_or_raise(self);
  if (!e) return nullptr;
  vask::ByteSlice bytes;
  if (!borrow_bytes(data, &bytes)) return nullptr;
  vask::H1Writer* w = h1_writer_or_raise(*e);
  if (!w) return nullptr;
  return done(vask::write_body_data(*w, bytes));
}

PyObject* h1_end_message(PyObject* self, PyObject* args) {
  vask::H1Engine* e = h1_engine_or_raise(self);
  if (!e) return nullptr;
  PyObject* trailers = nullptr;
  if (!PyArg_ParseTuple(args, "|O", &trailers)) return nullptr;
  vask::H1Writer* w = h1_writer_or_raise(*e);
  if (!w) return nullptr;
  ScopedHeaderArgs h;
  if (!h.convert(trailers)) return nullptr;
  return done(vask::write_end_of_message(*w, h.list()));
}

PyObject* h1_should_close(PyObject* self, PyObject*) {
  vask::H1Engine* e = h1_engine_or_raise(self);
  if (!e) return nullptr;
  return PyBool_FromLong(e->should_close);
}

PyObject* h1_upgrade(PyObject* self, PyObject*) {
  vask::H1Engine* e = h1_engine_or_raise(self);
  if (!e) return nullptr;
  if (!e->upgrade) Py_RETURN_NONE;
  return Py_NewRef(static_cast<PyObject*>(e->upgrade));
}

}  // namespace vask::binding
