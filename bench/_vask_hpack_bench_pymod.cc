// Private module _vask_hpack_bench: vask's HPACK codec exposed to the HPACK
// benchmark and the differential test. Not part of the vask package.
//
//   Decoder(table_size=4096).decode(block) -> [(name, value), ...]
//       one decoder whose dynamic table persists across calls
//   decode(blocks, repeat=1) -> [[(name, value), ...], ...]
//       decodes the sequence `repeat` times, each time on a fresh decoder
//       (so dynamic-table references stay valid), returning the last pass
//   decode_only(blocks, repeat=1) -> number of fields decoded
//       the same passes without building Python objects
//   encode([(name, value), ...]) -> bytes
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <new>
#include <string_view>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "http2/hpack_decoder.h"
#include "http2/hpack_encoder.h"
#include "http2/hpack_static_table.h"

using namespace vask;

namespace {

// Like the vask binding's cache of common header names and values: the
// static-table names and values are made into bytes objects once, and a
// decoded name or value equal to one of them shares it.
struct CommonBytes {
  static constexpr size_t kSlots = 256;
  PyObject* slot[kSlots] = {};

  static size_t hash(const uint8_t* p, size_t n) {
    return n == 0 ? 0 : (n * 31 + p[0] * 7 + p[n - 1] * 3 + p[n / 2]) & (kSlots - 1);
  }
  int add(std::string_view s) {
    if (s.empty()) return 0;
    size_t h = hash(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    for (size_t probe = 0; probe < kSlots; ++probe, h = (h + 1) & (kSlots - 1)) {
      if (!slot[h]) {
        slot[h] = PyBytes_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
        return slot[h] ? 0 : -1;
      }
      if (size_t(PyBytes_GET_SIZE(slot[h])) == s.size() && std::memcmp(PyBytes_AS_STRING(slot[h]), s.data(), s.size()) == 0)
        return 0;
    }
    return 0;
  }
  PyObject* find(const uint8_t* p, size_t n) const {
    if (n == 0) return nullptr;
    size_t h = hash(p, n);
    for (size_t probe = 0; probe < kSlots; ++probe, h = (h + 1) & (kSlots - 1)) {
      PyObject* o = slot[h];
      if (!o) return nullptr;
      if (size_t(PyBytes_GET_SIZE(o)) == n && std::memcmp(PyBytes_AS_STRING(o), p, n) == 0) return o;
    }
    return nullptr;
  }
};

CommonBytes g_common;

PyObject* bytes_of(const uint8_t* p, size_t n) {
  if (PyObject* o = g_common.find(p, n)) return Py_NewRef(o);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), Py_ssize_t(n));
}

PyObject* fields_to_list(const HpackDecoder& d) {
  FieldList fl = hpack_decoded_fields(d);
  PyObject* list = PyList_New(Py_ssize_t(fl.count));
  if (!list) return nullptr;
  for (size_t i = 0; i < fl.count; ++i) {
    const Field& f = fl[i];
    PyObject* t = PyTuple_New(2);
    PyObject* name = t ? bytes_of(f.name, f.name_len) : nullptr;
    PyObject* value = name ? bytes_of(f.value, f.value_len) : nullptr;
    if (!value) {
      Py_XDECREF(name);
      Py_XDECREF(t);
      Py_DECREF(list);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, 0, name);
    PyTuple_SET_ITEM(t, 1, value);
    PyList_SET_ITEM(list, Py_ssize_t(i), t);
  }
  return list;
}

PyObject* decode_error(EngineError e) {
  PyErr_Format(PyExc_ValueError, "HPACK decoding failed: %s", engine_error_name(e));
  return nullptr;
}

// Decodes one block held by a bytes-like object.
PyObject* decode_one(HpackDecoder& d, PyObject* obj) {
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) return nullptr;
  EngineError e = hpack_decode_block(d, ByteSlice(static_cast<const uint8_t*>(view.buf), size_t(view.len)));
  PyBuffer_Release(&view);
  if (!ok(e)) return decode_error(e);
  return fields_to_list(d);
}

struct DecoderObject {
  PyObject_HEAD
  HpackDecoder* decoder;
};

int Decoder_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"table_size", nullptr};
  unsigned long long table_size = 4096;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|K", const_cast<char**>(kw), &table_size)) return -1;
  auto* o = reinterpret_cast<DecoderObject*>(self);
  delete o->decoder;
  o->decoder = new (std::nothrow) HpackDecoder(table_size);
  if (!o->decoder) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

void Decoder_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<DecoderObject*>(self);
  delete o->decoder;
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* Decoder_decode(PyObject* self, PyObject* block) {
  auto* o = reinterpret_cast<DecoderObject*>(self);
  if (!o->decoder) {
    PyErr_SetString(PyExc_RuntimeError, "decoder not initialised");
    return nullptr;
  }
  return decode_one(*o->decoder, block);
}

