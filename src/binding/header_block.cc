#include "binding/header_block.h"

#include <cstring>

#include "binding/bytes_cache.h"
#include "binding/globals.h"
#include "common/checked.h"
#include "common/invariant.h"

namespace vask::binding {

namespace {

// One field of the block. value_off == name_off + name_len always.
struct HeaderBlockEntry {
  uint32_t name_off;
  uint32_t name_len;
  uint32_t value_off;
  uint32_t value_len;
  uint8_t name_hash;
};
static_assert(sizeof(HeaderBlockEntry) == 20);

// ob_size counts the 20-byte items: count entries, then the packed bytes
// (each name followed by its value) rounded up to whole items.
struct HeaderBlockObject {
  PyObject_VAR_HEAD
  int64_t count;      // fields, never negative
  int64_t bytes_len;  // sum of all name and value lengths
  bool hashed;        // the entries' name hashes are filled in
  // The items follow the fixed part.
};

constexpr Py_ssize_t kBasicSize = sizeof(HeaderBlockObject);
static_assert(kBasicSize % alignof(HeaderBlockEntry) == 0);

inline HeaderBlockObject* as_block(PyObject* o) { return reinterpret_cast<HeaderBlockObject*>(o); }

inline HeaderBlockEntry* entries_of(const HeaderBlockObject* b) {
  return reinterpret_cast<HeaderBlockEntry*>(reinterpret_cast<char*>(const_cast<HeaderBlockObject*>(b)) + kBasicSize);
}

inline const uint8_t* packed_bytes(const HeaderBlockObject* b) {
  return reinterpret_cast<const uint8_t*>(entries_of(b) + b->count);
}

inline ByteSlice entry_name(const HeaderBlockObject* b, const HeaderBlockEntry& e) {
  return ByteSlice(packed_bytes(b) + e.name_off, e.name_len);
}

inline ByteSlice entry_value(const HeaderBlockObject* b, const HeaderBlockEntry& e) {
  return ByteSlice(packed_bytes(b) + e.value_off, e.value_len);
}

PyObject* make_name(ByteSlice name, bool lowercase) {
  if (!lowercase) return name_or_copy(name);
  PyObject* cached = lookup_cached_lower_name(name);
  if (cached != nullptr) return cached;
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(name.len));
  if (out == nullptr) return nullptr;
  uint8_t* dst = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out));
  for (size_t i = 0; i < name.len; ++i) dst[i] = ascii_lower(name.ptr[i]);
  return out;
}

PyObject* materialize_header(const HeaderBlockObject* b, int64_t index, bool lowercase) {
  const HeaderBlockEntry& e = entries_of(b)[index];
  PyObject* name = make_name(entry_name(b, e), lowercase);
  return take_pair(name, value_or_copy(entry_value(b, e)));
}

