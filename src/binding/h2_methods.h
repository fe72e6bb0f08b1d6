// The H2Connection-only methods (initiate_connection, close,
// has_pending_send, initiate_upgrade_connection, the send_window getter),
// the mapping of HTTP/2 send errors to exceptions shared with the Stream
// methods, and the objects of received HTTP/2 events. Every method first requires engine state ("connection is
// closed") and the HTTP/2 protocol, and only then parses its arguments.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "binding/connection.h"
#include "common/engine_error.h"
#include "common/engine_event.h"

namespace vask::binding {

inline constexpr const char kH2SendRejectedText[] =
    "invalid HTTP/2 send: a pseudo-header order, status, or stream id was rejected";
inline constexpr const char kH2InvalidFieldText[] =
    "invalid field: a header name/value contained CR/LF/NUL or an uppercase byte";
inline constexpr const char kConflictingHostText[] = "conflicting host and :authority headers";
inline constexpr const char kErrorCodeRangeText[] = "error code out of range";

// LocalProtocolError with the rejected-send text (LocalProtocol), the
// invalid-field text (InvalidField) or the conflicting-host text
// (ConflictingHost); MemoryError for OutOfMemory. Any other
// value is a broken invariant and stops the process. Returns nullptr.
PyObject* raise_h2_send_error(vask::EngineError e);

// A new reference to None for Ok, else raise_h2_send_error.
PyObject* h2_send_result(vask::EngineError e);

// Reads a 32-bit error code from an int: a negative value or one above
// 2^32 - 1 raises ValueError "error code out of range"; a non-int raises
// TypeError. False with the exception set.
bool parse_h2_error_code(PyObject* obj, uint32_t* code);

// The Python object of an event of `state`'s HTTP/2 engine: header and
// trailer lists share the objects of HPACK table entries (see
// hpack_objects.h); the rest as build_event makes them. nullptr with the
// exception set.
PyObject* build_h2_event(EngineState& state, const vask::EngineEvent& ev);

PyObject* h2_initiate_connection(PyObject* self, PyObject* unused);
PyObject* h2_close(PyObject* self, PyObject* args, PyObject* kwargs);  // "|kO"
PyObject* h2_has_pending_send(PyObject* self, PyObject* unused);
PyObject* h2_initiate_upgrade_connection(PyObject* self, PyObject* args, PyObject* kwargs);  // "OOO|O"
PyObject* h2_get_send_window(PyObject* self, void* unused);

}  // namespace vask::binding
