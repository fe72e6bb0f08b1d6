// Private module _vask_hpack_bench: vask's HPACK codec exposed to the HPACK
// benchmark and the differential test. Not part of the vask package.
//
//   Decoder(table_size=4096).decode(block) -> [(name, value), ...]
//       one decoder whose dynamic table persists across calls
//   decode(blocks, repeat=1) -> [[(name, value), ...], ...]
//       decodes the sequence `repeat` times, each time on a fresh decoder
//       (so dynamic-table references stay valid), returning the last pass
// The lists are made by the binding's own code (binding/hpack_objects),
// which this module links, so they cost what an HTTP/2 event's do.
//   decode_only(blocks, repeat=1) -> number of fields decoded
//       the same passes without building Python objects
//   encode([(name, value), ...]) -> bytes
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string_view>

#include "binding/bytes_cache.h"
#include "binding/hpack_objects.h"
#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "http2/hpack_decoder.h"
#include "http2/hpack_encoder.h"

using namespace vask;
using vask::binding::HpackObjects;

namespace {

// Passes HPACK blocks through vask's codec and turns the results into Python objects, with engine
// decoding errors raised as ValueError. Decoder.decode and the module's decode share decode_one
// and differ in how long the HpackDecoder and its paired HpackObjects live: as long as the Python
// object, or for one pass over the blocks. Later blocks may refer to dynamic-table entries added
// by earlier ones, so a sequence must be decoded in order from its first block. decode_only drives
// the engine directly and just counts fields, while encode collects its output in one ByteBuffer.
PyObject* decode_error(EngineError e) {
  PyErr_Format(PyExc_ValueError, "HPACK decoding failed: %s", engine_error_name(e));
  return nullptr;
}

// Decodes one block held by a bytes-like object; the list is built as the
// vask binding builds an HTTP/2 event's headers.
PyObject* decode_one(HpackDecoder& d, HpackObjects& objects, PyObject* obj) {
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) return nullptr;
  EngineError e = hpack_decode_block(d, ByteSlice(static_cast<const uint8_t*>(view.buf), size_t(view.len)));
  // Released before the error check, so success and failure both drop the view exactly once. From
  // here on the fields are read through the decoder.
  PyBuffer_Release(&view);
  if (!ok(e)) return decode_error(e);
  FieldList fl = hpack_decoded_fields(d);
  // The objects argument must be the one paired with d, because it is handed that decoder's
  // origins and table numbering on each call.
  return objects.build_list(fl.fields, hpack_decoded_origins(d), fl.count, d.table.oldest_number());
}

// Owns both pointers. PyType_GenericNew zero-fills the instance, so they are null until __init__
// has run, and the methods have to allow for that.
struct DecoderObject {
  PyObject_HEAD
  HpackDecoder* decoder;
  HpackObjects* objects;
};

int Decoder_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"table_size", nullptr};
  unsigned long long table_size = 4096;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|K", const_cast<char**>(kw), &table_size)) return -1;
  auto* o = reinterpret_cast<DecoderObject*>(self);
  // Python code may call __init__ again, so the old pair is freed and decoding restarts with a new
  // table. Arguments are parsed first, so a bad call leaves the existing pair in place.
  delete o->decoder;
  delete o->objects;
  o->decoder = new (std::nothrow) HpackDecoder(table_size);
  o->objects = new (std::nothrow) HpackObjects(table_size);
  // If just one allocation failed, the other object stays in the instance: Decoder_decode refuses
  // to use the half-built pair and Decoder_dealloc frees it.
  if (!o->decoder || !o->objects) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

void Decoder_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<DecoderObject*>(self);
  delete o->decoder;
  delete o->objects;
  // The type is read before tp_free because self is gone afterwards. Instances of a heap type hold
  // a reference to it, dropped last.
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* Decoder_decode(PyObject* self, PyObject* block) {
  auto* o = reinterpret_cast<DecoderObject*>(self);
  // Reached when the object was made with __new__ alone or its __init__ failed.
  if (!o->decoder || !o->objects) {
    PyErr_SetString(PyExc_RuntimeError, "decoder not initialised");
    return nullptr;
  }
  return decode_one(*o->decoder, *o->objects, block);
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

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python.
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
  // A repeat of zero or less still runs one pass, so a successful call has a list to return.
  for (Py_ssize_t r = 0; r < (repeat < 1 ? 1 : repeat); ++r) {
    HpackDecoder d;
    HpackObjects objects(d.table.ceiling());
    // Drops the previous pass's lists before building new ones, so at most one pass's results are
    // alive at a time.
    Py_XDECREF(result);
    result = PyList_New(n);
    if (!result) break;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* fields = decode_one(d, objects, PySequence_Fast_GET_ITEM(seq, i));
      if (!fields) {
        // The list may be partly filled here; its remaining slots are null, which list
        // deallocation accepts. Clearing result also ends the outer loop and returns null with the
        // exception from decode_one still set.
        Py_CLEAR(result);
        break;
      }
      // Takes over the reference to fields, so there is no decref here.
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
      // Stricter than decode, which accepts any object with a simple buffer: the PyBytes macros
      // below do no type check of their own.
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
      // Summed over all passes: two blocks leaving 5 and 3 fields with repeat=3 return 24, not 8.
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
    // Each item must be an actual tuple of two bytes-like objects. The pointers are borrowed from
    // those objects, so seq has to stay referenced until the field is encoded.
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq, i), "y#y#", &name, &name_len, &value, &value_len)) {
      Py_DECREF(seq);
      return nullptr;
    }
    Field f = Field::of(ByteSlice(name, size_t(name_len)), ByteSlice(value, size_t(value_len)));
    // Any encoder error is reported as MemoryError, and the bytes gathered so far are discarded.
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
  if (vask::binding::create_bytes_cache() < 0) return -1;
  PyObject* type = PyType_FromModuleAndSpec(m, &decoder_spec, nullptr);
  if (!type) return -1;
  // PyModule_AddObjectRef takes its own reference, so the local one is dropped on both paths.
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

// A size of 0 means no per-module state; multi-phase initialisation does not allow a negative
// size.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vask_hpack_bench", "vask HPACK codec for benchmarks and tests",
                          0, module_methods, module_slots, nullptr, nullptr, nullptr};

}  // namespace

// Returns the definition rather than a finished module; the import machinery then creates the
// module and runs module_exec.
PyMODINIT_FUNC PyInit__vask_hpack_bench(void) { return PyModuleDef_Init(&module_def); }
