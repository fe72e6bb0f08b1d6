#include "binding/pump.h"

#include "binding/errors.h"
#include "binding/globals.h"
#include "binding/h1_input.h"

namespace vask::binding {

PyObject* pump_next_event(EngineState* state, bool eager) {
  if (state == nullptr) return raise_connection_closed();
  switch (state->tag) {
    case ProtocolTag::H1:
      return h1_pump_step(state->h1, eager);
    case ProtocolTag::H2:
      // No HTTP/2 connection can be built before its engine exists.
      PyErr_SetString(PyExc_NotImplementedError, "HTTP/2 is not available yet");
      return nullptr;
    case ProtocolTag::H3:
      if (state->h3.session == nullptr) return Py_NewRef(g.need_data);
      PyErr_SetString(PyExc_NotImplementedError, "HTTP/3 is not available yet");
      return nullptr;
  }
  Py_FatalError("vask: broken protocol tag");
}

}  // namespace vask::binding
