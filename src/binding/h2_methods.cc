/*
 * Translates Python calls on an HTTP/2 connection into engine calls, and engine results and events
 * into Python objects or exceptions. Plain send calls end in h2_send_result, so one table of
 * EngineError texts serves them, while the upgrade call maps its own failure stages. Received
 * events come through build_h2_event, which creates the HpackObjects store in EngineState on first
 * need and reuses it for later header lists.
 */
#include "binding/h2_methods.h"

#include <new>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/events.h"
#include "binding/globals.h"
#include "binding/hpack_objects.h"
#include "binding/stream.h"
#include "http2/h2_connection.h"

namespace vask::binding {

using vask::EngineError;

// Ok has no case and would end in the fatal default, so callers test for success first, as
// h2_send_result does. Py_FatalError does not return, which is why nothing follows the switch.
PyObject* raise_h2_send_error(EngineError e) {
  switch (e) {
    case EngineError::OutOfMemory: return PyErr_NoMemory();
    case EngineError::LocalProtocol: PyErr_SetString(g.local_protocol_error, kH2SendRejectedText); return nullptr;
    case EngineError::InvalidField: PyErr_SetString(g.local_protocol_error, kH2InvalidFieldText); return nullptr;
    case EngineError::ConflictingHost: PyErr_SetString(g.local_protocol_error, kConflictingHostText); return nullptr;
    default: Py_FatalError("vask: unexpected HTTP/2 send error");
  }
}

PyObject* h2_send_result(EngineError e) {
  if (!vask::ok(e)) return raise_h2_send_error(e);
  Py_RETURN_NONE;
}

// Writes `*code` only on success, so a default the caller stored beforehand survives a failure. A
// bool passes the type check because it is a subclass of int: True reads as 1.
bool parse_h2_error_code(PyObject* obj, uint32_t* code) {
  if (!PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "integer argument expected, got %.200s", Py_TYPE(obj)->tp_name);
    return false;
  }
  // Out-of-range codes are refused instead of wrapped, so a huge or
  // negative code never turns into a different, valid one.
  unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // The conversion itself raises for negative ints and for 2^64 and above; the comparison catches
  // the gap between. 4294967295 passes, while 4294967296 converts without an exception and fails
  // here. Clearing the conversion's OverflowError lets both routes end in the same ValueError.
  if (PyErr_Occurred() || v > 0xffffffffULL) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, kErrorCodeRangeText);
    return false;
  }
  *code = static_cast<uint32_t>(v);
  return true;
}

// Only the three kinds that carry a field list need the shared header objects; the first switch
// picks that list and sends other kinds straight to build_event, without creating the store.
PyObject* build_h2_event(EngineState& state, const vask::EngineEvent& ev) {
  const vask::FieldList* fields;
  switch (ev.kind) {
    case vask::h2_kind::Request: fields = &ev.request.fields; break;
    case vask::h2_kind::Response: fields = &ev.response.fields; break;
    case vask::h2_kind::EndOfMessage: fields = &ev.end_of_message.trailers; break;
    default: return build_event(ev, kProtocolH2, false);
  }
  const vask::H2Engine& e = *state.h2->engine;
  // The store is made at the first event with fields and then stays in the state, since sharing
  // objects between events depends on keeping it. The nothrow form turns a failed allocation into
  // a null that can become MemoryError.
  if (state.h2_objects == nullptr) {
    state.h2_objects = new (std::nothrow) HpackObjects(e.hpack.table.ceiling());
    if (state.h2_objects == nullptr) return PyErr_NoMemory();
  }
  PyObject* list = state.h2_objects->build_list(fields->fields, vask::h2_field_origins(e, *fields), fields->count,
                                                e.hpack.table.oldest_number());
  // The default here can only be EndOfMessage, because any kind outside the three has already
  // returned from the first switch. A new kind with fields needs a case in both.
  switch (ev.kind) {
    case vask::h2_kind::Request: return build_request_event_with(ev.request, list);
    case vask::h2_kind::Response: return build_response_event_with(ev.response, list);
    default: return build_end_of_message_event_with(list, ev.end_of_message.stream_id);
  }
}

PyObject* h2_initiate_connection(PyObject* self, PyObject*) {
  vask::H2Connection* c = h2_state_or_raise(self, "initiate_connection() exists only on an HTTP/2 connection");
  if (c == nullptr) return nullptr;
  return h2_send_result(vask::h2_initiate_connection(*c));
}

