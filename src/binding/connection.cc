/*
 * Builds the Python connection types and routes their calls to an HTTP/1.1, HTTP/2 or HTTP/3
 * engine. A ConnectionObject carries an EngineState whose tag picks the engine; its engine pointer
 * leads to that state, or is null when there is no engine to use. HTTP/3 has its own constructor;
 * the other two arrive by vectorcall or tp_new, pass one set of role and protocol checks and end
 * in create_connection. Feeding and sending methods test the engine pointer, switch on the tag and
 * convert arguments around the engine call. connection_dealloc destroys the engine by the same
 * tag.
 */
#include "binding/connection.h"

#include <cstdlib>
#include <new>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/globals.h"
#include "binding/h1_input.h"
#include "binding/h1_methods.h"
#include "binding/h2_methods.h"
#include "binding/h3_connection.h"
#include "binding/h3_glue.h"
#include "binding/h3_methods.h"
#include "binding/hpack_objects.h"
#include "binding/pump.h"
#include "binding/stream.h"
#include "common/invariant.h"
#include "http1/h1_connection.h"
#include "http2/h2_connection.h"

namespace vask::binding {

using vask::EngineError;

// The result is borrowed: for objects made by create_connection it points into self and lives no
// longer than the object. A null result means the caller must return at once with the exception
// raised here.
EngineState* engine_or_raise(PyObject* self) {
  EngineState* st = as_connection(self)->engine;
  if (st == nullptr) raise_connection_closed();
  return st;
}

// Gate for methods that make sense on HTTP/1.1 alone. A closed connection is reported first; an
// HTTP/2 or HTTP/3 one gets RuntimeError with its own text.
vask::H1Connection* h1_connection_or_raise(PyObject* self) {
  EngineState* st = engine_or_raise(self);
  if (st == nullptr) return nullptr;
  switch (st->tag) {
    case ProtocolTag::H1: return st->h1;
    case ProtocolTag::H2: PyErr_SetString(PyExc_RuntimeError, kH2UseStreamText); return nullptr;
    case ProtocolTag::H3: PyErr_SetString(PyExc_RuntimeError, kH3UseStreamText); return nullptr;
  }
  // Reached only when tag holds none of the three values. The process stops here, because a null
  // return without an exception would break the C API's rules.
  Py_FatalError("vask: broken protocol tag");
}

// A tag other than H2 raises RuntimeError with the caller's text, while a closed connection has
// already raised its own exception.
vask::H2Connection* h2_state_or_raise(PyObject* self, const char* other_protocol_text) {
  EngineState* st = engine_or_raise(self);
  if (st == nullptr) return nullptr;
  if (st->tag != ProtocolTag::H2) {
    PyErr_SetString(PyExc_RuntimeError, other_protocol_text);
    return nullptr;
  }
  return st->h2;
}

namespace {

constexpr int kHttp1 = 1;
constexpr int kHttp2 = 2;
constexpr int kHttp3 = 3;

// An H1Connection holds its engine record inline, so that a connection is
// one allocation. Every HTTP/1.1 engine lives in one of these: only the
// H1Connection type makes them.
struct H1ConnectionObject {
  // Must stay first: one address serves as PyObject*, ConnectionObject* and H1ConnectionObject*.
  ConnectionObject base;
  // Raw storage. create_connection constructs the engine in it and teardown_h1 runs the
  // destructor, so it holds a live record only between those two.
  alignas(vask::H1Connection) unsigned char record[sizeof(vask::H1Connection)];
};

// ---- construction -------------------------------------------------------

PyObject* connection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The flags in connection_spec let a subclass be declared, so the refusal comes here, when one
  // is instantiated.
  if (type != g.connection_type) {
    PyErr_SetString(PyExc_TypeError,
                    "vask.Connection is a factory and cannot be subclassed; call vask.Connection(role, "
                    "protocol=...) to build an H1/H2/H3Connection");
    return nullptr;
  }
  // Look at the protocol without consuming anything: HTTP/3 takes the whole
  // argument set, keywords included, to its own constructor.
  long peeked = -1;
  bool look_at_keywords = true;
  if (PyTuple_GET_SIZE(args) >= 2) {
    // -1 is both a possible value and the error mark of PyLong_AsLong, so PyErr_Occurred tells
    // them apart. A converted value, -1 included, ends the search. A failed conversion is cleared
    // and the keywords are tried; parse_connection_args converts the argument again and reports
    // the error then.
    long v = PyLong_AsLong(PyTuple_GET_ITEM(args, 1));
    if (v != -1) {
      peeked = v;
      look_at_keywords = false;
    } else if (!PyErr_Occurred()) {
      look_at_keywords = false;
    } else {
      PyErr_Clear();
    }
  }
  if (look_at_keywords && kwargs != nullptr) {
    // The reference is borrowed, so p is not released.
    PyObject* p = PyDict_GetItemString(kwargs, "protocol");
    if (p != nullptr) {
      long v = PyLong_AsLong(p);
      if (v == -1 && PyErr_Occurred()) PyErr_Clear();
      else peeked = v;
    }
  }
  // Connection(1, 3) and Connection(1, protocol=3) both arrive here, with args and kwargs
  // untouched.
  if (peeked == kHttp3) return h3_connection_new(g.h3_connection_type, args, kwargs);
  bool is_client = false;
  int protocol = kHttp1;
  // 0 leaves the protocol open. From here the value parsed now decides the class, not the peeked
  // one.
  if (!parse_connection_args(args, kwargs, 0, &is_client, &protocol)) return nullptr;
  PyTypeObject* cls = protocol == kHttp2 ? g.h2_connection_type : g.h1_connection_type;
  return create_connection(cls, is_client, protocol);
}

PyObject* h1_connection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bool is_client = false;
  int protocol = kHttp1;
  // A fixed protocol turns a different one into a ValueError, so H1Connection(1, 2) fails instead
  // of building an HTTP/2 object.
  if (!parse_connection_args(args, kwargs, kHttp1, &is_client, &protocol)) return nullptr;
  return create_connection(type, is_client, protocol);
}

