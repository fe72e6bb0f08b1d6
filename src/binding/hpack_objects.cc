/*
 * Turns decoded fields into a Python list of (name, value) tuples while sharing objects between
 * fields that came from the same table entry. build_list hands each field to field_pair, which
 * goes by its origin: static entries use process-wide objects, dynamic entries a ring of slots
 * addressed by entry number, and literals the bytes cache helpers. The static objects have to
 * exist before an origin is looked up, so build_list makes them first. Evicted entries are
 * released last, because fields of the same list may still refer to them.
 */
#include "binding/hpack_objects.h"

#include <cstdlib>

#include "binding/bytes_cache.h"
#include "http2/hpack_dynamic_table.h"
#include "http2/hpack_static_table.h"

namespace vask::binding {

namespace {

constexpr uint64_t kNoEntry = UINT64_MAX;
constexpr size_t kMinSlots = 16;
constexpr size_t kMaxSlots = 4096;

// The static table's objects, index 1..61; made on first use, never released.
struct StaticObjects {
  PyObject* name[kHpackStaticCount + 1] = {};
  PyObject* value[kHpackStaticCount + 1] = {};
  PyObject* pair[kHpackStaticCount + 1] = {};
  bool made = false;
};
StaticObjects s_static;

PyObject* text_bytes(std::string_view t) {
  return PyBytes_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
}

// Can be called again after a failure: objects already made stay in s_static and are skipped, and
// `made` is set only once all of them exist.
bool make_static_objects() {
  if (s_static.made) return true;
  for (size_t i = 1; i <= kHpackStaticCount; ++i) {
    if (s_static.pair[i] != nullptr) continue;
    const HpackStaticEntry& e = kHpackStaticTable[i - 1];
    if (s_static.name[i] == nullptr && (s_static.name[i] = text_bytes(e.name)) == nullptr) return false;
    if (s_static.value[i] == nullptr && (s_static.value[i] = text_bytes(e.value)) == nullptr) return false;
    s_static.pair[i] = take_pair(Py_NewRef(s_static.name[i]), Py_NewRef(s_static.value[i]));
    if (s_static.pair[i] == nullptr) return false;
  }
  s_static.made = true;
  return true;
}

// The result is a power of two, so that `number & mask_` is the entry number modulo the slot
// count. A ceiling of 4096 allows 128 entries and gives 128 slots; a ceiling of 0 gives kMinSlots.
size_t slot_count_for(uint64_t table_ceiling) {
  // Every entry takes at least 32 bytes of the table.
  uint64_t entries = table_ceiling / kHpackEntryOverhead;
  size_t n = kMinSlots;
  while (n < entries && n < kMaxSlots) n *= 2;
  return n;
}

}  // namespace

HpackObjects::HpackObjects(uint64_t table_ceiling) : mask_(slot_count_for(table_ceiling) - 1) {}

HpackObjects::~HpackObjects() {
  if (slots_ == nullptr) return;
  for (size_t i = 0; i <= mask_; ++i) clear(slots_[i]);
  std::free(slots_);
}

void HpackObjects::clear(Slot& s) {
  s.number = kNoEntry;
  Py_CLEAR(s.name);
  Py_CLEAR(s.value);
  Py_CLEAR(s.pair);
}

// The slot of entry `number`, emptied first when it held another entry;
// nullptr when the slots cannot be allocated (the caller copies instead).
HpackObjects::Slot* HpackObjects::slot_for(uint64_t number) {
  if (slots_ == nullptr) {
    slots_ = static_cast<Slot*>(std::malloc((mask_ + 1) * sizeof(Slot)));
    if (slots_ == nullptr) return nullptr;
    // malloc leaves the memory unset, and clear() would release whatever pointers it found there.
    for (size_t i = 0; i <= mask_; ++i) slots_[i] = Slot{kNoEntry, nullptr, nullptr, nullptr};
  }
  Slot& s = slots_[number & mask_];
  // Entries whose numbers differ by a multiple of the slot count share a slot: with 16 slots, 3
  // and 19 both use slot 3. The later request wins and the other entry's objects are made anew if
  // needed.
  if (s.number != number) {
    clear(s);
    s.number = number;
  }
  return &s;
}

PyObject* HpackObjects::part(HpackOrigin origin, ByteSlice bytes, bool is_name) {
  if (origin == kHpackLiteral) return is_name ? name_or_copy(bytes) : value_or_copy(bytes);
  if (origin <= kHpackStaticCount) return Py_NewRef(is_name ? s_static.name[origin] : s_static.value[origin]);
  Slot* s = slot_for(origin - kHpackDynamicOrigin);
  if (s == nullptr) return bytes_from_slice(bytes);
  // The slot keeps one reference and the caller gets another. When the copy fails the member stays
  // null, so a later call tries again.
  PyObject*& member = is_name ? s->name : s->value;
  if (member == nullptr && (member = bytes_from_slice(bytes)) == nullptr) return nullptr;
  return Py_NewRef(member);
}

PyObject* HpackObjects::entry_pair(uint64_t number, const Field& f) {
  Slot* s = slot_for(number);
  if (s != nullptr && s->pair != nullptr) return Py_NewRef(s->pair);
  const HpackOrigin origin = kHpackDynamicOrigin + number;
  // Both part() calls ask for the same entry number, so they leave `s` in place and fill its name
  // and value on the way.
  PyObject* pair = take_pair(part(origin, f.name_slice(), true), part(origin, f.value_slice(), false));
  if (pair != nullptr && s != nullptr) s->pair = Py_NewRef(pair);
  return pair;
}

// Stores the objects of a field the decoder has just inserted, so that a later indexed reference
// to that entry returns this very tuple.
void HpackObjects::remember(uint64_t number, PyObject* name, PyObject* value, PyObject* pair) {
  Slot* s = slot_for(number);
  if (s == nullptr) return;
  Py_XSETREF(s->name, Py_NewRef(name));
  Py_XSETREF(s->value, Py_NewRef(value));
  Py_XSETREF(s->pair, Py_NewRef(pair));
}

PyObject* HpackObjects::field_pair(const Field& f, const HpackFieldOrigin& o) {
  // An indexed field: name and value are one whole entry, so is the pair.
  if (o.name == o.value && o.name != kHpackLiteral) {
    if (o.name <= kHpackStaticCount) return Py_NewRef(s_static.pair[o.name]);
    return entry_pair(o.name - kHpackDynamicOrigin, f);
  }
  PyObject* pair = take_pair(part(o.name, f.name_slice(), true), part(o.value, f.value_slice(), false));
  if (pair != nullptr && o.inserted != kHpackLiteral)
    remember(o.inserted - kHpackDynamicOrigin, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), pair);
  return pair;
}