PyObject* materialize_header_list(const HeaderBlockObject* b, bool lowercase) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(b->count));
  if (list == nullptr) return nullptr;
  for (int64_t i = 0; i < b->count; ++i) {
    PyObject* pair = materialize_header(b, i, lowercase);
    if (pair == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

// The name hashes serve only get() and getall(), so they are computed on
// the first lookup rather than for every head.
void ensure_hashes(HeaderBlockObject* b) {
  if (b->hashed) return;
  for (int64_t i = 0; i < b->count; ++i) {
    HeaderBlockEntry& e = entries_of(b)[i];
    ByteSlice name = entry_name(b, e);
    e.name_hash = header_name_hash(name.ptr, name.len);
  }
  b->hashed = true;
}

// Matching entries share the 8-bit hash and the length; the hash rejects
// most other names before their bytes are read.
inline bool entry_matches(const HeaderBlockObject* b, const HeaderBlockEntry& e, ByteSlice name, uint8_t hash) {
  return e.name_hash == hash && e.name_len == name.len && equals_ignore_case(entry_name(b, e), name);
}

inline ByteSlice bytes_slice(PyObject* bytes) {
  return ByteSlice(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes)),
                   static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

// The iterator of a block. It keeps the last tuple it handed out and, when
// the consumer has dropped it again (only the iterator holds it), refills
// that tuple in place instead of making a new one, as the dict and zip
// iterators do: a `for name, value in headers` loop then makes one tuple in
// all. The tuple holds only bytes objects, so it can take part in no cycle
// and the iterator needs no garbage collector support.
struct HeaderBlockIterObject {
  PyObject_HEAD
  PyObject* block;  // nullptr once exhausted
  int64_t next;     // index of the next entry
  PyObject* last;   // the tuple handed out last, or nullptr
};

// Python 3.14 keeps a tuple's hash in the tuple, so a tuple refilled in
// place could carry a stale one; from 3.14 on every item is a new tuple.
#if PY_VERSION_HEX < 0x030E0000
constexpr bool kRefillTuples = true;
#else
constexpr bool kRefillTuples = false;
#endif

// Puts new references to name and value into a pair only the iterator
// holds, releasing the two it held. Its items are only ever bytes or None,
// so a pair the collector has stopped tracking needs no tracking again.
void refill(PyObject* pair, PyObject* name, PyObject* value) {
  PyObject* old_name = PyTuple_GET_ITEM(pair, 0);
  PyObject* old_value = PyTuple_GET_ITEM(pair, 1);
  PyTuple_SET_ITEM(pair, 0, name);
  PyTuple_SET_ITEM(pair, 1, value);
  Py_DECREF(old_name);
  Py_DECREF(old_value);
}

PyObject* iter_next(PyObject* self) {
  HeaderBlockIterObject* it = reinterpret_cast<HeaderBlockIterObject*>(self);
  if (it->block == nullptr) return nullptr;
  const HeaderBlockObject* b = as_block(it->block);
  if (it->next >= b->count) {
    Py_CLEAR(it->block);  // the tuple stays for the next iterator
    return nullptr;
  }
  PyObject* pair = it->last;
  if (!kRefillTuples || pair == nullptr || Py_REFCNT(pair) != 1) {
    pair = materialize_header(b, it->next++, false);
    if (pair == nullptr) return nullptr;
    Py_XSETREF(it->last, Py_NewRef(pair));
    return pair;
  }
  const HeaderBlockEntry& e = entries_of(b)[it->next];
  PyObject* name = name_or_copy(entry_name(b, e));
  if (name == nullptr) return nullptr;
  PyObject* value = value_or_copy(entry_value(b, e));
  if (value == nullptr) {
    Py_DECREF(name);
    return nullptr;
  }
  ++it->next;
  refill(pair, name, value);
  return Py_NewRef(pair);
}

// One finished iterator is kept for the next block, with its tuple emptied
// (both items None) when nobody else holds it: most heads are iterated once
// each, one after the other. Only touched under the GIL; never released.
HeaderBlockIterObject* g_spare_iterator = nullptr;

void iter_dealloc(PyObject* self) {
  HeaderBlockIterObject* it = reinterpret_cast<HeaderBlockIterObject*>(self);
  Py_CLEAR(it->block);
  if (it->last != nullptr && (!kRefillTuples || Py_REFCNT(it->last) != 1)) Py_CLEAR(it->last);
  if (it->last != nullptr) refill(it->last, Py_NewRef(Py_None), Py_NewRef(Py_None));
  PyTypeObject* tp = Py_TYPE(self);
  if (g_spare_iterator == nullptr) {
    g_spare_iterator = it;
  } else {
    Py_XDECREF(it->last);
    tp->tp_free(self);
  }
  Py_DECREF(tp);
}

// Entries not yet handed out, so that list() and the like size their result
// once even from a partly used iterator.
PyObject* iter_length_hint(PyObject* self, PyObject*) {
  HeaderBlockIterObject* it = reinterpret_cast<HeaderBlockIterObject*>(self);
  int64_t left = it->block == nullptr ? 0 : as_block(it->block)->count - it->next;
  return PyLong_FromLongLong(left);
}

PyMethodDef kIterMethods[] = {
    {"__length_hint__", iter_length_hint, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kIterSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
    {Py_tp_methods, kIterMethods},
    {0, nullptr},
};

PyObject* block_iter(PyObject* self) {
  PyTypeObject* tp = g.header_block_iterator_type;
  HeaderBlockIterObject* it = g_spare_iterator;
  if (it != nullptr) {
    g_spare_iterator = nullptr;
    PyObject_Init(reinterpret_cast<PyObject*>(it), tp);  // its kept tuple, if any, stays
  } else {
    it = reinterpret_cast<HeaderBlockIterObject*>(tp->tp_alloc(tp, 0));
    if (it == nullptr) return nullptr;
    it->last = nullptr;
  }
  it->block = Py_NewRef(self);
  it->next = 0;
  return reinterpret_cast<PyObject*>(it);
}

PyObject* index_error() {
  PyErr_SetString(PyExc_IndexError, "header index out of range");
  return nullptr;
}

// --- slots -----------------------------------------------------------------

PyObject* block_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "vask.HeaderBlock objects are created by HTTP/1 parsing");
  return nullptr;
}

void block_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

Py_ssize_t block_length(PyObject* self) { return static_cast<Py_ssize_t>(as_block(self)->count); }

// The interpreter has already added the length to a negative index before it
// calls this slot, so a negative value here is out of range.
PyObject* block_item(PyObject* self, Py_ssize_t i) {
  HeaderBlockObject* b = as_block(self);
  if (i < 0 || i >= b->count) return index_error();
  return materialize_header(b, i, false);
}

PyObject* block_subscript(PyObject* self, PyObject* key) {
  HeaderBlockObject* b = as_block(self);
  if (PyIndex_Check(key)) {
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) return nullptr;
    if (i < 0) i += static_cast<Py_ssize_t>(b->count);
    if (i < 0 || i >= b->count) return index_error();
    return materialize_header(b, i, false);
  }
  if (PySlice_Check(key)) {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    Py_ssize_t n = PySlice_AdjustIndices(static_cast<Py_ssize_t>(b->count), &start, &stop, step);
    PyObject* list = PyList_New(n);
    if (list == nullptr) return nullptr;
    for (Py_ssize_t k = 0, i = start; k < n; ++k, i += step) {
      PyObject* pair = materialize_header(b, i, false);
      if (pair == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, k, pair);
    }
    return list;
  }
  PyErr_SetString(PyExc_TypeError, "header indices must be integers or slices");
  return nullptr;
}

