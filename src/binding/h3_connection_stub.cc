// Placeholder H3Connection constructor until the HTTP/3 engine lands.
#include "binding/connection.h"

namespace vask::binding {

PyObject* h3_connection_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "HTTP/3 is not available yet");
  return nullptr;
}

}  // namespace vask::binding
