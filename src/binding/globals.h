// Process-wide objects made once by the module initialiser and never
// released: exception classes, types, singletons and the cached bytes.
// Written only by PyInit__vask; read everywhere else under the GIL.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vask::binding {

struct Globals {
  PyObject* module = nullptr;  // the first module object, one extra reference kept

  PyObject* protocol_error = nullptr;
  PyObject* remote_protocol_error = nullptr;
  PyObject* local_protocol_error = nullptr;

  PyTypeObject* header_block_type = nullptr;
  PyTypeObject* header_block_iterator_type = nullptr;
  PyTypeObject* request_type = nullptr;
  PyTypeObject* response_type = nullptr;
  PyTypeObject* data_type = nullptr;
  PyTypeObject* end_of_message_type = nullptr;
  PyTypeObject* rst_stream_type = nullptr;
  PyTypeObject* goaway_type = nullptr;
  PyTypeObject* settings_type = nullptr;
  PyTypeObject* ping_type = nullptr;
  PyTypeObject* window_update_type = nullptr;
  PyTypeObject* need_data_type = nullptr;
  PyTypeObject* connection_closed_type = nullptr;

  PyObject* need_data = nullptr;          // NEED_DATA
  PyObject* connection_closed = nullptr;  // CONNECTION_CLOSED

  PyTypeObject* connection_type = nullptr;
  PyTypeObject* h1_connection_type = nullptr;
  PyTypeObject* h2_connection_type = nullptr;
  PyTypeObject* h3_connection_type = nullptr;
  PyTypeObject* stream_type = nullptr;

  // The 106 cached bytes objects, in the order of bytes_cache.h.
  PyObject* bytes_cache[106] = {};
};

extern Globals g;

}  // namespace vask::binding