PyObject* h2_connection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bool is_client = false;
  int protocol = kHttp2;
  if (!parse_connection_args(args, kwargs, kHttp2, &is_client, &protocol)) return nullptr;
  return create_connection(type, is_client, protocol);
}

PyObject* h3_connection_type_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return h3_connection_new(type, args, kwargs);
}

// Calling a connection class: the common call, one or two positional
// arguments, goes straight to the engine without the argument tuple that
// tp_new takes; any other goes through tp_new as the interpreter would
// call it, so the outcome (errors included) is the same either way.
PyObject* call_through_tp_new(PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* tuple = PyTuple_New(nargs);
  if (tuple == nullptr) return nullptr;
  // PyTuple_SET_ITEM steals a reference while args are borrowed, hence the Py_NewRef.
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
  PyObject* kwargs = nullptr;
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nkw > 0) {
    kwargs = PyDict_New();
    for (Py_ssize_t i = 0; kwargs != nullptr && i < nkw; ++i) {
      // Keyword values follow the positional ones in args: for Connection(1, protocol=2), nargs is
      // 1, kwnames is ("protocol",) and the 2 sits at args[1]. PyDict_SetItem takes its own
      // references. A failure clears kwargs, which ends the loop and is noticed just below.
      if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) != 0) Py_CLEAR(kwargs);
    }
    if (kwargs == nullptr) {
      Py_DECREF(tuple);
      return nullptr;
    }
  }
  PyObject* result = type->tp_new(type, tuple, kwargs);
  Py_DECREF(tuple);
  Py_XDECREF(kwargs);
  return result;
}

// `fixed_protocol` as for parse_connection_args; 0 is the Connection
// factory, whose HTTP/3 calls keep their own path.
template <int fixed_protocol>
PyObject* connection_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(callable);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  bool positional = kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0;
  // Beyond this test args[0] exists, and args[1] too when nargs is 2, as check_connection_args
  // requires.
  if (!positional || nargs < 1 || nargs > 2) return call_through_tp_new(type, args, nargs, kwnames);
  if (fixed_protocol == 0 && nargs == 2) {
    // Only a plain HTTP/1.1 or HTTP/2 argument is taken here.
    if (!PyLong_CheckExact(args[1])) return call_through_tp_new(type, args, nargs, kwnames);
    // An exact int converts without running Python code, so converting it again in
    // check_connection_args has no side effect. Bools, other int subclasses and unrelated objects
    // have already left for tp_new.
    long p = PyLong_AsLong(args[1]);
    // 3 leads to the HTTP/3 constructor and other numbers to the usual ValueError. A number too
    // large for a long gives -1 with OverflowError set; it is cleared so that tp_new starts with
    // no exception pending.
    if (p != kHttp1 && p != kHttp2) {
      PyErr_Clear();
      return call_through_tp_new(type, args, nargs, kwnames);
    }
  }
  bool is_client = false;
  int protocol = kHttp1;
  if (!check_connection_args(args, nargs, fixed_protocol, &is_client, &protocol)) return nullptr;
  PyTypeObject* cls = type;
  // The factory creates an object of a protocol class, never of its own type.
  if (fixed_protocol == 0) cls = protocol == kHttp2 ? g.h2_connection_type : g.h1_connection_type;
  return create_connection(cls, is_client, protocol);
}

