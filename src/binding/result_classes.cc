/*
 * Looks up record classes in vask.results on demand and builds OutboundDatagram objects without
 * calling the class. Classes and interned attribute names stay in static pointers, each filled on
 * first success; a failed lookup leaves its pointer null.
 */
#include "binding/result_classes.h"

namespace vask::binding {
namespace {

// Indexed by the ResultClass value, so the order must match the enum, and g_classes needs a slot
// for each name.
constexpr const char* kNames[] = {"DatagramHeader", "OutboundDatagram", "CloseInfo", "LocalConnectionId",
                                  "SessionTicket"};
PyObject* g_classes[5] = {};
PyObject* g_data_name = nullptr;
PyObject* g_peer_address_name = nullptr;

}  // namespace

PyObject* result_class(ResultClass which) {
  size_t i = size_t(which);
  if (g_classes[i]) return g_classes[i];
  PyObject* module = PyImport_ImportModule("vask.results");
  if (!module) return nullptr;
  PyObject* cls = PyObject_GetAttrString(module, kNames[i]);
  Py_DECREF(module);
  if (!cls) return nullptr;
  g_classes[i] = cls;  // the one reference is kept for the process
  return cls;
}

PyObject* make_outbound_datagram(PyObject* data, PyObject* peer_address) {
  PyObject* cls = result_class(ResultClass::OutboundDatagram);
  if (!cls) return nullptr;
  // The cast below is valid only for a type object, so another kind of attribute must be stopped
  // here.
  if (!PyType_Check(cls)) {
    PyErr_SetString(PyExc_TypeError, "vask.results.OutboundDatagram is not a class");
    return nullptr;
  }
  if (!g_data_name) {
    g_data_name = PyUnicode_InternFromString("data");
    if (!g_data_name) return nullptr;
  }
  if (!g_peer_address_name) {
    g_peer_address_name = PyUnicode_InternFromString("peer_address");
    if (!g_peer_address_name) return nullptr;
  }
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  if (PyObject_SetAttr(obj, g_data_name, data) < 0 || PyObject_SetAttr(obj, g_peer_address_name, peer_address) < 0) {
    Py_DECREF(obj);
    return nullptr;
  }
  return obj;
}

}  // namespace vask::binding
