// The module initialiser: every process-wide object, in a fixed order.
#include "binding/bytes_cache.h"
#include "binding/connection.h"
#include "binding/events.h"
#include "binding/globals.h"
#include "binding/header_block.h"
#include "binding/quic_functions.h"
#include "binding/stream.h"

namespace vask::binding {
namespace {

// The `--` line in each docstring ends the signature that Python shows through inspect. A function
// with METH_KEYWORDS takes a third argument, so its pointer is cast by way of void (*)(void) to
// fit the table's PyCFunction type.
PyMethodDef kMethods[] = {
    {"parse_datagram_header", py_parse_datagram_header, METH_O,
     "parse_datagram_header($module, datagram, /)\n--\n\n"
     "Read the first packet header of a UDP datagram without removing its protection, as a vask.DatagramHeader "
     "(dcid, scid, version, long_header, v1_initial, token). A malformed header raises RemoteProtocolError."},
    {"_build_version_negotiation", py_build_version_negotiation, METH_VARARGS,
     "_build_version_negotiation($module, dcid, scid, /)\n--\n\n"
     "Build a Version Negotiation packet that answers a datagram whose header carried dcid and scid (they swap "
     "places in the answer); it offers QUIC version 1."},
    {"_build_retry", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_build_retry)),
     METH_VARARGS | METH_KEYWORDS,
     "_build_retry($module, original_destination_connection_id, client_source_connection_id, "
     "server_source_connection_id, token, version=1)\n--\n\n"
     "Build a QUIC version 1 Retry packet with its integrity tag from the client's original destination and source "
     "connection IDs, the server's new source connection ID and the token."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 tells Python that the module keeps its state in C globals, here `g`, and so
// cannot be set up separately for each subinterpreter.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_vask", "vask: a sans-IO HTTP parser and serializer engine.", -1,
                       kMethods, nullptr, nullptr, nullptr, nullptr};

PyTypeObject* make_type(PyType_Spec* spec) { return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec)); }

// A protocol class derived from Connection; the bases tuple lives only for
// the call.
PyTypeObject* make_connection_subtype(PyType_Spec* spec) {
  // Needs g.connection_type to be set already. The tuple takes its own reference to it.
  PyObject* bases = PyTuple_Pack(1, reinterpret_cast<PyObject*>(g.connection_type));
  if (bases == nullptr) return nullptr;
  PyObject* type = PyType_FromSpecWithBases(spec, bases);
  // The new type holds its own reference to what it needs of the bases. This also runs when the
  // type could not be made, and the null then passes through to the caller.
  Py_DECREF(bases);
  return reinterpret_cast<PyTypeObject*>(type);
}

// Adding attributes is not checked: the module is already usable and a
// failure here leaves only a missing name.
void add(PyObject* m, const char* name, void* obj) {
  PyObject* o = static_cast<PyObject*>(obj);
  // PyModule_AddObject takes over a reference only when it succeeds. The extra one is meant for
  // the module, so the reference held in `g` is untouched either way.
  Py_INCREF(o);
  if (PyModule_AddObject(m, name, o) != 0) Py_DECREF(o);
}

