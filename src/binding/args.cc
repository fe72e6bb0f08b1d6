/*
 * Lets C++ code read Python input buffers and header sequences in place. A buffer goes through
 * acquire_input_bytes and back to release_input_bytes once its pointer is no longer read. Headers
 * go through convert_headers, which borrows directly from exact tuples and lists of exact bytes
 * pairs and hands over to convert_general at the first item of another shape. Both routes fill the
 * same arrays in HeaderArgs, and release_header_args undoes either.
 */
#include "binding/args.h"

#include <cstdlib>

#include "common/checked.h"

namespace vask::binding {

InputBytes acquire_input_bytes(PyObject* obj) {
  InputBytes in;
  // Exact bytes are immutable, so no view is needed and the pointer holds while the caller owns
  // obj. A bytes subclass takes the buffer path below.
  if (PyBytes_CheckExact(obj)) {
    in.ptr = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
    in.len = static_cast<size_t>(PyBytes_GET_SIZE(obj));
    in.exact_bytes = obj;
    in.ok = true;
    return in;
  }
  if (PyObject_GetBuffer(obj, &in.view, PyBUF_SIMPLE) != 0) return InputBytes{};
  in.view_taken = true;
  in.ptr = static_cast<const uint8_t*>(in.view.buf);
  in.len = static_cast<size_t>(in.view.len);
  if (in.len == 0) in.ptr = nullptr;
  in.ok = true;
  return in;
}

void release_input_bytes(InputBytes& in) {
  if (in.view_taken) {
    PyBuffer_Release(&in.view);
    // Clearing the flag makes a second call do nothing. ptr keeps its old address and must not be
    // read any more.
    in.view_taken = false;
  }
}

bool borrow_bytes(PyObject* obj, vask::ByteSlice* out) {
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(obj, &p, &n) != 0) return false;
  *out = vask::ByteSlice(reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(n));
  return true;
}

namespace {

void keep_ref(HeaderArgs& a, PyObject* o) {
  // Capacity is 2n for n items and each item keeps at most two.
  a.refs[a.ref_count++] = o;
}

vask::Field field_of(PyObject* name, PyObject* value) {
  return vask::Field{reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(name)),
                     static_cast<size_t>(PyBytes_GET_SIZE(name)),
                     reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(value)),
                     static_cast<size_t>(PyBytes_GET_SIZE(value))};
}

// Converts items start to n - 1 through the sequence protocol, which may run Python code, so name
// and value get their own references. Earlier fields stay as the fast loop left them; on failure
// the references kept so far wait for release_header_args.
bool convert_general(HeaderArgs& a, PyObject* headers, Py_ssize_t start, Py_ssize_t n) {
  for (Py_ssize_t i = start; i < n; ++i) {
    PyObject* item = PySequence_GetItem(headers, i);
    if (item == nullptr) return false;
    PyObject* name = PySequence_GetItem(item, 0);
    PyObject* value = name != nullptr ? PySequence_GetItem(item, 1) : nullptr;
    Py_DECREF(item);
    if (name == nullptr || value == nullptr) {
      Py_XDECREF(name);
      Py_XDECREF(value);
      PyErr_SetString(PyExc_TypeError, "each header must be a (name, value) pair");
      return false;
    }
    vask::ByteSlice ns, vs;
    if (!borrow_bytes(name, &ns) || !borrow_bytes(value, &vs)) {
      Py_DECREF(name);
      Py_DECREF(value);
      return false;
    }
    keep_ref(a, name);
    keep_ref(a, value);
    a.fields[i] = vask::Field::of(ns, vs);
  }
  return true;
}

}  // namespace

bool convert_headers(HeaderArgs& a, PyObject* headers) {
  Py_ssize_t n = headers == Py_None ? -1 : PySequence_Size(headers);
  if (n < 0) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "headers must be a sequence of (name, value) pairs");
    return false;
  }
  size_t count = static_cast<size_t>(n);
  // Sixteen items fit inline with 2 * 16 = 32 references; for 17, ref_cap is 34 and both arrays
  // move to the heap.
  if (count > kInlineFields) {
    size_t ref_cap, field_bytes, ref_bytes;
    if (!vask::checked_mul(count, size_t{2}, &ref_cap) ||
        !vask::checked_mul(count, sizeof(vask::Field), &field_bytes) ||
        !vask::checked_mul(ref_cap, sizeof(PyObject*), &ref_bytes)) {
      PyErr_NoMemory();
      return false;
    }
    a.heap_fields = static_cast<vask::Field*>(std::malloc(field_bytes));
    a.heap_refs = static_cast<PyObject**>(std::malloc(ref_bytes));
    // One allocation may have succeeded; its pointer is already in a, so release_header_args frees
    // it.
    if (a.heap_fields == nullptr || a.heap_refs == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    a.heap_field_count = count;
    a.heap_ref_capacity = ref_cap;
    a.fields = a.heap_fields;
    a.refs = a.heap_refs;
    a.ref_capacity = ref_cap;
  }
  bool is_tuple = PyTuple_CheckExact(headers);
  if (is_tuple || PyList_CheckExact(headers)) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item;
      if (is_tuple) {
        // Borrowed: the tuple cannot change and holds its items, so headers must outlive the
        // fields.
        item = PyTuple_GET_ITEM(headers, i);
      } else {
        // Nothing in this loop runs Python code, so the list keeps its size.
        item = PyList_GET_ITEM(headers, i);
        Py_INCREF(item);
      }
      if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) < 2 || !PyBytes_CheckExact(PyTuple_GET_ITEM(item, 0)) ||
          !PyBytes_CheckExact(PyTuple_GET_ITEM(item, 1))) {
        // convert_general fetches item i again with its own reference.
        if (!is_tuple) Py_DECREF(item);
        if (!convert_general(a, headers, i, n)) return false;
        a.count = count;
        return true;
      }
      // One reference to the pair is enough, since the tuple keeps its name and value alive even
      // if the list drops it.
      if (!is_tuple) keep_ref(a, item);
      a.fields[i] = field_of(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1));
    }
    a.count = count;
    return true;
  }
  if (!convert_general(a, headers, 0, n)) return false;
  a.count = count;
  return true;
}

void release_header_args(HeaderArgs& a) {
  while (a.ref_count > 0) {
    // The count drops first, so a destructor that runs Python code finds this entry already gone.
    --a.ref_count;
    Py_DECREF(a.refs[a.ref_count]);
  }
  std::free(a.heap_fields);
  std::free(a.heap_refs);
  a.heap_fields = nullptr;
  a.heap_refs = nullptr;
  a.heap_field_count = 0;
  a.heap_ref_capacity = 0;
  a.fields = a.inline_fields;
  a.refs = a.inline_refs;
  a.ref_capacity = kInlineRefs;
  a.count = 0;
}

}  // namespace vask::binding
