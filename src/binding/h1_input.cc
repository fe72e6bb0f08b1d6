#include "binding/h1_input.h"

#include <algorithm>
#include <cstring>

#include "binding/connection.h"
#include "binding/errors.h"
#include "binding/events.h"
#include "binding/globals.h"
#include "common/engine_event.h"
#include "http1/h1_parser.h"
#include "http1/receive_buffer.h"

namespace vask::binding {

using vask::ByteSlice;
using vask::EngineError;
using vask::H1Engine;
using vask::H1ReceiveState;

namespace {

// A body piece shorter than this is copied even when it is a whole object:
// wrapping costs more than copying a few hundred bytes.
constexpr size_t kZeroCopyMinimum = 512;
// Below this an input arriving in state head is simply buffered.
constexpr size_t kHoldHeadMinimum = 1024;

bool all_consumed(const H1Engine& e) { return e.consumed == e.recv_buf.size(); }

void hold(H1Engine& e, PyObject* obj, const uint8_t* ptr, size_t len) {
  Py_INCREF(obj);
  e.held.object = obj;
  e.held.ptr = ptr;
  e.held.len = len;
}

// Copies the held bytes into recv_buf and drops the hold, whatever the
// outcome.
EngineError flush_held(H1Engine& e) {
  EngineError err = vask::buffer_h1_input(e, ByteSlice(e.held.ptr, e.held.len));
  release_h1_held(e);
  return err;
}

// On a receive error the engine is failed: nothing held survives, and a
// method recorded for an exchange that never started is forgotten.
PyObject* fail_receive(H1Engine& e, EngineError err) {
  release_h1_held(e);
  if (!e.method_known) e.method_len = 0;
  return raise_h1_error(err);
}

PyObject* deliver_held_body(H1Engine& e) {
  PyObject* obj = static_cast<PyObject*>(e.held.object);
  size_t n = static_cast<size_t>(std::min<uint64_t>(e.held.len, e.body_remaining));
  bool whole_object = e.held.ptr == reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj)) &&
                      e.held.len == static_cast<size_t>(PyBytes_GET_SIZE(obj)) && n == e.held.len;
  PyObject* event = (n >= kZeroCopyMinimum && whole_object) ? wrap_borrowed_body(obj)
                                                            : build_data_copy(ByteSlice(e.held.ptr, n), 0);
  if (event == nullptr) return nullptr;
  vask::consume_h1_body(e, n);
  if (n == e.held.len) {
    release_h1_held(e);
    return event;
  }
  e.held.ptr += n;
  e.held.len -= n;
  if (e.state == H1ReceiveState::ContentLength && e.body_remaining > 0) return event;
  EngineError err = flush_held(e);
  if (!vask::ok(err)) {
    Py_DECREF(event);
    return fail_receive(e, err);
  }
  return event;
}

// Takes the close decision and Upgrade value of a request head and records
// its method. False with the exception set.
bool record_request(H1Engine& e, const vask::RequestPayload& req) {
  e.method_known = true;
  bool close = false;
  ByteSlice upgrade_value;
  if (e.head_pending) {
    e.head_pending = false;
    close = e.message_close;
    upgrade_value = e.upgrade_value;
  }
  vask::record_h1_method(e, req.method);
  e.should_close = close;
  PyObject* upgrade = nullptr;
  if (upgrade_value.ptr != nullptr) {
    upgrade = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(upgrade_value.ptr),
                                        static_cast<Py_ssize_t>(upgrade_value.len));
    if (upgrade == nullptr) return false;
  }
  PyObject* old = static_cast<PyObject*>(e.upgrade);
  e.upgrade = upgrade;
  Py_XDECREF(old);
  return true;
}

void record_response(H1Engine& e) {
  if (!e.head_pending) return;
  e.head_pending = false;
  if (e.message_close) e.should_close = true;
}

}  // namespace

bool h1_receive_data(H1Engine& e, const uint8_t* ptr, size_t len, PyObject* exact_bytes) {
  if (e.state == H1ReceiveState::Failed) {
    release_h1_held(e);
    raise_h1_error(e.error);
    return false;
  }
  if (e.held.object != nullptr) {
    EngineError err = flush_held(e);
    if (!vask::ok(err)) {
      raise_h1_error(err);
      return false;
    }
  }
  if (len > 0 && e.eof) {
    PyErr_SetString(g.remote_protocol_error, h1_receive_error_text(EngineError::ProtocolError));
    return false;
  }
  // Holding never applies to empty input: that marks end of input.
  if (exact_bytes != nullptr && len > 0 && all_consumed(e)) {
    if (e.state == H1ReceiveState::ContentLength && e.body_remaining > 0) {
      if (e.max_buffer != 0 && len > e.max_buffer) {
        e.state = H1ReceiveState::Failed;
        e.error = EngineError::MessageTooLong;
        raise_h1_error(e.error);
        return false;
      }
      hold(e, exact_bytes, ptr, len);
      return true;
    }
    if (e.state == H1ReceiveState::Head && len >= kHoldHeadMinimum) {
      int64_t end = vask::find_end_of_head(ByteSlice(ptr, len));
      if (end >= 0) {
        size_t n = static_cast<size_t>(end);
        EngineError err = vask::check_h1_input_limit(e, len);
        if (vask::ok(err)) err = vask::buffer_h1_input(e, ByteSlice(ptr, n));
        if (vask::ok(err) && n < len) err = vask::check_h1_input_limit(e, len - n);
        if (!vask::ok(err)) {
          raise_h1_error(err);
          return false;
        }
        if (n < len) hold(e, exact_bytes, ptr + n, len - n);
        return true;
      }
    }
  }
  EngineError err = vask::buffer_h1_input(e, ByteSlice(ptr, len));
  if (!vask::ok(err)) {
    raise_h1_error(err);
    return false;
  }
  return true;
}

PyObject* h1_pump_step(H1Engine& e, bool eager) {
  for (;;) {
    if (e.state == H1ReceiveState::Failed) return fail_receive(e, e.error);
    vask::EngineEvent ev;
    EngineError err = vask::next_h1_event(e, &ev);
    if (!vask::ok(err)) return fail_receive(e, err);
    switch (ev.kind) {
      case vask::h1_kind::NeedData:
        if (e.held.object == nullptr) return Py_NewRef(g.need_data);
        if (all_consumed(e) && e.state == H1ReceiveState::ContentLength && e.body_remaining > 0)
          return deliver_held_body(e);
        err = flush_held(e);
        if (!vask::ok(err)) return fail_receive(e, err);
        continue;
      case vask::h1_kind::Request:
        if (!record_request(e, ev.request)) return nullptr;
        break;
      case vask::h1_kind::Response:
        record_response(e);
        break;
      default:
        break;
    }
    return build_event(ev, kProtocolH1, eager);
  }
}

PyObject* h1_trailing_data(const H1Engine& e) {
  ByteSlice buffered = vask::h1_unparsed_input(e);
  size_t total = buffered.len + e.held.len;
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total));
  if (out == nullptr) return nullptr;
  char* dst = PyBytes_AS_STRING(out);
  if (buffered.len > 0) std::memcpy(dst, buffered.ptr, buffered.len);
  if (e.held.len > 0) std::memcpy(dst + buffered.len, e.held.ptr, e.held.len);
  return out;
}

}  // namespace vask::binding
