// The module-level QUIC functions that serve a Python-side endpoint:
// parse_datagram_header, _build_version_negotiation and _build_retry.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vask::binding {

PyObject* py_parse_datagram_header(PyObject* module, PyObject* arg);
PyObject* py_build_version_negotiation(PyObject* module, PyObject* args);
PyObject* py_build_retry(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace vask::binding
