/*
 * Takes one event from the engine that the state's protocol tag selects and returns it as a Python
 * object. HTTP/2 is stepped here and its failures are mapped to exceptions, while HTTP/1.1 and
 * HTTP/3 are handed to their own glue.
 */
#include "binding/pump.h"

#include "binding/errors.h"
#include "binding/events.h"
#include "binding/globals.h"
#include "binding/h1_input.h"
#include "binding/h2_methods.h"
#include "binding/h3_glue.h"
#include "http2/h2_connection.h"

namespace vask::binding {

namespace {

PyObject* h2_pump_step(EngineState& state) {
  vask::H2EventResult r = vask::h2_next_event(*state.h2);
  if (!vask::ok(r.error)) {
    // The raise field picks the exception; r.error itself is passed on only in the default case,
    // as a receive error.
    switch (r.raise) {
      case vask::H2Raise::Local: return raise_h2_send_error(vask::EngineError::LocalProtocol);
      case vask::H2Raise::Memory: return PyErr_NoMemory();
      default: return raise_h2_receive_error(r.error);
    }
  }
  return build_h2_event(state, r.event);
}

}  // namespace

PyObject* pump_next_event(EngineState* state, bool eager) {
  if (state == nullptr) return raise_connection_closed();
  switch (state->tag) {
    case ProtocolTag::H1:
      return h1_pump_step(*state->h1, eager);
    case ProtocolTag::H2:
      return h2_pump_step(*state);
    case ProtocolTag::H3:
      // A null conn is answered with NEED_DATA, not an exception. The caller owns the result,
      // hence the new reference.
      if (state->h3.conn == nullptr) return Py_NewRef(g.need_data);
      return h3_next_event_object(state->h3);
  }
  Py_FatalError("vask: broken protocol tag");
}

}  // namespace vask::binding
