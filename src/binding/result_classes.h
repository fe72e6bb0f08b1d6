// The record classes of the Python module vask.results, imported on first
// use and kept for the life of the process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vask::binding {

enum class ResultClass {
  DatagramHeader,
  OutboundDatagram,
  CloseInfo,
  LocalConnectionId,
  SessionTicket,
};

// Borrowed reference to the class, or null with the import or attribute
// error set (nothing is cached then, so a later call tries again).
PyObject* result_class(ResultClass which);

// A new OutboundDatagram made with the class's own allocator (its __init__
// is not called) with `data` and `peer_address` set; steals neither
// argument. Null with an exception set on failure.
PyObject* make_outbound_datagram(PyObject* data, PyObject* peer_address);

}  // namespace vask::binding
