/*
 * Carries commands from the Python methods to the engine connection in `s.conn` and maps its error
 * codes to Python exceptions. start_h3_client or accept_first_datagram creates that connection;
 * afterwards datagrams enter through receive_on_connection and events leave through
 * h3_next_event_object. Many commands report two errors, the refusal of the command and the
 * failure of the flush after it, and command_result settles which one is raised. Functions that
 * use `s.conn` without a test rely on the caller having checked that it exists.
 */
#include "binding/h3_glue.h"

#include "binding/errors.h"
#include "binding/events.h"
#include "binding/globals.h"
#include "binding/h2_methods.h"
#include "binding/h3_connection.h"
#include "binding/stream.h"
#include "http3/h3_over_quic.h"

namespace vask::binding {

using vask::ByteSlice;
using vask::EngineError;
using vask::http3::H3CommandResult;
using vask::http3::H3OverQuic;

namespace {

// Like the raise helpers below, returns false so that a caller can set the exception and leave in
// one statement.
bool raise_quic(EngineError e) {
  raise_quic_error(e);
  return false;
}

bool raise_memory() {
  PyErr_NoMemory();
  return false;
}

bool raise_remote(const char* text) {
  PyErr_SetString(g.remote_protocol_error, text);
  return false;
}

bool raise_local(const char* text) {
  PyErr_SetString(g.local_protocol_error, text);
  return false;
}

bool raise_value(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  return false;
}

// A command's result: its refusal raises `refused_type` with `refused_text`
// (MemoryError for OutOfMemory), then a flush error raises its QUIC text.
bool command_result(H3CommandResult r, PyObject* refused_type, const char* refused_text) {
  // Memory is tested first, since `refused_text` would otherwise blame the arguments for it. A
  // flush error is looked at only once the command was accepted, so its exception does not mean a
  // refusal.
  if (r.refused == EngineError::OutOfMemory) return raise_memory();
  if (!vask::ok(r.refused)) {
    PyErr_SetString(refused_type, refused_text);
    return false;
  }
  if (!vask::ok(r.flush)) return raise_quic(r.flush);
  return true;
}

// The usual pairing, in which a refusal is a RemoteProtocolError with the general text. Commands
// that need another type or text call command_result themselves.
bool h3_command_result(H3CommandResult r) { return command_result(r, g.remote_protocol_error, kH3ProtocolErrorText); }

PyObject* none_if(bool done) {
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

// ---- creation, input, teardown ----------------------------------------------

bool start_h3_client(H3State& s, ByteSlice cid, const vask::tls::ClientHandshakeConfig& config,
                     PyObject* remembered_transport_params) {
  vask::quic::QuicClientConfig qc;
  qc.connection_id = cid;
  qc.tls = config;
  if (remembered_transport_params != nullptr) {
    // The slice only borrows the object's bytes, so the caller must keep the object alive during
    // start_client.
    if (!borrow_bytes(remembered_transport_params, &qc.remembered_transport_params)) return false;
    // The flag marks the parameters as given even when the bytes are empty.
    qc.remembered_transport_params_present = true;
  }
  EngineError e = H3OverQuic::start_client(qc, &s.conn);
  if (!vask::ok(e)) return raise_quic(e);
  return true;
}

bool accept_first_datagram(H3State& s, ByteSlice datagram, uint64_t now) {
  // Must come before the call below, which dereferences the configuration.
  if (s.server_config == nullptr) return raise_local("this HTTP/3 connection has no server configuration");
  vask::http3::H3Accept r =
      H3OverQuic::accept_first_datagram(datagram, *s.server_config, s.endpoint.start(), now, &s.conn);
  // The kind is judged before the error: `r.error` is consulted only for a datagram recognised as
  // an Initial.
  switch (r.kind) {
    case vask::http3::FirstDatagram::NotInitial:
      return raise_remote("the first HTTP/3 datagram must be a long-header Initial");
    case vask::http3::FirstDatagram::Malformed: return raise_remote("malformed QUIC Initial packet");
    case vask::http3::FirstDatagram::Initial: break;
  }
  if (!vask::ok(r.error)) return raise_quic(r.error);
  return true;
}

// The caller must have made sure that the connection exists. The same engine call in the
// endpoint's bulk receive counts these errors instead of raising them.
bool receive_on_connection(H3State& s, ByteSlice datagram, uint64_t now, const ByteSlice* peer_address) {
  EngineError e = s.conn->receive_datagram(datagram, now, peer_address);
  switch (e) {
    case EngineError::Ok: return true;
    case EngineError::OutOfMemory: return raise_memory();
    // Not a fault of the peer: the datagram is refused because earlier events are still unread,
    // hence the local error.
    case EngineError::LocalProtocol: return raise_local("drain pending HTTP/3 events before receiving more data");
    case EngineError::H3Error: return raise_remote(kH3ProtocolErrorText);
    default: return raise_quic(e);
  }
}

PyObject* h3_next_event_object(H3State& s) {
  vask::EngineEvent ev;
  s.conn->next_event(&ev);
  PyObject* event = build_event(ev, kProtocolH3, false);
  // Credit is returned only for DATA with a payload, and only when the connection is set to do so
  // on reading. A DATA event of 4096 bytes then gives back 4096 on its stream; otherwise the
  // application must call consume_data.
  if (event == nullptr || !s.credit_on_read || ev.kind != vask::h3_kind::Data || ev.data.bytes.len == 0)
    return event;
  // After the payload was copied out: the credit's flush may move it.
  // A stream that is gone (reset) has no credit to give; only running out
  // of memory is worth telling the caller.
  H3CommandResult r = s.conn->consume_data(ev.data.stream_id, ev.data.bytes.len);
  if (r.refused == EngineError::OutOfMemory || r.flush == EngineError::OutOfMemory) {
    // A call cannot return a value with an exception set, so the finished event is released.
    Py_DECREF(event);
    return PyErr_NoMemory();
  }
  return event;
}

// ---- commands ---------------------------------------------------------------

void h3_clear_outbound(H3State& s) {
  if (s.conn != nullptr) s.conn->clear_datagrams();
}

bool h3_consume_data(H3State& s, uint64_t stream_id, uint64_t length) {
  // A refusal is a ValueError because the stream ID and length come straight from the caller.
  return command_result(s.conn->consume_data(stream_id, length), PyExc_ValueError,
                        "unknown stream or length exceeds its unconsumed DATA");
}

bool h3_initiate(H3State& s) { return h3_command_result(s.conn->initiate()); }

bool h3_goaway(H3State& s, uint64_t id) { return h3_command_result(s.conn->shutdown(id)); }

bool h3_connection_close(H3State& s, bool app, uint64_t error_code, ByteSlice reason) {
  // close reports a single error, with no separate refusal, so command_result does not apply.
  EngineError e = s.conn->close(app, error_code, reason);
  if (!vask::ok(e)) return raise_quic(e);
  return true;
}

bool h3_send_new_token(H3State& s, ByteSlice token) {
  return command_result(s.conn->send_new_token(token), g.local_protocol_error,
                        "cannot send a NEW_TOKEN before the HTTP/3 server handshake is confirmed, or the token is "
                        "empty");
}

bool h3_request_key_update(H3State& s) {
  EngineError e = s.conn->request_key_update();
  // The connection supplies the reason for the refusal itself, so it is asked right after the
  // failed request.
  if (e == EngineError::LocalProtocol) return raise_local(s.conn->key_update_refusal());
  if (e == EngineError::OutOfMemory) return raise_memory();
  if (!vask::ok(e)) return raise_quic(e);
  return true;
}

bool h3_use_peer_connection_id(H3State& s, uint64_t sequence) {
  EngineError e = s.conn->use_peer_connection_id(sequence);
  if (e == EngineError::OutOfMemory) return raise_memory();
  // Any failure other than memory is put down to the sequence number the caller passed.
  if (!vask::ok(e)) return raise_value("unknown or retired peer connection id sequence");
  return true;
}

bool h3_issue_connection_id(H3State& s, uint64_t sequence, ByteSlice cid, ByteSlice token,
                            uint64_t retire_prior_to) {
  // Only the token's pointer is passed on, so its length must have been checked before this call.
  return command_result(s.conn->issue_connection_id(sequence, cid, token.ptr, retire_prior_to), PyExc_ValueError,
                        "invalid local connection id sequence, retire_prior_to, value, or active connection id "
                        "limit");
}

bool h3_challenge_path(H3State& s, ByteSlice address, ByteSlice data) {
  // As with the token above, the length of `data` does not reach the engine and is the caller's to
  // check. Both errors, running out of memory included, go through raise_quic.
  H3CommandResult r = s.conn->challenge_path(address, data.ptr);
  if (!vask::ok(r.refused)) return raise_quic(r.refused);
  if (!vask::ok(r.flush)) return raise_quic(r.flush);
  return true;
}

PyObject* h3_issue_session_ticket(H3State& s, const H3TicketArgs& t) {
  if (!h3_require_connection(s)) return nullptr;
  // The fields borrow the slices in `t`, whose owners must outlive the call below.
  vask::quic::SessionTicketFields f;
  f.ticket = t.ticket;
  f.lifetime = t.lifetime;
  f.age_add = t.age_add;
  f.nonce = t.nonce;
  f.extensions = t.extensions;
  f.max_early_data_size = t.max_early_data_size;
  // Keeps an explicit limit of 0 apart from no limit given.
  f.max_early_data_size_present = t.max_early_data_size_present;
  vask::quic::IssuedTicket issued = s.conn->issue_session_ticket(f);
  if (issued.error == EngineError::OutOfMemory) return PyErr_NoMemory();
  if (!vask::ok(issued.error)) {
    raise_local(
        "cannot send a TLS session ticket before the HTTP/3 server handshake is confirmed, or the ticket fields are "
        "invalid");
    return nullptr;
  }
  // The ticket was issued, but there is no PSK to hand back; None here is not a failure.
  if (!issued.psk_present) Py_RETURN_NONE;
  // sizeof covers the whole key only while `psk` is an array inside IssuedTicket; with a pointer
  // it would give the pointer's size.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(issued.psk), sizeof(issued.psk));
}

PyObject* h3_next_timeout(H3State& s) {
  if (s.conn == nullptr) Py_RETURN_NONE;
  vask::quic::Timeout t = s.conn->next_timeout();
  // None stands for no deadline, so a time of 0 remains a real value.
  if (!t.present) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(t.time);
}

PyObject* h3_handle_timeout(H3State& s, uint64_t now) {
  // Without a connection there are no timers, and the call does nothing.
  if (s.conn == nullptr) Py_RETURN_NONE;
  EngineError e = s.conn->handle_timeout(now);
  if (!vask::ok(e)) return raise_quic_error(e);
  Py_RETURN_NONE;
}

PyObject* h3_send_request(PyObject* self, H3State& s, ByteSlice method, ByteSlice target, HeaderArgs& headers) {
  if (!h3_require_connection(s)) return nullptr;
  uint64_t id = 0;
  H3CommandResult r = s.conn->send_request(method, target, headers.list(), &id);
  // This refusal has a text of its own and must be caught before command_result, which would
  // report it as an invalid send.
  if (r.refused == EngineError::LocalProtocol) {
    raise_local(kConflictingHostText);
    return nullptr;
  }
  if (!command_result(r, g.local_protocol_error, "invalid HTTP/3 send")) return nullptr;
  // `id` is filled in by send_request, so the handle is made only after success.
  return new_stream_handle(self, id);
}

// ---- Stream methods -----------------------------------------------------------

PyObject* h3_stream_send_response(H3State& s, uint64_t id, long status, vask::FieldList fields, bool end_stream) {
  if (!h3_require_connection(s)) return nullptr;
  // The status must be range-checked by the caller: the cast keeps the low 16 bits, so 65736 would
  // be sent as 200.
  return none_if(h3_command_result(s.conn->send_response(id, static_cast<uint16_t>(status), fields, end_stream)));
}

PyObject* h3_stream_send_informational(H3State& s, uint64_t id, long status, vask::FieldList fields) {
  if (!h3_require_connection(s)) return nullptr;
  return none_if(h3_command_result(s.conn->send_informational(id, static_cast<uint16_t>(status), fields)));
}

PyObject* h3_stream_send_data(H3State& s, uint64_t id, ByteSlice data) {
  if (!h3_require_connection(s)) return nullptr;
  return none_if(h3_command_result(s.conn->send_data(id, data)));
}

PyObject* h3_stream_end_message(H3State& s, uint64_t id, vask::FieldList trailers) {
  if (!h3_require_connection(s)) return nullptr;
  return none_if(h3_command_result(s.conn->end_message(id, trailers)));
}

PyObject* h3_stream_reset(H3State& s, uint64_t id, const uint64_t* code) {
  if (!h3_require_connection(s)) return nullptr;
  // `code` is a pointer so that an explicit code of 0 differs from none given, which cancels the
  // stream instead.
  H3CommandResult r = code != nullptr ? s.conn->reset_stream(id, *code) : s.conn->cancel_stream(id);
  return none_if(h3_command_result(r));
}

PyObject* h3_stream_send_window(H3State& s, uint64_t id) {
  uint64_t window = 0;
  // A missing connection or stream gives None without an exception, while an exhausted window
  // gives the int 0.
  if (s.conn == nullptr || !s.conn->stream_send_window(id, &window)) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(window);
}

PyObject* h3_stream_pending_bytes(H3State& s, uint64_t id) {
  uint64_t pending = 0;
  // The connection is tested first, as in the getter above; None means nothing is known of the
  // stream, 0 that nothing is pending.
  if (s.conn == nullptr || !s.conn->stream_pending_bytes(id, &pending)) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(pending);
}

}  // namespace vask::binding
