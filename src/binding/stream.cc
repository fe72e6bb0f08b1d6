#include "binding/stream.h"

#include "binding/globals.h"

namespace vask::binding {

namespace {

StreamObject* as_stream(PyObject* self) { return reinterpret_cast<StreamObject*>(self); }

void stream_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_CLEAR(as_stream(self)->connection);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* stream_repr(PyObject* self) {
  return PyUnicode_FromFormat("Stream(stream_id=%llu)", static_cast<unsigned long long>(as_stream(self)->stream_id));
}

PyObject* get_stream_id(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(as_stream(self)->stream_id); }

PyGetSetDef stream_getset[] = {
    {"stream_id", get_stream_id, nullptr, "The HTTP/2 stream id this handle addresses.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(stream_repr)},
    {Py_tp_getset, stream_getset},
    {0, nullptr},
};

}  // namespace

PyType_Spec stream_spec = {"vask.Stream", sizeof(StreamObject), 0, Py_TPFLAGS_DEFAULT, stream_slots};

PyObject* new_stream_handle(PyObject* connection, uint64_t stream_id) {
  PyObject* self = g.stream_type->tp_alloc(g.stream_type, 0);
  if (self == nullptr) return nullptr;
  as_stream(self)->connection = Py_NewRef(connection);
  as_stream(self)->stream_id = stream_id;
  return self;
}

}  // namespace vask::binding