// Builds in order of dependence: exceptions, event types, the two singletons, the bytes cache,
// then the connection classes. Results go straight into `g`, where the rest of the binding reads
// them. C++ forbids a goto that jumps over an initialised variable, so a new local declared
// between the first `goto fail` and the label needs a scope of its own.
PyObject* init() {
  PyObject* m = PyModule_Create(&kModule);
  if (m == nullptr) return nullptr;

  // The base comes first because the two errors below name it as their parent; catching
  // ProtocolError therefore catches both.
  g.protocol_error = PyErr_NewExceptionWithDoc(
      "vask.ProtocolError", "The base of RemoteProtocolError and LocalProtocolError; never raised itself.",
      PyExc_Exception, nullptr);
  if (g.protocol_error == nullptr) goto fail;
  g.remote_protocol_error = PyErr_NewExceptionWithDoc(
      "vask.RemoteProtocolError", "The peer broke the protocol. A receive error is sticky: later calls raise it again.",
      g.protocol_error, nullptr);
  if (g.remote_protocol_error == nullptr) goto fail;
  g.local_protocol_error = PyErr_NewExceptionWithDoc(
      "vask.LocalProtocolError", "The caller asked for something the protocol does not allow in this state.",
      g.protocol_error, nullptr);
  if (g.local_protocol_error == nullptr) goto fail;
  add(m, "ProtocolError", g.protocol_error);
  add(m, "RemoteProtocolError", g.remote_protocol_error);
  add(m, "LocalProtocolError", g.local_protocol_error);

  // None of these types is given another as its base, so they are made as a batch and checked
  // together.
  g.header_block_type = make_type(&header_block_spec);
  // Gets no add() below; block_iter reads it from `g`.
  g.header_block_iterator_type = make_type(&header_block_iterator_spec);
  g.request_type = make_type(&request_spec);
  g.response_type = make_type(&response_spec);
  g.data_type = make_type(&data_spec);
  g.end_of_message_type = make_type(&end_of_message_spec);
  g.rst_stream_type = make_type(&rst_stream_spec);
  g.goaway_type = make_type(&goaway_spec);
  g.settings_type = make_type(&settings_spec);
  g.ping_type = make_type(&ping_spec);
  g.window_update_type = make_type(&window_update_spec);
  if (g.header_block_type == nullptr || g.header_block_iterator_type == nullptr || g.request_type == nullptr || g.response_type == nullptr ||
      g.data_type == nullptr || g.end_of_message_type == nullptr || g.rst_stream_type == nullptr ||
      g.goaway_type == nullptr || g.settings_type == nullptr || g.ping_type == nullptr ||
      g.window_update_type == nullptr)
    goto fail;
  g.need_data_type = make_type(&need_data_spec);
  g.connection_closed_type = make_type(&connection_closed_spec);
  if (g.need_data_type == nullptr || g.connection_closed_type == nullptr) goto fail;

  // tp_alloc is called directly, which bypasses tp_new and tp_init. It dereferences the type, so
  // the check above has to come first.
  g.need_data = g.need_data_type->tp_alloc(g.need_data_type, 0);
  g.connection_closed = g.connection_closed_type->tp_alloc(g.connection_closed_type, 0);
  if (g.need_data == nullptr || g.connection_closed == nullptr) goto fail;

  // The header builders take names and values from this cache, so it is set up before the module
  // is handed to the importer.
  if (create_bytes_cache() != 0) goto fail;

  add(m, "HeaderBlock", g.header_block_type);
  add(m, "Request", g.request_type);
  add(m, "Response", g.response_type);
  add(m, "Data", g.data_type);
  add(m, "EndOfMessage", g.end_of_message_type);
  add(m, "RstStream", g.rst_stream_type);
  add(m, "GoAway", g.goaway_type);
  add(m, "Settings", g.settings_type);
  add(m, "Ping", g.ping_type);
  add(m, "WindowUpdate", g.window_update_type);
  add(m, "NEED_DATA", g.need_data);
  add(m, "NeedData", g.need_data_type);
  add(m, "CONNECTION_CLOSED", g.connection_closed);
  add(m, "ConnectionClosed", g.connection_closed_type);

  // The first module object lives as long as the process.
  if (g.module == nullptr) g.module = Py_NewRef(m);

  // The three protocol classes below take this type as their base, so it is made and checked
  // before them, and its place in the order cannot change.
  g.connection_type = make_type(&connection_spec);
  if (g.connection_type == nullptr) goto fail;
  g.h1_connection_type = make_connection_subtype(&h1_connection_spec);
  if (g.h1_connection_type == nullptr) goto fail;
  g.h2_connection_type = make_connection_subtype(&h2_connection_spec);
  if (g.h2_connection_type == nullptr) goto fail;
  g.h3_connection_type = make_connection_subtype(&h3_connection_spec);
  if (g.h3_connection_type == nullptr) goto fail;
  g.stream_type = make_type(&stream_spec);
  if (g.stream_type == nullptr) goto fail;

  add(m, "Connection", g.connection_type);
  add(m, "H1Connection", g.h1_connection_type);
  add(m, "H2Connection", g.h2_connection_type);
  add(m, "H3Connection", g.h3_connection_type);
  add(m, "Stream", g.stream_type);
  // These become plain Python ints, so constants of different groups compare equal: SERVER ==
  // HTTP1 and CLIENT == HTTP2. A bare number does not tell which group it came from.
  PyModule_AddIntConstant(m, "SERVER", 1);
  PyModule_AddIntConstant(m, "CLIENT", 2);
  PyModule_AddIntConstant(m, "HTTP1", 1);
  PyModule_AddIntConstant(m, "HTTP2", 2);
  PyModule_AddIntConstant(m, "HTTP3", 3);
  return m;

fail:
  // Only the module object is given up here. Whatever already went into `g` keeps its reference,
  // and the null result makes the import raise the pending exception.
  Py_DECREF(m);
  return nullptr;
}

}  // namespace
}  // namespace vask::binding

// Python looks this symbol up by name: PyInit_ followed by the module name `_vask`, hence the two
// underscores. Renaming the module means changing both this and the name in kModule. It stays
// outside the namespace, and PyMODINIT_FUNC gives it C linkage and exports it.
PyMODINIT_FUNC PyInit__vask(void) { return vask::binding::init(); }
