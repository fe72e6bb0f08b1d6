// The H3Connection methods other than the constructor, receive_datagram and
// the shared next_event / send_request / stream: output with and without
// destination addresses, DATA credit, timers, state queries, GOAWAY and
// CONNECTION_CLOSE, tickets and tokens, connection IDs and paths, key
// update, and the private hooks of a Python-side QuicEndpoint.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vask::binding {

// The H3Connection method table, in its documented order; send_request,
// data_to_send's list form and stream are included.
extern PyMethodDef h3_connection_methods[];

// The queued datagrams as a new list of bytes, then the queue is emptied;
// an empty list before a server's first datagram. The body of data_to_send
// on HTTP/3.
PyObject* h3_datagrams_to_send(PyObject* self);

}  // namespace vask::binding
