// The connection objects (vask.Connection and its H1/H2/H3 subclasses):
// engine state held inline and tagged by protocol, construction, teardown,
// and the methods that all protocols share with their protocol dispatch.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "http3/h3_endpoint_context.h"


namespace vask {
struct H1Connection;
struct H2Connection;
}
namespace vask::http3 {
class H3OverQuic;
}
namespace vask::tls {
struct ServerConfig;
}

namespace vask::binding {

class HpackObjects;

// Protocol tag of an EngineState: one less than vask.HTTP1/HTTP2/HTTP3.
enum class ProtocolTag : uint8_t { H1 = 0, H2 = 1, H3 = 2 };

// HTTP/3 variant. The connection stays null on a server until its first
// Initial datagram. Invariant: server_config is set exactly when
// owns_server_config.
struct H3State {
  vask::tls::ServerConfig* server_config = nullptr;
  bool owns_server_config = false;
  vask::http3::H3OverQuic* conn = nullptr;  // owned
  vask::http3::H3EndpointContext endpoint;  // set by a QuicEndpoint before the first datagram
  bool credit_on_read = false;              // a QuicEndpoint's: next_event credits DATA as it hands it over
};

// Invariant: exactly the member named by `tag` is alive.
struct EngineState {
  ProtocolTag tag;
  union {
    vask::H1Connection* h1;  // owned, made at construction
    vask::H2Connection* h2;  // owned, made at construction
    H3State h3;
  };
  // HTTP/2 only: the objects of the decoder's fields, owned, made with the
  // first header list.
  HpackObjects* h2_objects = nullptr;
  EngineState() : tag(ProtocolTag::H1), h1() {}
  ~EngineState() {}
};

// Invariant: `engine` is null until construction succeeded, then points at
// `state` for the rest of the object's life.
struct ConnectionObject {
  PyObject_HEAD
  EngineState* engine;
  EngineState state;
};

inline ConnectionObject* as_connection(PyObject* self) { return reinterpret_cast<ConnectionObject*>(self); }

// The engine state of a connection, or nullptr with RuntimeError
// "connection is closed".
EngineState* engine_or_raise(PyObject* self);

// The HTTP/2 connection record of a connection, or nullptr with
// RuntimeError "connection is closed" for no engine state, or
// `other_protocol_text` for an HTTP/1.1 or HTTP/3 connection.
vask::H2Connection* h2_state_or_raise(PyObject* self, const char* other_protocol_text);

// The HTTP/1.1 connection record of a connection, or nullptr with
// RuntimeError: "connection is closed" for no engine state, the HTTP/2 or
// HTTP/3 "send on a Stream" text for another protocol. Every H1Connection
// method starts here.
vask::H1Connection* h1_connection_or_raise(PyObject* self);

// next_event() of every connection class, and its docstring.
PyObject* connection_next_event(PyObject* self, PyObject*);
extern const char kNextEventDoc[];

// PyType_Spec records, made into types by the module initialiser.
extern PyType_Spec connection_spec, h1_connection_spec, h2_connection_spec, h3_connection_spec;

// (is_client, protocol) from the constructor arguments, checking role and
// protocol; `fixed_protocol` 0 means none. False with the exception set.
bool parse_connection_args(PyObject* args, PyObject* kwargs, int fixed_protocol, bool* is_client, int* protocol);

// The same from one or two positional arguments (role, protocol).
bool check_connection_args(PyObject* const* args, Py_ssize_t nargs, int fixed_protocol, bool* is_client,
                           int* protocol);

// A new H1Connection (protocol other than 2) or H2Connection object of
// `type`, or nullptr with the exception set.
PyObject* create_connection(PyTypeObject* type, bool is_client, int protocol);

// Gives Connection, H1Connection and H2Connection their vectorcall entry
// (calling the class without an argument tuple). Once, after the types are
// made.
void install_connection_vectorcalls();

// send_request on any connection type: dispatch by protocol tag.
PyObject* connection_send_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs);  // METH_FASTCALL

// The H3Connection constructor, which takes every argument unchanged.
PyObject* h3_connection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace vask::binding