// ---- teardown -----------------------------------------------------------

void teardown_h1(vask::H1Connection*& c) {
  vask::destruct_h1_connection(*c);  // the memory is the object's own
  c = nullptr;
}

// Unlike the HTTP/1.1 record, neither part lives inside the Python object, so both are freed here,
// the connection ahead of h2_objects. Deleting a null h2_objects does nothing.
void teardown_h2(EngineState& st) {
  vask::destroy_h2_connection(st.h2);
  st.h2 = nullptr;
  delete st.h2_objects;
  st.h2_objects = nullptr;
}

void connection_dealloc(PyObject* self) {
  ConnectionObject* c = as_connection(self);
  // engine is null, for example, when create_connection failed before it had an engine; there is
  // then nothing to destroy.
  if (c->engine != nullptr) {
    switch (c->engine->tag) {
      case ProtocolTag::H1: teardown_h1(c->state.h1); break;
      case ProtocolTag::H2: teardown_h2(c->state); break;
      case ProtocolTag::H3: teardown_h3(c->state.h3); break;
    }
    c->engine = nullptr;
  }
  // An instance of a heap type owns a reference to its type. The type is read while self still
  // exists and released after tp_free, which is itself looked up through the type.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- shared methods -----------------------------------------------------


PyObject* next_event_eager(PyObject* self, PyObject*) { return pump_next_event(as_connection(self)->engine, true); }

PyObject* receive_data(PyObject* self, PyObject* data) {
  // The input is acquired before the engine check, so a wrong argument type is reported first even
  // on a closed connection. After a successful acquire there is one exit, because an unreleased
  // view would keep its exporter pinned; a bytearray, for instance, could no longer be resized.
  InputBytes in = acquire_input_bytes(data);
  if (!in.ok) return nullptr;
  PyObject* result = nullptr;
  EngineState* st = engine_or_raise(self);
  if (st != nullptr) {
    switch (st->tag) {
      case ProtocolTag::H1:
        // On false, result stays null, so h1_receive_data must have set the exception. exact_bytes
        // is null for input read through a view, which tells the callee whether a bytes object
        // stands behind the pointer.
        if (h1_receive_data(*st->h1, in.ptr, in.len, in.exact_bytes)) result = Py_NewRef(Py_None);
        break;
      case ProtocolTag::H2: {
        EngineError err = vask::h2_receive(*st->h2, vask::ByteSlice(in.ptr, in.len));
        if (vask::ok(err)) result = Py_NewRef(Py_None);
        else raise_h2_receive_error(err);
        break;
      }
      case ProtocolTag::H3: PyErr_SetString(PyExc_RuntimeError, kH3ReceiveDataText); break;
    }
  }
  release_input_bytes(in);
  return result;
}

PyObject* receive_event(PyObject* self, PyObject* data) {
  InputBytes in = acquire_input_bytes(data);
  if (!in.ok) return nullptr;
  PyObject* result = nullptr;
  vask::H1Connection* c = h1_connection_or_raise(self);
  // Feeds and pumps in one call, with the view held across both, so in.ptr stays readable while
  // the pump runs. A failed feed skips the pump and returns null.
  if (c != nullptr && h1_receive_data(*c, in.ptr, in.len, in.exact_bytes))
    result = pump_next_event(as_connection(self)->engine, false);
  release_input_bytes(in);
  return result;
}

PyObject* data_to_send(PyObject* self, PyObject*) {
  EngineState* st = engine_or_raise(self);
  if (st == nullptr) return nullptr;
  switch (st->tag) {
    case ProtocolTag::H1: {
      vask::ByteSlice pending = vask::h1_pending_output(*st->h1);
      if (pending.empty()) return PyBytes_FromStringAndSize(nullptr, 0);
      // The copy is made before the engine is told that its output was taken. If the allocation
      // fails, the bytes stay pending and a later call can still return them; the HTTP/2 branch
      // keeps the same order.
      PyObject* out = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(pending.ptr),
                                                static_cast<Py_ssize_t>(pending.len));
      if (out != nullptr) vask::h1_output_taken(*st->h1);  // keeps the capacity for the next send
      return out;
    }
    case ProtocolTag::H2: {
      vask::ByteSlice out = vask::h2_pending_output(*st->h2);
      PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.ptr),
                                                  static_cast<Py_ssize_t>(out.len));
      if (bytes != nullptr) vask::h2_output_taken(*st->h2);
      return bytes;
    }
    // The result is a list of datagrams here, not one bytes object as in the other two branches.
    case ProtocolTag::H3: return h3_datagrams_to_send(self);
  }
  Py_FatalError("vask: broken protocol tag");
}