PyObject* block_repr(PyObject* self) {
  PyObject* list = materialize_header_list(as_block(self), false);
  if (list == nullptr) return nullptr;
  PyObject* r = PyObject_Repr(list);
  Py_DECREF(list);
  return r;
}

PyObject* block_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  PyObject* left = materialize_header_list(as_block(self), false);
  if (left == nullptr) return nullptr;
  PyObject* right;
  if (Py_IS_TYPE(other, g.header_block_type)) {
    right = materialize_header_list(as_block(other), false);
    if (right == nullptr) {
      Py_DECREF(left);
      return nullptr;
    }
  } else {
    right = Py_NewRef(other);
  }
  PyObject* r = PyObject_RichCompare(left, right, op);
  Py_DECREF(left);
  Py_DECREF(right);
  return r;
}

// --- methods ---------------------------------------------------------------

PyObject* block_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 2) {
    PyErr_Format(PyExc_TypeError, nargs < 1 ? "get expected at least 1 argument, got %zd"
                                            : "get expected at most 2 arguments, got %zd",
                 nargs);
    return nullptr;
  }
  PyObject* key = args[0];
  if (!PyBytes_Check(key)) {
    PyErr_Format(PyExc_TypeError, "get() argument 1 must be bytes, not %.50s", Py_TYPE(key)->tp_name);
    return nullptr;
  }
  ByteSlice name = bytes_slice(key);
  uint8_t hash = header_name_hash(name.ptr, name.len);
  HeaderBlockObject* b = as_block(self);
  ensure_hashes(b);
  for (int64_t i = 0; i < b->count; ++i) {
    const HeaderBlockEntry& e = entries_of(b)[i];
    if (entry_matches(b, e, name, hash)) return value_or_copy(entry_value(b, e));
  }
  return Py_NewRef(nargs == 2 ? args[1] : Py_None);
}

PyObject* block_getall(PyObject* self, PyObject* key) {
  if (!PyBytes_Check(key)) {
    PyErr_Format(PyExc_TypeError, "getall() argument must be bytes, not %.50s", Py_TYPE(key)->tp_name);
    return nullptr;
  }
  ByteSlice name = bytes_slice(key);
  uint8_t hash = header_name_hash(name.ptr, name.len);
  HeaderBlockObject* b = as_block(self);
  ensure_hashes(b);
  Py_ssize_t matches = 0;
  for (int64_t i = 0; i < b->count; ++i)
    if (entry_matches(b, entries_of(b)[i], name, hash)) ++matches;
  PyObject* list = PyList_New(matches);
  if (list == nullptr) return nullptr;
  Py_ssize_t k = 0;
  for (int64_t i = 0; i < b->count && k < matches; ++i) {
    const HeaderBlockEntry& e = entries_of(b)[i];
    if (!entry_matches(b, e, name, hash)) continue;
    PyObject* value = value_or_copy(entry_value(b, e));
    if (value == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, k++, value);
  }
  return list;
}

PyObject* block_to_list(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"lowercase_names", nullptr};
  int lowercase = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$p:to_list", const_cast<char**>(kKeywords), &lowercase))
    return nullptr;
  return materialize_header_list(as_block(self), lowercase != 0);
}

