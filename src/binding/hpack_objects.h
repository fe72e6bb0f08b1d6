// The (name, value) lists of HPACK-decoded fields, with one Python object per
// table entry instead of one per field: the name, value and pair of a
// static-table entry are made once per process, those of a dynamic-table
// entry once per entry and kept under the entry's number until the table
// evicts it. Literals are copied (or taken from the bytes cache).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "common/field.h"
#include "http2/hpack_decoder.h"

namespace vask::binding {

// Belongs to one decoder: entry numbers mean nothing across decoders.
class HpackObjects {
 public:
  // `table_ceiling` is the decoder's largest table size; it sizes the
  // object slots (a smaller table of slots only costs copies).
  explicit HpackObjects(uint64_t table_ceiling);
  ~HpackObjects();
  HpackObjects(const HpackObjects&) = delete;
  HpackObjects& operator=(const HpackObjects&) = delete;

  // A new list of `count` (name, value) tuples of bytes. `origins` (one per
  // field, or nullptr when the fields were not decoded) says where each
  // field came from; `oldest_number` is the decoder table's
  // oldest_number(): the objects of entries below it are released once the
  // list is made. nullptr with the exception set.
  PyObject* build_list(const vask::Field* fields, const vask::HpackFieldOrigin* origins, size_t count,
                       uint64_t oldest_number);

 private:
  // The objects of entry `number`; a member is null until first needed.
  struct Slot {
    uint64_t number;
    PyObject* name;
    PyObject* value;
    PyObject* pair;
  };

  PyObject* field_pair(const vask::Field& f, const vask::HpackFieldOrigin& o);
  PyObject* entry_pair(uint64_t number, const vask::Field& f);
  PyObject* part(vask::HpackOrigin origin, vask::ByteSlice bytes, bool is_name);
  Slot* slot_for(uint64_t number);
  void remember(uint64_t number, PyObject* name, PyObject* value, PyObject* pair);
  void release_below(uint64_t oldest_number);
  static void clear(Slot& s);

  Slot* slots_ = nullptr;  // allocated on first use; count is mask_ + 1
  size_t mask_;
  uint64_t floor_ = 0;  // no slot holds an entry numbered below it
};

}  // namespace vask::binding
