#include "binding/quic_functions.h"

namespace vask::binding {

PyObject* py_parse_datagram_header(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "parse_datagram_header is not available yet");
  return nullptr;
}

PyObject* py_build_version_negotiation(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "_build_version_negotiation is not available yet");
  return nullptr;
}

PyObject* py_build_retry(PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "_build_retry is not available yet");
  return nullptr;
}

}  // namespace vask::binding