PyMethodDef kMethods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(block_get)), METH_FASTCALL,
     "get($self, name, default=None, /)\n--\n\n"
     "Return the first case-insensitive header value, or default."},
    {"getall", block_getall, METH_O,
     "getall($self, name, /)\n--\n\n"
     "Return all values for a case-insensitive header name."},
    {"to_list", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(block_to_list)),
     METH_VARARGS | METH_KEYWORDS,
     "to_list($self, *, lowercase_names=False)\n--\n\n"
     "Materialize the fields, optionally with lowercase names."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("The header fields of an HTTP/1.1 head as received, read-only: a sequence of "
                                  "(name, value) bytes pairs with case-insensitive get() and getall(), and "
                                  "to_list().")},
    {Py_tp_new, reinterpret_cast<void*>(block_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(block_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(block_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(block_richcompare)},
    {Py_sq_length, reinterpret_cast<void*>(block_length)},
    {Py_sq_item, reinterpret_cast<void*>(block_item)},
    {Py_mp_length, reinterpret_cast<void*>(block_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(block_subscript)},
    {Py_tp_iter, reinterpret_cast<void*>(block_iter)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

}  // namespace

PyType_Spec header_block_spec = {
    "vask.HeaderBlock",
    static_cast<int>(kBasicSize),
    static_cast<int>(sizeof(HeaderBlockEntry)),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_ITEMS_AT_END,
    kSlots,
};

PyType_Spec header_block_iterator_spec = {
    "vask.HeaderBlockIterator",
    sizeof(HeaderBlockIterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kIterSlots,
};

uint8_t header_name_hash(const uint8_t* name, size_t len) {
  uint8_t hash = 157;
  for (size_t i = 0; i < len; ++i) hash = static_cast<uint8_t>(hash * 33u + ascii_lower(name[i]));
  return hash;
}

namespace {

// The first and the last sizeof(Word) bytes of n (sizeof(Word) <= n <=
// 2 * sizeof(Word)), which between them cover all n.
template <typename Word>
inline void copy_two_words(uint8_t* dst, const uint8_t* src, size_t n) {
  Word head, tail;
  std::memcpy(&head, src, sizeof(Word));
  std::memcpy(&tail, src + n - sizeof(Word), sizeof(Word));
  std::memcpy(dst, &head, sizeof(Word));
  std::memcpy(dst + n - sizeof(Word), &tail, sizeof(Word));
}

// Up to 16 bytes inline, longer runs through memcpy: most names and values
// are short, and a library call per field costs more than its copy.
inline void copy_bytes(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n > 16) {
    std::memcpy(dst, src, n);
  } else if (n >= 8) {
    copy_two_words<uint64_t>(dst, src, n);
  } else if (n >= 4) {
    copy_two_words<uint32_t>(dst, src, n);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

}  // namespace

PyObject* build_header_block(const vask::Field* fields, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    VASK_INVARIANT(checked_add(total, fields[i].name_len, &total));
    VASK_INVARIANT(checked_add(total, fields[i].value_len, &total));
  }
  VASK_INVARIANT(total <= UINT32_MAX);
  size_t items = 0;
  VASK_INVARIANT(checked_add(count, total / sizeof(HeaderBlockEntry) + (total % sizeof(HeaderBlockEntry) != 0),
                             &items));
  VASK_INVARIANT(items <= static_cast<size_t>(PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(HeaderBlockEntry))));

  // Every byte that is ever read gets written below, so the block is not
  // zeroed first.
  PyTypeObject* tp = g.header_block_type;
  void* mem = PyObject_Malloc(static_cast<size_t>(kBasicSize) + items * sizeof(HeaderBlockEntry));
  if (mem == nullptr) return PyErr_NoMemory();
  PyObject* obj = reinterpret_cast<PyObject*>(
      PyObject_InitVar(reinterpret_cast<PyVarObject*>(mem), tp, static_cast<Py_ssize_t>(items)));
  HeaderBlockObject* b = as_block(obj);
  b->count = static_cast<int64_t>(count);
  b->bytes_len = static_cast<int64_t>(total);
  b->hashed = false;
  uint8_t* dst = const_cast<uint8_t*>(packed_bytes(b));
  uint32_t off = 0;
  for (size_t i = 0; i < count; ++i) {
    const Field& f = fields[i];
    HeaderBlockEntry& e = entries_of(b)[i];
    e.name_off = off;
    e.name_len = static_cast<uint32_t>(f.name_len);
    copy_bytes(dst + off, f.name, f.name_len);
    off += static_cast<uint32_t>(f.name_len);
    e.value_off = off;
    e.value_len = static_cast<uint32_t>(f.value_len);
    copy_bytes(dst + off, f.value, f.value_len);
    off += static_cast<uint32_t>(f.value_len);
    e.name_hash = 0;
  }
  return obj;
}

}  // namespace vask::binding
