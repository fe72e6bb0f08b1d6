// The Python event types (vask.Request ... vask.WindowUpdate, NeedData,
// ConnectionClosed) and the builders that turn an engine's EngineEvent into
// one Python object. Builders copy every borrowed byte, so the engine may run
// again as soon as they return.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "common/engine_event.h"
#include "common/field.h"
#include "common/slice.h"

namespace vask::binding {

// PyType_Spec definitions; the module initialiser makes g.<x>_type from them.
// None of the types can be subclassed or instantiated from Python.
extern PyType_Spec request_spec, response_spec, data_spec, end_of_message_spec, rst_stream_spec, goaway_spec,
    settings_spec, ping_spec, window_update_spec, need_data_spec, connection_closed_spec;

// Protocol tags for build_event.
inline constexpr uint8_t kProtocolH1 = 0;
inline constexpr uint8_t kProtocolH2 = 1;
inline constexpr uint8_t kProtocolH3 = 2;

// Converts one event record of the given protocol (kProtocolH1/H2/H3) into a
// new reference: HTTP/1.1 Request/Response carry a HeaderBlock unless
// `eager`, HTTP/2 and HTTP/3 header lists; NEED_DATA and CONNECTION_CLOSED
// are returned as new references. Returns nullptr with the exception set
// (MemoryError) when building fails. A kind outside the protocol's range
// stops the process. HTTP/1.1 Data is always copied here; the zero-copy body
// goes through wrap_borrowed_body.
PyObject* build_event(const vask::EngineEvent& ev, uint8_t protocol_tag, bool eager);

// A new Request / Response; headers as a HeaderBlock when `as_header_block`,
// else as a list of (name, value) tuples. nullptr with the exception set.
PyObject* build_request_event(const vask::RequestPayload& req, bool as_header_block);
PyObject* build_response_event(const vask::ResponsePayload& resp, bool as_header_block);

// The same with the headers (or trailers) object made by the caller: the
// builder takes over that reference, and a null one makes it fail too.
PyObject* build_request_event_with(const vask::RequestPayload& req, PyObject* headers);
PyObject* build_response_event_with(const vask::ResponsePayload& resp, PyObject* headers);
PyObject* build_end_of_message_event_with(PyObject* trailers, uint64_t stream_id);

// A new list of `count` (name, value) 2-tuples of bytes in field order,
// reusing cached names and values. nullptr with the exception set.
PyObject* build_header_list(const vask::Field* fields, size_t count);

// A new Data holding a copy of `bytes`. nullptr with the exception set.
PyObject* build_data_copy(vask::ByteSlice bytes, uint64_t stream_id);

// A new Data (stream ID 0) whose data is `bytes` itself; takes a new
// reference, the caller keeps its own. nullptr with the exception set.
PyObject* wrap_borrowed_body(PyObject* bytes);

// A new EndOfMessage with the trailers as a header list.
PyObject* build_end_of_message_event(const vask::Field* trailers, size_t count, uint64_t stream_id);

// A new Settings whose params is a list of (identifier, value) int tuples.
PyObject* build_settings_event(const vask::SettingPair* pairs, size_t count);

// A new GoAway (last_stream_id, error_code as ints, debug as a copy).
PyObject* build_goaway_event(const vask::GoAwayPayload& goaway);

// A new RstStream / Ping / WindowUpdate with int (and bool/bytes) members.
PyObject* build_rst_stream_event(uint64_t stream_id, uint64_t error_code);
PyObject* build_ping_event(const vask::PingPayload& ping);
PyObject* build_window_update_event(uint32_t stream_id, uint32_t increment);

// The HTTP/1.1 name of an event kind ("request", ..., "need_data"), or
// "unknown"; used in the message of a broken-kind stop.
const char* event_kind_name(uint8_t kind);

}  // namespace vask::binding
