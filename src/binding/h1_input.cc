/*
 * Carries HTTP/1.1 input from Python into the engine and brings its events back out as Python
 * objects. Bytes enter through h1_receive_data, each h1_pump_step call then takes one result from
 * the engine, and h1_trailing_data copies whatever is still unparsed. The hooks let the engine
 * hold references to bytes objects, and a reference returned in release_after is dropped by the
 * pump.
 */
#include "binding/h1_input.h"

#include <cstring>

#include "binding/errors.h"
#include "binding/events.h"
#include "binding/globals.h"

namespace vask::binding {

namespace {

// A body piece shorter than this is copied even when it is a whole object:
// wrapping costs more than copying a few hundred bytes.
constexpr size_t kZeroCopyMinimum = 512;

void retain_input(void* object) { Py_INCREF(static_cast<PyObject*>(object)); }
void release_input(void* object) { Py_DECREF(static_cast<PyObject*>(object)); }

}  // namespace

vask::H1InputHooks python_input_hooks() { return vask::H1InputHooks{retain_input, release_input}; }

bool h1_receive_data(vask::H1Connection& c, const uint8_t* ptr, size_t len, PyObject* exact_bytes) {
  vask::EngineError err = vask::h1_receive(c, vask::ByteSlice(ptr, len), exact_bytes);
  if (vask::ok(err)) return true;
  raise_h1_error(err);
  return false;
}

PyObject* h1_pump_step(vask::H1Connection& c, bool eager) {
  vask::H1EventResult r = vask::h1_next_event(c);
  PyObject* event = nullptr;
  if (r.error == vask::EngineError::OutOfMemory) {
    PyErr_NoMemory();
  } else if (!vask::ok(r.error)) {
    raise_h1_error(r.error);
  } else if (r.event.kind == vask::h1_kind::NeedData) {
    event = Py_NewRef(g.need_data);
  } else if (r.whole_body != nullptr && r.event.data.bytes.len >= kZeroCopyMinimum) {
    // A whole object of 512 bytes is wrapped here, while one of 511 falls through to a copying
    // branch.
    event = wrap_borrowed_body(static_cast<PyObject*>(r.whole_body));
  } else if (r.release_after != nullptr) {
    event = build_data_copy(r.event.data.bytes, 0);
  } else {
    event = build_event(r.event, kProtocolH1, eager);
  }
  // Must follow the building step, because this reference may be the last one keeping the event's
  // bytes alive. A wrapped body survives, since the Data object holds its own reference.
  if (r.release_after != nullptr) release_input(r.release_after);
  return event;
}

PyObject* h1_trailing_data(const vask::H1Connection& c) {
  vask::ByteSlice buffered, held;
  vask::h1_unparsed(c, &buffered, &held);
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(buffered.len + held.len));
  if (out == nullptr) return nullptr;
  char* dst = PyBytes_AS_STRING(out);
  if (buffered.len > 0) std::memcpy(dst, buffered.ptr, buffered.len);
  // Held bytes go after the buffered ones: with 3 buffered and 5 held, they start at offset 3 of
  // 8.
  if (held.len > 0) std::memcpy(dst + buffered.len, held.ptr, held.len);
  return out;
}

}  // namespace vask::binding
