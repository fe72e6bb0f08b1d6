// The one core behind next_event of every connection type: dispatch by
// protocol tag to the engine, one event per call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/connection.h"

namespace vask::binding {

// A new reference to the next event (or NEED_DATA / CONNECTION_CLOSED), or
// nullptr with the exception set. A null state raises RuntimeError
// "connection is closed". `eager` selects header lists for HTTP/1.1 heads.
PyObject* pump_next_event(EngineState* state, bool eager);

}  // namespace vask::binding