PyObject* send_request_h1(vask::H1Connection& c, vask::ByteSlice method, vask::ByteSlice target,
                          vask::ByteSlice version, const HeaderArgs& headers) {
  EngineError err = vask::h1_send_request(c, method, target, version, headers.list());
  // Kept apart from the other errors so that the message can point a server to send_response.
  if (err == EngineError::WrongRole) {
    PyErr_SetString(g.local_protocol_error,
                    "send_request is for a client connection; a server answers with send_response");
    return nullptr;
  }
  if (!vask::ok(err)) return raise_h1_send_error(err);
  Py_RETURN_NONE;
}

PyObject* send_request_h2(PyObject* self, vask::H2Connection& h2, vask::ByteSlice method, vask::ByteSlice target,
                          HeaderArgs& headers) {
  // The count goes in by address, so the engine can change how many fields are in use; that is why
  // headers is not const here. The release is unaffected, since it runs on ref_count.
  vask::H2OpenResult r = vask::h2_send_request(h2, method, target, headers.fields, &headers.count);
  if (!vask::ok(r.error)) return raise_h2_send_error(r.error);
  // HTTP/2 answers with a handle where HTTP/1.1 returns None, because later commands have to name
  // their stream.
  return new_stream_handle(self, r.stream_id);
}

}  // namespace

PyObject* connection_next_event(PyObject* self, PyObject*) {
  return pump_next_event(as_connection(self)->engine, false);
}

// CPython splits such a text at the "--" line: the part before it becomes __text_signature__ and
// the rest __doc__. The split works only if the text opens with the method's own name and a
// parenthesis, so a renamed method needs its text renamed too.
const char kNextEventDoc[] =
    "next_event($self, /)\n--\n\n"
    "Return the next parse event, or NEED_DATA.";

// Serves all three tags. The checks run in the order closed connection, argument count, bytes
// arguments, headers, which decides what a caller with several mistakes gets to see. The slices
// borrow from args, which the interpreter keeps alive during the call.
PyObject* connection_send_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  EngineState* st = engine_or_raise(self);
  if (st == nullptr) return nullptr;
  if (nargs != 4) {
    // The text PyArg_ParseTuple gives for "OOOO".
    PyErr_Format(PyExc_TypeError, "function takes exactly 4 arguments (%zd given)", nargs);
    return nullptr;
  }
  PyObject *method_obj = args[0], *target_obj = args[1], *version_obj = args[2], *headers_obj = args[3];
  vask::ByteSlice method, target, version;
  // version must be bytes whatever the protocol, although only the HTTP/1.1 branch passes it on.
  // Nothing is owned yet, so returning directly leaks nothing.
  if (!borrow_bytes(method_obj, &method) || !borrow_bytes(target_obj, &target) ||
      !borrow_bytes(version_obj, &version))
    return nullptr;
  // From here on headers may own references and heap arrays, so the paths below meet at
  // release_header_args, a failed conversion included.
  HeaderArgs headers;
  PyObject* result = nullptr;
  if (convert_headers(headers, headers_obj)) {
    switch (st->tag) {
      case ProtocolTag::H1: result = send_request_h1(*st->h1, method, target, version, headers); break;
      case ProtocolTag::H2: result = send_request_h2(self, *st->h2, method, target, headers); break;
      case ProtocolTag::H3: result = h3_send_request(self, st->h3, method, target, headers); break;
    }
  }
  release_header_args(headers);
  return result;
}