// Both arguments are parsed as plain objects so that their ranges are checked here; an integer
// format such as "k" would wrap silently. An explicit None means absent for last_stream_id but
// raises TypeError for error_code, whose omission selects kH2NoError.
PyObject* h2_close(PyObject* self, PyObject* args, PyObject* kwargs) {
  vask::H2Connection* c = h2_state_or_raise(self, "close() exists only on an HTTP/2 connection");
  if (c == nullptr) return nullptr;
  static const char* keywords[] = {"error_code", "last_stream_id", nullptr};
  PyObject* code_obj = nullptr;
  PyObject* last_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO", const_cast<char**>(keywords), &code_obj, &last_obj))
    return nullptr;
  uint32_t code = vask::kH2NoError;
  if (code_obj != nullptr && !parse_h2_error_code(code_obj, &code)) return nullptr;
  // Presence travels as its own flag because 0 is an accepted stream id: close(last_stream_id=0)
  // and close() must reach the engine as different requests.
  bool has_last = last_obj != nullptr && last_obj != Py_None;
  uint32_t last = 0;
  if (has_last) {
    long long v = PyLong_AsLongLong(last_obj);
    // -1 is both a possible value and the failure marker, so the exception state decides. A real
    // -1 goes on to the negative check, while an int too large for long long leaves with its own
    // OverflowError.
    if (v == -1 && PyErr_Occurred()) return nullptr;
    if (v < 0) {
      PyErr_SetString(PyExc_ValueError, "last_stream_id must be a non-negative integer");
      return nullptr;
    }
    // The comparison is made in 64 bits before narrowing; otherwise 4294967297 would wrap to 1 and
    // pass as a valid stream id.
    if (v > static_cast<long long>(vask::kH2MaxStreamId)) {
      PyErr_SetString(PyExc_ValueError, "last_stream_id exceeds the 31-bit HTTP/2 limit");
      return nullptr;
    }
    last = static_cast<uint32_t>(v);
  }
  return h2_send_result(vask::h2_close(*c, code, has_last, last));
}

PyObject* h2_has_pending_send(PyObject* self, PyObject*) {
  vask::H2Connection* c = h2_state_or_raise(self, "has_pending_send() exists only on an HTTP/2 connection");
  if (c == nullptr) return nullptr;
  return PyBool_FromLong(vask::h2_has_pending_send(*c));
}

// Runs on an attribute read, so merely reading send_window raises once the engine state is gone.
PyObject* h2_get_send_window(PyObject* self, void*) {
  vask::H2Connection* c = h2_state_or_raise(self, "send_window exists only on an HTTP/2 connection");
  if (c == nullptr) return nullptr;
  return PyLong_FromLong(vask::h2_connection_send_window(*c));
}

PyObject* h2_initiate_upgrade_connection(PyObject* self, PyObject* args, PyObject* kwargs) {
  vask::H2Connection* c =
      h2_state_or_raise(self, "initiate_upgrade_connection() exists only on an HTTP/2 connection");
  if (c == nullptr) return nullptr;
  static const char* keywords[] = {"method", "target", "headers", "settings_header", nullptr};
  PyObject *method_obj, *target_obj, *headers_obj, *settings_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O", const_cast<char**>(keywords), &method_obj, &target_obj,
                                   &headers_obj, &settings_obj))
    return nullptr;
  vask::ByteSlice method, target, settings_text;
  // The slices point into the caller's bytes objects, which the call's arguments keep alive until
  // return. Returning early is still possible here because no header storage has been taken yet.
  if (!borrow_bytes(method_obj, &method) || !borrow_bytes(target_obj, &target)) return nullptr;
  if (settings_obj != Py_None && !borrow_bytes(settings_obj, &settings_text)) return nullptr;
  HeaderArgs headers;
  PyObject* result = nullptr;
  if (convert_headers(headers, headers_obj)) {
    // The count goes by address, so the engine can change it. Whether settings were given is
    // passed apart from the slice, which keeps an empty bytes value distinct from an omitted one.
    vask::H2UpgradeResult r = vask::h2_initiate_upgrade(*c, method, target, headers.fields, &headers.count,
                                                        settings_obj != Py_None, settings_text);
    if (r.ok) {
      result = new_stream_handle(self, r.stream_id);
    } else {
      // Bad settings text is a ValueError, a call made too late a RuntimeError, and protocol
      // violations a LocalProtocolError. There is no default, so a new stage needs its own case:
      // otherwise null would be returned with no exception set.
      switch (r.failed_at) {
        case vask::H2UpgradeStage::SettingsEncoding:
          PyErr_SetString(PyExc_ValueError, "settings_header is not valid base64url");
          break;
        case vask::H2UpgradeStage::SettingsTooLarge:
          PyErr_SetString(PyExc_ValueError, "settings_header is too large");
          break;
        case vask::H2UpgradeStage::ConflictingHost:
          PyErr_SetString(g.local_protocol_error, kConflictingHostText);
          break;
        case vask::H2UpgradeStage::WrongRole:
          PyErr_SetString(g.local_protocol_error,
                          "initiate_upgrade_connection() is for a server connection; a client sends its upgrade "
                          "request over HTTP/1.1");
          break;
        case vask::H2UpgradeStage::Started:
          PyErr_SetString(PyExc_RuntimeError,
                          "the connection has already started; initiate the upgrade before feeding any bytes");
          break;
        case vask::H2UpgradeStage::Settings:
          PyErr_SetString(g.local_protocol_error, "the HTTP2-Settings header is not a valid SETTINGS payload");
          break;
        case vask::H2UpgradeStage::Request:
          PyErr_SetString(g.local_protocol_error,
                          "the upgrade request is not a valid HTTP/2 request (forbidden header or bad "
                          "pseudo-header)");
          break;
        case vask::H2UpgradeStage::Memory: PyErr_NoMemory(); break;
      }
    }
  }
  // Reached after success, engine failure and failed header conversion alike, so a partly
  // converted list is released too. Do not return early between the conversion and this line.
  release_header_args(headers);
  return result;
}

}  // namespace vask::binding
