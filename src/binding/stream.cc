/*
 * Implements the Python Stream handle, which stores a connection reference and a stream ID and
 * fetches the engine state anew for each command. Commands and window getters go through
 * stream_entry, read their arguments, then branch on the protocol tag: HTTP/3 calls return their
 * Python result directly, while HTTP/2 sends return an engine result that h2_send_result converts.
 * Handles are made by new_stream_handle, which connection_stream calls once the ID has passed the
 * protocol's range check.
 */
#include "binding/stream.h"

#include "binding/args.h"
#include "binding/connection.h"
#include "binding/errors.h"
#include "binding/globals.h"
#include "binding/h2_methods.h"
#include "binding/h3_connection.h"
#include "binding/h3_glue.h"
#include "http2/h2_connection.h"
#include "quic/varint.h"

namespace vask::binding {

namespace {

StreamObject* as_stream(PyObject* self) { return reinterpret_cast<StreamObject*>(self); }

// The common entry of every method and window getter: the connection's
// engine state, or nullptr with RuntimeError for a handle without a live
// connection or on an HTTP/1.1 connection.
EngineState* stream_entry(PyObject* self) {
  // Both a null connection and a null engine end in the same "closed" error, so later code can use
  // the state without a null check.
  PyObject* conn = as_stream(self)->connection;
  EngineState* st = conn != nullptr ? as_connection(conn)->engine : nullptr;
  if (st == nullptr) {
    raise_connection_closed();
    return nullptr;
  }
  if (st->tag == ProtocolTag::H1) {
    PyErr_SetString(PyExc_RuntimeError, kStreamsNeedMultiplexText);
    return nullptr;
  }
  return st;
}

// IDs are stored in 64 bits to fit QUIC, but the HTTP/2 calls take 32. connection_stream already
// bounds HTTP/2 IDs, so a larger value means a broken handle; ending the process avoids truncating
// it to some other stream's ID.
uint32_t h2_id(PyObject* self) {
  uint64_t id = as_stream(self)->stream_id;
  if (id > 0xffffffffULL) Py_FatalError("vask: HTTP/2 stream id out of range");
  return static_cast<uint32_t>(id);
}

// The type is read before the object is freed and released last, because an instance of a heap
// type owns a reference to its type.
void stream_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_CLEAR(as_stream(self)->connection);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* stream_repr(PyObject* self) {
  return PyUnicode_FromFormat("Stream(stream_id=%llu)", static_cast<unsigned long long>(as_stream(self)->stream_id));
}

PyObject* get_stream_id(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(as_stream(self)->stream_id); }

PyObject* get_send_window(PyObject* self, void*) {
  EngineState* st = stream_entry(self);
  if (st == nullptr) return nullptr;
  if (st->tag == ProtocolTag::H3) return h3_stream_send_window(st->h3, as_stream(self)->stream_id);
  int32_t window = 0;
  // False means there is no window to report for this ID, which Python sees as None. The window is
  // signed so that a negative value gets through.
  if (!vask::h2_stream_send_window(*st->h2, h2_id(self), &window)) Py_RETURN_NONE;
  return PyLong_FromLong(window);
}

PyObject* get_pending_bytes(PyObject* self, void*) {
  EngineState* st = stream_entry(self);
  if (st == nullptr) return nullptr;
  if (st->tag == ProtocolTag::H3) return h3_stream_pending_bytes(st->h3, as_stream(self)->stream_id);
  size_t bytes = 0;
  if (!vask::h2_stream_pending_bytes(*st->h2, h2_id(self), &bytes)) Py_RETURN_NONE;
  return PyLong_FromSize_t(bytes);
}

// The arguments of a vectorcall as the tuple and dict that
// PyArg_ParseTupleAndKeywords reads; false with the exception set.
bool as_varargs(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** tuple, PyObject** dict) {
  *dict = nullptr;
  *tuple = PyTuple_New(nargs);
  // On a false return the tuple or dict may already exist, so the caller must Py_XDECREF both
  // whatever the result.
  if (*tuple == nullptr) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(*tuple, i, Py_NewRef(args[i]));
  if (kwnames == nullptr) return true;
  *dict = PyDict_New();
  if (*dict == nullptr) return false;
  // Keyword values follow the positional ones in args: for send_response(200, end_stream=True),
  // nargs is 1 and the value of end_stream is args[1].
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
    if (PyDict_SetItem(*dict, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) return false;
  return true;
}

// Arguments are read, the status is checked and the headers are converted before the engine is
// called, so a bad argument sends nothing.
PyObject* send_response(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  EngineState* st = stream_entry(self);
  if (st == nullptr) return nullptr;
  long status = 0;
  PyObject* headers = nullptr;
  int end_stream = 0;
  // Plain positional calls are read here; anything else goes through the
  // argument parser, so its conversions and messages stay the same.
  bool parsed = false;
  // The exact check keeps bools and int subclasses off the fast path, and a third argument that is
  // not a bool needs the parser's truth test.
  if (kwnames == nullptr && nargs >= 1 && nargs <= 3 && PyLong_CheckExact(args[0]) &&
      (nargs < 3 || PyBool_Check(args[2]))) {
    status = PyLong_AsLong(args[0]);
    // -1 can be a real value, so PyErr_Occurred tells it from an overflow. The error is cleared
    // because the parser converts the argument again and raises its own.
    if (status == -1 && PyErr_Occurred()) {
      PyErr_Clear();
    } else {
      if (nargs >= 2) headers = args[1];
      end_stream = nargs == 3 && args[2] == Py_True;
      parsed = true;
    }
  }
  if (!parsed) {
    static const char* keywords[] = {"status", "headers", "end_stream", nullptr};
    PyObject *tuple, *dict;
    bool made = as_varargs(args, nargs, kwnames, &tuple, &dict);
    // Optional arguments that are left out keep their initial values: null headers and an
    // end_stream of 0.
    parsed = made && PyArg_ParseTupleAndKeywords(tuple, dict, "l|Op", const_cast<char**>(keywords), &status,
                                                 &headers, &end_stream);
    // A headers object is borrowed from the call's own arguments.
    Py_XDECREF(tuple);
    Py_XDECREF(dict);
    if (!parsed) return nullptr;
  }
  // The cast turns a negative status into a huge one, so a single test refuses both ends: -1
  // becomes ULONG_MAX, and 0 to 999 go on to the engine.
  if (static_cast<unsigned long>(status) >= 1000) {
    PyErr_SetString(PyExc_ValueError, "status code out of range");
    return nullptr;
  }
  // fields must stay in scope until the engine call returns, since the list passed to it comes
  // from this object.
  ScopedHeaderArgs fields;
  if (!fields.convert(headers)) return nullptr;
  if (st->tag == ProtocolTag::H3)
    return h3_stream_send_response(st->h3, as_stream(self)->stream_id, status, fields.list(), end_stream != 0);
  return h2_send_result(vask::h2_send_response(*st->h2, h2_id(self), status, fields.list(), end_stream != 0));
}

PyObject* send_informational(PyObject* self, PyObject* args) {
  EngineState* st = stream_entry(self);
  if (st == nullptr) return nullptr;
  long status = 0;
  PyObject* headers = nullptr;
  if (!PyArg_ParseTuple(args, "l|O", &status, &headers)) return nullptr;
  if (status < 100 || status > 199) {
    PyErr_SetString(PyExc_ValueError, "informational status code must be in 100..199");
    return nullptr;
  }
  // 101 lies inside the accepted range and needs its own refusal: 103 passes both checks, 200
  // fails the first and 101 the second.
  if (status == 101) {
    PyErr_SetString(PyExc_ValueError, "HTTP/2 and HTTP/3 have no 101 Switching Protocols");
    return nullptr;
  }
  ScopedHeaderArgs fields;
  if (!fields.convert(headers)) return nullptr;
  if (st->tag == ProtocolTag::H3)
    return h3_stream_send_informational(st->h3, as_stream(self)->stream_id, status, fields.list());
  return h2_send_result(vask::h2_send_informational(*st->h2, h2_id(self), status, fields.list()));
}

PyObject* send_data(PyObject* self, PyObject* data) {
  EngineState* st = stream_entry(self);
  if (st == nullptr) return nullptr;
  vask::ByteSlice bytes;
  // The slice points into data, which the caller keeps alive only for the length of this call.
  if (!borrow_bytes(data, &bytes)) return nullptr;
  if (st->tag == ProtocolTag::H3) return h3_stream_send_data(st->h3, as_stream(self)->stream_id, bytes);
  return h2_send_result(vask::h2_send_data(*st->h2, h2_id(self), bytes));
}

PyObject* end_message(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  EngineState* st = stream_entry(self);
  if (st == nullptr) return nullptr;
  // METH_FASTCALL does not limit the argument count, so it is done by hand; below this point nargs
  // is 0 or 1.
  if (nargs > 1) {
    // The text PyArg_ParseTuple gives for "|O".
    PyErr_Format(PyExc_TypeError, "function takes at most 1 argument (%zd given)", nargs);
    return nullptr;
  }
  PyObject* trailers = nargs == 1 ? args[0] : nullptr;
  ScopedHeaderArgs fields;
  if (!fields.convert(trailers)) return nullptr;
  if (st->tag == ProtocolTag::H3) return h3_stream_end_message(st->h3, as_stream(self)->stream_id, fields.list());
  return h2_send_result(vask::h2_end_message(*st->h2, h2_id(self), fields.list()));
}

// HTTP/3 receives a pointer to the code, null for the default, so an explicit 0 stays distinct
// from no code. HTTP/2 starts with kH2Cancel and overwrites it when a code is given.
PyObject* reset(PyObject* self, PyObject* args) {
  EngineState* st = stream_entry(self);
  if (st == nullptr) return nullptr;
  PyObject* code_obj = nullptr;
  if (!PyArg_ParseTuple(args, "|O", &code_obj)) return nullptr;
  if (code_obj == Py_None) code_obj = nullptr;  // the protocol's cancel code
  if (st->tag == ProtocolTag::H3) {
    uint64_t code = 0;
    if (code_obj != nullptr) {
      unsigned long long v = PyLong_AsUnsignedLongLong(code_obj);
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // OverflowError covers negative and oversized ints. Both become ~0, which exceeds
        // kVarintMax, so reset(-1) and reset(2**64) raise the same ValueError as reset(2**62).
        // Other errors, such as TypeError for a non-integer, pass through.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
        PyErr_Clear();
        v = ~0ULL;
      }
      if (v > vask::quic::kVarintMax) {
        PyErr_SetString(PyExc_ValueError, "error code exceeds the 62-bit QUIC range");
        return nullptr;
      }
      code = v;
    }
    return h3_stream_reset(st->h3, as_stream(self)->stream_id, code_obj != nullptr ? &code : nullptr);
  }
  uint32_t code = vask::kH2Cancel;
  if (code_obj != nullptr && !parse_h2_error_code(code_obj, &code)) return nullptr;
  return h2_send_result(vask::h2_reset(*st->h2, h2_id(self), code));
}

// Casting through void (*)(void) avoids compiler warnings about mismatched function types. The
// method's flags must then name the true signature, because CPython casts back according to them.
template <typename F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// CPython takes the text before "--" as the signature shown by inspect, so it must be kept in step
// with the argument parsing.
PyMethodDef stream_methods[] = {
    {"send_response", as_cfunction(send_response), METH_FASTCALL | METH_KEYWORDS,
     "send_response($self, status, headers=None, end_stream=False)\n--\n\n"
     "Serialize a response head on this stream: send_response(status, headers=None, end_stream=False). Pass "
     "end_stream=True for a bodyless response (204 / 304 / HEAD) to ride END_STREAM on the HEADERS frame and skip "
     "the trailing empty DATA frame."},
    {"send_informational", send_informational, METH_VARARGS,
     "send_informational($self, status, headers=None, /)\n--\n\n"
     "Serialize an interim 1xx response head on this stream: send_informational(status, headers=None). The final "
     "response still follows on the same stream."},
    {"send_data", send_data, METH_O,
     "send_data($self, data, /)\n--\n\n"
     "Queue body bytes on this stream (flow-controlled; parked until the send window allows)."},
    {"end_message", as_cfunction(end_message), METH_FASTCALL,
     "end_message($self, trailers=None, /)\n--\n\n"
     "End the outgoing message on this stream: end_message(trailers=None). HTTP/2 and HTTP/3 send a trailing "
     "HEADERS frame for trailers."},
    {"reset", reset, METH_VARARGS,
     "reset($self, error_code=None, /)\n--\n\n"
     "Send RST_STREAM to cancel this stream: reset(error_code=CANCEL). On HTTP/3 the stream is reset with "
     "H3_REQUEST_CANCELLED unless error_code is given; None means the protocol's default."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef stream_getset[] = {
    {"stream_id", get_stream_id, nullptr, "The stream ID this handle addresses (HTTP/2 or HTTP/3).", nullptr},
    {"send_window", get_send_window, nullptr,
     "Body bytes that may still leave on this stream before a WINDOW_UPDATE (may be negative after a SETTINGS "
     "shrink), or None if the stream is no longer live.",
     nullptr},
    {"pending_bytes", get_pending_bytes, nullptr,
     "Body bytes queued on this stream that the send window has not yet admitted, or None if the stream is no "
     "longer live.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no Py_tp_new slot, so object's is inherited; calling the type gives a zeroed handle,
// whose null connection stream_entry catches.
PyType_Slot stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("A handle on one HTTP/2 or HTTP/3 stream of a connection, from send_request() or "
                                  "the connection's stream(stream_id): its commands act on that stream. The handle "
                                  "keeps its connection alive.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(stream_repr)},
    {Py_tp_methods, stream_methods},
    {Py_tp_getset, stream_getset},
    {0, nullptr},
};

}  // namespace

PyType_Spec stream_spec = {"vask.Stream", sizeof(StreamObject), 0, Py_TPFLAGS_DEFAULT, stream_slots};

// The ID is stored unchecked, so callers must supply one valid for the protocol.
PyObject* new_stream_handle(PyObject* connection, uint64_t stream_id) {
  PyObject* self = g.stream_type->tp_alloc(g.stream_type, 0);
  if (self == nullptr) return nullptr;
  // This reference is what keeps the connection alive; stream_dealloc drops it.
  as_stream(self)->connection = Py_NewRef(connection);
  as_stream(self)->stream_id = stream_id;
  return self;
}

PyObject* connection_stream(PyObject* self, PyObject* arg) {
  EngineState* st = engine_or_raise(self);
  if (st == nullptr) return nullptr;
  if (st->tag == ProtocolTag::H1) {
    PyErr_SetString(PyExc_RuntimeError, kStreamsNeedMultiplexText);
    return nullptr;
  }
  long long id = PyLong_AsLongLong(arg);
  if (id == -1 && PyErr_Occurred()) return nullptr;
  // Stream 0 is an ordinary stream in QUIC but stands for the connection itself in HTTP/2, so
  // stream(0) is accepted on HTTP/3 and refused on HTTP/2.
  const long long lo = st->tag == ProtocolTag::H2 ? 1 : 0;
  const long long hi = st->tag == ProtocolTag::H2 ? static_cast<long long>(vask::kH2MaxStreamId)
                                                  : static_cast<long long>(vask::quic::kVarintMax);
  if (id < lo || id > hi) {
    PyErr_SetString(PyExc_ValueError, "stream_id out of range for this connection");
    return nullptr;
  }
  // The engine is not asked whether the stream exists, so a handle may name one it does not know.
  return new_stream_handle(self, static_cast<uint64_t>(id));
}

}  // namespace vask::binding
