#include "binding/pump.h"

#include "binding/errors.h"
#include "binding/events.h"
#include "binding/globals.h"
#include "binding/h1_input.h"
#include "binding/h2_methods.h"
#include "binding/h3_glue.h"
#include "http2/receive_engine.h"
#include "http2/send_state.h"

namespace vask::binding {

namespace {

PyObject* h2_pump_step(H2State& s) {
  vask::H2Engine& e = h2_engine(s);
  vask::H2EventResult r = vask::next_h2_event(e, h2_writer(s), &s.preface_sent);
  if (!vask::ok(r.error)) {
    switch (r.raise) {
      case vask::H2Raise::Local: return raise_h2_send_error(vask::EngineError::LocalProtocol);
      case vask::H2Raise::Memory: return PyErr_NoMemory();
      default: return raise_h2_receive_error(r.error);
    }
  }
  const vask::EngineEvent& ev = r.event;
  if (ev.kind == vask::h2_kind::Request && !e.is_client && ev.request.method.equals("HEAD")) {
    // The response to a HEAD request must carry no body; remember it for
    // the send checks before the event leaves.
    if (!vask::ok(vask::note_head_request(h2_sent(s), e, static_cast<uint32_t>(ev.request.stream_id))))
      return PyErr_NoMemory();
  }
  return build_event(ev, kProtocolH2, false);
}

}  // namespace

PyObject* pump_next_event(EngineState* state, bool eager) {
  if (state == nullptr) return raise_connection_closed();
  switch (state->tag) {
    case ProtocolTag::H1:
      return h1_pump_step(state->h1, eager);
    case ProtocolTag::H2:
      return h2_pump_step(state->h2);
    case ProtocolTag::H3:
      if (state->h3.conn == nullptr) return Py_NewRef(g.need_data);
      return h3_next_event_object(state->h3);
  }
  Py_FatalError("vask: broken protocol tag");
}

}  // namespace vask::binding