PyObject* Decoder_table_size(PyObject* self, void*) {
  auto* o = reinterpret_cast<DecoderObject*>(self);
  return PyLong_FromUnsignedLongLong(o->decoder ? o->decoder->table.size() : 0);
}

PyMethodDef decoder_methods[] = {
    {"decode", Decoder_decode, METH_O, "decode(block) -> list of (name, value)"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef decoder_getset[] = {
    {"table_size", Decoder_table_size, nullptr, "current dynamic table size", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot decoder_slots[] = {
    {Py_tp_init, reinterpret_cast<void*>(Decoder_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Decoder_dealloc)},
    {Py_tp_methods, decoder_methods},
    {Py_tp_getset, decoder_getset},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {0, nullptr},
};

PyType_Spec decoder_spec = {"_vask_hpack_bench.Decoder", sizeof(DecoderObject), 0, Py_TPFLAGS_DEFAULT,
                            decoder_slots};

PyObject* mod_decode(PyObject*, PyObject* args) {
  PyObject* blocks;
  Py_ssize_t repeat = 1;
  if (!PyArg_ParseTuple(args, "O|n", &blocks, &repeat)) return nullptr;
  PyObject* seq = PySequence_Fast(blocks, "blocks must be a sequence of bytes");
  if (!seq) return nullptr;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  PyObject* result = nullptr;
  for (Py_ssize_t r = 0; r < (repeat < 1 ? 1 : repeat); ++r) {
    HpackDecoder d;
    Py_XDECREF(result);
    result = PyList_New(n);
    if (!result) break;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* fields = decode_one(d, PySequence_Fast_GET_ITEM(seq, i));
      if (!fields) {
        Py_CLEAR(result);
        break;
      }
      PyList_SET_ITEM(result, i, fields);
    }
    if (!result) break;
  }
  Py_DECREF(seq);
  return result;
}

// The same passes without building Python objects: the engine's own cost.
PyObject* mod_decode_only(PyObject*, PyObject* args) {
  PyObject* blocks;
  Py_ssize_t repeat = 1;
  if (!PyArg_ParseTuple(args, "O|n", &blocks, &repeat)) return nullptr;
  PyObject* seq = PySequence_Fast(blocks, "blocks must be a sequence of bytes");
  if (!seq) return nullptr;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  size_t count = 0;
  for (Py_ssize_t r = 0; r < (repeat < 1 ? 1 : repeat); ++r) {
    HpackDecoder d;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
      if (!PyBytes_Check(item)) {
        Py_DECREF(seq);
        PyErr_SetString(PyExc_TypeError, "blocks must be bytes");
        return nullptr;
      }
      EngineError e = hpack_decode_block(
          d, ByteSlice(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(item)), size_t(PyBytes_GET_SIZE(item))));
      if (!ok(e)) {
        Py_DECREF(seq);
        return decode_error(e);
      }
      count += d.fields.size();
    }
  }
  Py_DECREF(seq);
  return PyLong_FromSize_t(count);
}

PyObject* mod_encode(PyObject*, PyObject* fields) {
  PyObject* seq = PySequence_Fast(fields, "fields must be a sequence of (name, value) pairs");
  if (!seq) return nullptr;
  ByteBuffer out;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const char* name;
    const char* value;
    Py_ssize_t name_len, value_len;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq, i), "y#y#", &name, &name_len, &value, &value_len)) {
      Py_DECREF(seq);
      return nullptr;
    }
    Field f = Field::of(ByteSlice(name, size_t(name_len)), ByteSlice(value, size_t(value_len)));
    if (!ok(hpack_encode_field(out, f))) {
      Py_DECREF(seq);
      return PyErr_NoMemory();
    }
  }
  Py_DECREF(seq);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), Py_ssize_t(out.size()));
}

PyMethodDef module_methods[] = {
    {"decode", mod_decode, METH_VARARGS, "decode(blocks, repeat=1) -> list of field lists"},
    {"decode_only", mod_decode_only, METH_VARARGS, "decode_only(blocks, repeat=1) -> fields decoded"},
    {"encode", mod_encode, METH_O, "encode(fields) -> bytes"},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* m) {
  for (const HpackStaticEntry& e : kHpackStaticTable) {
    if (g_common.add(e.name) < 0 || g_common.add(e.value) < 0) return -1;
  }
  PyObject* type = PyType_FromModuleAndSpec(m, &decoder_spec, nullptr);
  if (!type) return -1;
  if (PyModule_AddObjectRef(m, "Decoder", type) < 0) {
    Py_DECREF(type);
    return -1;
  }
  Py_DECREF(type);
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vask_hpack_bench", "vask HPACK codec for benchmarks and tests",
                          0, module_methods, module_slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__vask_hpack_bench(void) { return PyModuleDef_Init(&module_def); }