namespace {

PyObject* trailing_data(PyObject* self, PyObject*) {
  vask::H1Connection* c = h1_connection_or_raise(self);
  if (c == nullptr) return nullptr;
  return h1_trailing_data(*c);
}

// ---- types ---------------------------------------------------------------

template <typename F>
PyCFunction as_cfunction(F f) {
  // The step through void (*)(void) keeps compilers from warning about incompatible function
  // types. CPython casts the pointer back according to the METH_ flags, so the flags in a table
  // row must match the function's real signature.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

const char kReceiveDataDoc[] =
    "receive_data($self, data, /)\n--\n\n"
    "Append received bytes (empty bytes signals EOF).";
const char kDataToSendDoc[] =
    "data_to_send($self, /)\n--\n\n"
    "Return and clear the pending outgoing bytes.";
const char kMuxSendRequestDoc[] =
    "send_request($self, method, target, version, headers, /)\n--\n\n"
    "Open a request stream and return its Stream: send_request(method, target, version, headers). :authority is "
    "derived from a host header; the version arg is ignored.";

// The row of nulls ends the table; CPython would read past the array without it.
PyMethodDef connection_methods[] = {
    {"next_event", connection_next_event, METH_NOARGS, kNextEventDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Each protocol class defines next_event again: CPython's fast call of a C
// method applies only to objects of the very class that defines it.
PyMethodDef h1_connection_methods[] = {
    {"next_event", connection_next_event, METH_NOARGS, kNextEventDoc},
    {"receive_data", receive_data, METH_O, kReceiveDataDoc},
    {"receive_event", receive_event, METH_O,
     "receive_event($self, data, /)\n--\n\n"
     "Feed received bytes and return the first available event, or NEED_DATA."},
    {"_next_event_eager_for_benchmark", next_event_eager, METH_NOARGS,
     "_next_event_eager_for_benchmark($self, /)\n--\n\n"
     "Private benchmark control for comparing the legacy eager header list."},
    {"data_to_send", data_to_send, METH_NOARGS, kDataToSendDoc},
    {"start_next_cycle", h1_start_next_cycle, METH_NOARGS,
     "start_next_cycle($self, /)\n--\n\n"
     "Reset to read the next message on a keep-alive connection."},
    {"send_request", as_cfunction(connection_send_request), METH_FASTCALL,
     "send_request($self, method, target, version, headers, /)\n--\n\n"
     "Serialize a request head: send_request(method, target, version, headers)."},
    {"send_response", h1_send_response, METH_VARARGS,
     "send_response($self, status, headers=None, /)\n--\n\n"
     "Serialize a response head: send_response(status, headers=None). The reason phrase is derived from the status; "
     "the version is 1.1. Bodyless framing (HEAD / 204 / 304) is derived automatically."},
    {"send_informational", h1_send_informational, METH_VARARGS,
     "send_informational($self, status, headers=None, /)\n--\n\n"
     "Serialize an interim 1xx response: send_informational(status, headers=None). The real response still follows "
     "on the same cycle."},
    {"send_data", h1_send_data, METH_O,
     "send_data($self, data, /)\n--\n\n"
     "Serialize a run of body bytes (chunk-framed if the head was chunked)."},
    {"end_message", h1_end_message, METH_VARARGS,
     "end_message($self, trailers=None, /)\n--\n\n"
     "End the outgoing message: end_message(trailers=None)."},
    {"should_close", h1_should_close, METH_NOARGS,
     "should_close($self, /)\n--\n\n"
     "Whether the connection must close after the last request/response (Connection: close / HTTP/1.0 / "
     "close-delimited response). Covers both the head parsed from the peer and one serialized locally."},
    {"upgrade", h1_upgrade, METH_NOARGS,
     "upgrade($self, /)\n--\n\n"
     "The last request's Upgrade value if it asked to upgrade (Connection: upgrade), else None."},
    {"trailing_data", trailing_data, METH_NOARGS,
     "trailing_data($self, /)\n--\n\n"
     "Return the received bytes that have not been parsed yet (buffered or held), without consuming them. Use it "
     "after a 101 Switching Protocols response or a successful CONNECT to carry those bytes over to the new "
     "protocol."},
    {nullptr, nullptr, 0, nullptr},
};

// receive_event and trailing_data are absent because both go through h1_connection_or_raise, which
// refuses an HTTP/2 connection. send_request is the same function as on HTTP/1.1 but carries a
// different text, as it returns a Stream here.
PyMethodDef h2_connection_methods[] = {
    {"next_event", connection_next_event, METH_NOARGS, kNextEventDoc},
    {"receive_data", receive_data, METH_O, kReceiveDataDoc},
    {"data_to_send", data_to_send, METH_NOARGS, kDataToSendDoc},
    {"send_request", as_cfunction(connection_send_request), METH_FASTCALL, kMuxSendRequestDoc},
    {"stream", connection_stream, METH_O,
     "stream($self, stream_id, /)\n--\n\n"
     "Return a Stream handle for stream_id. The connection owns the stream state; the handle is a stream-scoped "
     "command surface (send_response / send_data / end_message)."},
    {"initiate_connection", h2_initiate_connection, METH_NOARGS,
     "initiate_connection($self, /)\n--\n\n"
     "Emit the connection preface (client preface + SETTINGS, or the server's SETTINGS) now, rather than lazily on "
     "the first send. Idempotent."},
    {"close", as_cfunction(h2_close), METH_VARARGS | METH_KEYWORDS,
     "close($self, error_code=0, last_stream_id=None)\n--\n\n"
     "Send GOAWAY to shut the connection down: close(error_code=NO_ERROR, last_stream_id=None). last_stream_id "
     "defaults to the highest peer stream processed."},
    {"has_pending_send", h2_has_pending_send, METH_NOARGS,
     "has_pending_send($self, /)\n--\n\n"
     "Whether any stream still has body bytes (or a FIN) parked waiting for the send window."},
    {"initiate_upgrade_connection", as_cfunction(h2_initiate_upgrade_connection), METH_VARARGS | METH_KEYWORDS,
     "initiate_upgrade_connection($self, method, target, headers, settings_header=None)\n--\n\n"
     "Initialise an h2c-upgraded connection: initiate_upgrade_connection(method, target, headers, "
     "settings_header=None). Seeds the already-parsed HTTP/1.1 request as stream 1 and applies the client's "
     "base64url HTTP2-Settings, returning the stream's Stream. Call on a fresh server connection before feeding "
     "the client's HTTP/2 preface; next_event() then yields the request."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes send_window read-only: assigning to it raises AttributeError.
PyGetSetDef h2_connection_getset[] = {
    {"send_window", h2_get_send_window, nullptr,
     "The connection-level send window: body bytes that may leave across all streams before a WINDOW_UPDATE (may "
     "be negative after a SETTINGS shrink).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kConnectionDoc[] =
    "Connection(role, protocol=1, **kwargs)\n--\n\n"
    "A sans-I/O HTTP connection. Calling Connection builds the class of the protocol: H1Connection for HTTP1 (the "
    "default), H2Connection for HTTP2, H3Connection for HTTP3 (the keyword arguments go to H3Connection). role is "
    "SERVER or CLIENT.\n\n"
    "Feed what arrived (receive_data, or receive_datagram on HTTP/3), call next_event() until it returns NEED_DATA, "
    "issue commands, and send data_to_send() after every one of these: answers the engine owes the peer (SETTINGS "
    "and PING acknowledgements, WINDOW_UPDATEs, QUIC ACKs) are queued by input as well as by commands.";
const char kH1ConnectionDoc[] =
    "H1Connection(role, protocol=1)\n--\n\n"
    "An HTTP/1.1 connection for one role. Received bytes become Request or Response, Data and EndOfMessage events; "
    "commands serialize one message at a time. After both messages of an exchange, should_close() says whether the "
    "connection ends, else start_next_cycle() begins the next exchange.";
const char kH2ConnectionDoc[] =
    "H2Connection(role, protocol=2)\n--\n\n"
    "An HTTP/2 connection for one role: the preface and SETTINGS exchange, HPACK, flow control, PING and GOAWAY. "
    "Requests and responses are sent on Stream handles: send_request() returns one, stream(stream_id) makes one "
    "for a received request. Events carry their stream_id.";
const char kH3ConnectionDoc[] =
    "H3Connection(role, protocol=3, *, credentials=None, transport_params=None, random=None, ephemeral_seed=None, "
    "alpn=None, connection_id=None, server_name=None, server_certificate=None, resumption=None, "
    "obfuscated_ticket_age=None, early_data=None, remembered_transport_params=None, validation_token=None)\n--\n\n"
    "An HTTP/3 connection over QUIC version 1 for one role. Feed each UDP datagram with receive_datagram(datagram, "
    "now, peer_address), send the list of datagrams data_to_send() returns, and drive the timers with "
    "next_timeout() and handle_timeout(now); now is the caller's clock in microseconds. Requests and responses go "
    "through Stream handles, as on HTTP/2.\n\n"
    "Keyword arguments (None is the same as leaving one out):\n"
    "  credentials: a server's TLS credentials, a dict of certificate (the leaf, DER) or certificates (leaf "
    "first) and private_key (a 32-byte seed) or private_key_scalar (the 32-byte secret scalar) of an ECDSA P-256 "
    "key.\n"
    "  transport_params: a dict of local QUIC transport parameters (initial_max_data, max_idle_timeout, ...).\n"
    "  random, ephemeral_seed: 32 bytes each, the TLS random and the X25519 key seed; os.urandom by default.\n"
    "  alpn: the ALPN protocol name, b\"h3\" by default.\n"
    "  connection_id: a client's first connection ID (1..20 bytes), 8 random bytes by default.\n"
    "  server_name: the server name a client sends.\n"
    "  server_certificate: the leaf certificate a client expects; the handshake fails on any other.\n"
    "  resumption: an object with identity and psk: the ticket a client resumes with, or the one ticket a server "
    "accepts besides its own.\n"
    "  obfuscated_ticket_age: sent by a resuming client with the ticket identity.\n"
    "  early_data: a resuming client offers 0-RTT when true.\n"
    "  remembered_transport_params: a client's copy of the server's transport parameters from the earlier "
    "connection, for the 0-RTT limits.\n"
    "  validation_token: a NEW_TOKEN token a client puts in its Initial packets.";

// Of the slot lists here, this one alone names a dealloc. connection_dealloc switches on the tag
// and so handles all three protocols. The const_cast is needed because a slot holds a plain void*.
PyType_Slot connection_slots[] = {
    {Py_tp_doc, const_cast<char*>(kConnectionDoc)},
    {Py_tp_new, reinterpret_cast<void*>(connection_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
    {Py_tp_methods, connection_methods},
    {0, nullptr},
};

// tp_new is still needed beside the vectorcall, which hands over to it for keywords and for
// argument counts other than one or two.
PyType_Slot h1_connection_slots[] = {
    {Py_tp_doc, const_cast<char*>(kH1ConnectionDoc)},
    {Py_tp_new, reinterpret_cast<void*>(h1_connection_new)},
    {Py_tp_methods, h1_connection_methods},
    {0, nullptr},
};

PyType_Slot h2_connection_slots[] = {
    {Py_tp_doc, const_cast<char*>(kH2ConnectionDoc)},
    {Py_tp_new, reinterpret_cast<void*>(h2_connection_new)},
    {Py_tp_methods, h2_connection_methods},
    {Py_tp_getset, h2_connection_getset},
    {0, nullptr},
};

// install_connection_vectorcalls leaves this type out, so calling H3Connection goes through tp_new
// with the full tuple and dict.
PyType_Slot h3_connection_slots[] = {
    {Py_tp_doc, const_cast<char*>(kH3ConnectionDoc)},
    {Py_tp_new, reinterpret_cast<void*>(h3_connection_type_new)},
    {Py_tp_methods, h3_connection_methods},
    {0, nullptr},
};

}  // namespace

namespace {

// Role 1 is the server and 2 the client. The tests run in the order role, protocol range, match
// with the fixed class: H1Connection(1, 9) is told which protocols exist, H1Connection(1, 2) that
// the class does not match. The outputs are written only after all tests have passed.
bool check_role_and_protocol(long role, long proto, int fixed_protocol, bool* is_client, int* protocol) {
  if (role != 1 && role != 2) {
    PyErr_SetString(PyExc_ValueError, "role must be vask.SERVER or vask.CLIENT");
    return false;
  }
  if (proto < kHttp1 || proto > kHttp3) {
    PyErr_SetString(PyExc_ValueError, "protocol must be vask.HTTP1, vask.HTTP2, or vask.HTTP3");
    return false;
  }
  if (fixed_protocol != 0 && proto != fixed_protocol) {
    PyErr_SetString(PyExc_ValueError,
                    "protocol does not match this Connection subclass; construct vask.Connection to choose by "
                    "protocol");
    return false;
  }
  *is_client = role == 2;
  *protocol = static_cast<int>(proto);
  return true;
}

}  // namespace

bool check_connection_args(PyObject* const* args, Py_ssize_t nargs, int fixed_protocol, bool* is_client,
                           int* protocol) {
  // args[0] is read without a test, so nargs must be 1 or 2; both callers check that first.
  long role = PyLong_AsLong(args[0]);
  // -1 by itself is no failure: a role of -1 goes on to the ValueError for roles, while a str
  // stops here with its TypeError.
  if (role == -1 && PyErr_Occurred()) return false;
  long proto = fixed_protocol != 0 ? fixed_protocol : kHttp1;
  if (nargs == 2) {
    proto = PyLong_AsLong(args[1]);
    if (proto == -1 && PyErr_Occurred()) return false;
  }
  return check_role_and_protocol(role, proto, fixed_protocol, is_client, protocol);
}

bool parse_connection_args(PyObject* args, PyObject* kwargs, int fixed_protocol, bool* is_client, int* protocol) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  bool no_keywords = kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0;
  // Uses the same function as the vectorcall path, so both give the same results and errors. The
  // address of item 0 turns the tuple's storage into a plain argument array.
  if (no_keywords && (nargs == 1 || nargs == 2))
    return check_connection_args(&PyTuple_GET_ITEM(args, 0), nargs, fixed_protocol, is_client, protocol);
  long role = 0;
  // This default stays in place when the call leaves protocol out: H2Connection(role=1) ends up
  // with 2, Connection(role=1) with 1.
  long proto = fixed_protocol != 0 ? fixed_protocol : kHttp1;
  static const char* keywords[] = {"role", "protocol", nullptr};
  // "l" writes a C long, so role and proto must not become int. Calls with no arguments, too many
  // or an unknown keyword end here with the parser's TypeError.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "l|l", const_cast<char**>(keywords), &role, &proto)) return false;
  return check_role_and_protocol(role, proto, fixed_protocol, is_client, protocol);
}

PyObject* create_connection(PyTypeObject* type, bool is_client, int protocol) {
  if (protocol == kHttp2) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    ConnectionObject* c = as_connection(self);
    // Has to be null before anything can fail: the Py_DECREF below runs connection_dealloc, which
    // would otherwise go on to tear down an engine that was never made.
    c->engine = nullptr;
    vask::H2Connection* h2 = vask::create_h2_connection(is_client);
    if (h2 == nullptr) {
      Py_DECREF(self);  // teardown sees no engine state
      return PyErr_NoMemory();
    }
    c->state.tag = ProtocolTag::H2;
    c->state.h2 = h2;
    // Set last, because a non-null engine tells the methods and the dealloc that the tag and its
    // pointer are valid.
    c->engine = &c->state;
    return self;
  }
  // Protocols other than 2 land here. The block allocated below has the size of an
  // H1ConnectionObject and fits this type alone. H1Connection cannot be subclassed, so a type
  // passed on by h1_connection_new is exactly this one.
  VASK_INVARIANT(type == g.h1_connection_type);
  // Not zeroed: the engine record is constructed in place and the rest of
  // the object is set here.
  PyObject* self = static_cast<PyObject*>(PyObject_Malloc(sizeof(H1ConnectionObject)));
  if (self == nullptr) return PyErr_NoMemory();
  // Sets the type and a reference count of one, and takes the reference to the heap type that
  // connection_dealloc gives back.
  PyObject_Init(self, type);
  ConnectionObject* c = as_connection(self);
  // The memory is still raw, so the state is constructed before its members are assigned. engine
  // holds garbage until the end of the function, so nothing in between may drop self.
  new (&c->state) EngineState();
  c->state.h1 = vask::construct_h1_connection(reinterpret_cast<H1ConnectionObject*>(self)->record, is_client,
                                              python_input_hooks());
  c->engine = &c->state;
  return self;
}

// Must run after the three types have been stored in g. The template argument is the fixed
// protocol of the class, with 0 for the factory that picks one.
void install_connection_vectorcalls() {
  g.connection_type->tp_vectorcall = connection_vectorcall<0>;
  g.h1_connection_type->tp_vectorcall = connection_vectorcall<kHttp1>;
  g.h2_connection_type->tp_vectorcall = connection_vectorcall<kHttp2>;
}

// This spec sets Py_TPFLAGS_BASETYPE and the three protocol specs do not, so Python code cannot
// derive from H1Connection, H2Connection or H3Connection.
PyType_Spec connection_spec = {
    "vask.Connection", sizeof(ConnectionObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, connection_slots};
// The size covers the inline engine record and must stay equal to what create_connection passes to
// PyObject_Malloc.
PyType_Spec h1_connection_spec = {"vask.H1Connection", sizeof(H1ConnectionObject), 0, Py_TPFLAGS_DEFAULT,
                                  h1_connection_slots};
// The HTTP/2 engine is a separate allocation reached through state.h2, so the plain
// ConnectionObject size is enough for tp_alloc.
PyType_Spec h2_connection_spec = {"vask.H2Connection", sizeof(ConnectionObject), 0, Py_TPFLAGS_DEFAULT,
                                  h2_connection_slots};
PyType_Spec h3_connection_spec = {"vask.H3Connection", sizeof(ConnectionObject), 0, Py_TPFLAGS_DEFAULT,
                                  h3_connection_slots};

}  // namespace vask::binding
