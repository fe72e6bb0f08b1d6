// vask.H3Connection: construction from credentials, transport parameters and
// client options; teardown of the HTTP/3 engine state; the state checks
// every H3Connection method starts with; receive_datagram, which also
// creates a server's QUIC connection and HTTP/3 session from its first
// Initial datagram.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/connection.h"

namespace vask::binding {

inline constexpr char kH3OnlyText[] = "this method exists only on an HTTP/3 connection";
inline constexpr char kNoDatagramText[] = "no datagram received yet: the HTTP/3 connection is not established";
inline constexpr char kH3ProtocolErrorText[] = "HTTP/3 protocol error";

// The HTTP/3 state of a connection, or nullptr with RuntimeError "connection
// is closed" (no engine state) or `other_protocol_text` (another protocol).
H3State* h3_state_or_raise(PyObject* self, const char* other_protocol_text = kH3OnlyText);

// True when the QUIC connection and session exist; otherwise false with
// LocalProtocolError "no datagram received yet: ...".
bool h3_require_connection(const H3State& s);

// Frees everything the HTTP/3 state owns: the session, its glue, the QUIC
// connection, the server configuration. Leaves the state empty.
void teardown_h3(H3State& s);

// The receive_datagram method ("O|KO": datagram, now=0, peer_address=None).
PyObject* h3_receive_datagram(PyObject* self, PyObject* args);

inline constexpr char kReceiveDatagramDoc[] =
    "receive_datagram($self, datagram, now=0, peer_address=None, /)\n--\n\n"
    "Feed one received UDP datagram: receive_datagram(datagram, now=0, peer_address=None). peer_address is an "
    "optional opaque bytes key for QUIC path validation and migration.";

}  // namespace vask::binding