void HpackObjects::release_below(uint64_t oldest_number) {
  if (slots_ == nullptr || oldest_number <= floor_) {
    floor_ = oldest_number > floor_ ? oldest_number : floor_;
    return;
  }
  // When the floor jumps past a whole ring, one scan of the slots is shorter than walking the
  // numbers. With mask_ 15, going from 10 to 30 scans 16 slots, while going from 10 to 20 visits
  // entries 10 to 19.
  if (oldest_number - floor_ > mask_) {
    for (size_t i = 0; i <= mask_; ++i)
      if (slots_[i].number != kNoEntry && slots_[i].number < oldest_number) clear(slots_[i]);
  } else {
    for (uint64_t n = floor_; n < oldest_number; ++n) {
      Slot& s = slots_[n & mask_];
      // The slot may already belong to a newer entry, which must stay.
      if (s.number == n) clear(s);
    }
  }
  floor_ = oldest_number;
}

PyObject* HpackObjects::build_list(const Field* fields, const HpackFieldOrigin* origins, size_t count,
                                   uint64_t oldest_number) {
  if (origins != nullptr && !make_static_objects()) return nullptr;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    PyObject* pair = origins != nullptr
                         ? field_pair(fields[i], origins[i])
                         : take_pair(name_or_copy(fields[i].name_slice()), value_or_copy(fields[i].value_slice()));
    if (pair == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
  }
  release_below(oldest_number);
  return list;
}

}  // namespace vask::binding
