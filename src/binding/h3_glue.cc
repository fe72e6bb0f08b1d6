#include "binding/h3_glue.h"

#include <cstdlib>
#include <new>

#include "binding/errors.h"
#include "binding/events.h"
#include "binding/globals.h"
#include "binding/h2_methods.h"
#include "binding/h3_config.h"
#include "binding/h3_connection.h"
#include "binding/stream.h"
#include "http3/h3_send.h"
#include "http3/h3_session.h"
#include "http3/h3_stream_processor.h"
#include "http3/h3_transport.h"
#include "quic/connection.h"
#include "quic/connection_operations.h"
#include "quic/connection_timers.h"
#include "quic/datagram_receive.h"
#include "quic/flow_control.h"
#include "quic/send_flush.h"
#include "quic/stream_id.h"
#include "quic/streams.h"
#include "quic/tls_host.h"

namespace vask::binding {

using vask::ByteSlice;
using vask::EngineError;
using vask::quic::QuicConnection;
using vask::quic::QuicRecvStream;

// The session's transport over one QUIC connection. The flush result the
// session cannot return is kept until the binding command that caused it
// raises it.
class H3Glue final : public vask::http3::H3Transport {
 public:
  explicit H3Glue(QuicConnection& c) : c_(c) {}

  bool is_client() const override { return c_.is_client; }

  bool can_send_application() const override {
    const vask::quic::PacketSpace& app = c_.spaces[vask::quic::kApplicationSpace];
    return app.write_keys.ready || app.zero_rtt_write_keys.ready;
  }

  EngineError take_received_streams(vask::Vec<uint64_t>& out) override {
    vask::Vec<uint64_t>& touched = c_.streams_touched;
    for (size_t i = 0; i < touched.size(); ++i) {
      EngineError e = out.push_back(touched[i]);
      if (!vask::ok(e)) return e;
    }
    touched.clear();
    return EngineError::Ok;
  }

  bool has_receive_stream(uint64_t id) const override { return recv(id) != nullptr; }

  ByteSlice readable(uint64_t id) const override { return vask::quic::quic_stream_readable(c_, id).bytes; }

  bool receive_complete(uint64_t id) const override { return vask::quic::quic_stream_readable(c_, id).fin; }

  bool reset_received(uint64_t id, uint64_t* code) const override {
    vask::quic::StreamReadable r = vask::quic::quic_stream_readable(c_, id);
    *code = r.reset ? r.reset_code : 0;
    return r.reset;
  }

  void consume(uint64_t id, size_t n) override { vask::quic::quic_stream_take(c_, id, n); }

  void credit(uint64_t id, uint64_t n) override {
    const QuicRecvStream* s = recv(id);
    if (s == nullptr) return;
    uint64_t owed = s->read_offset - s->credited_offset;
    vask::quic::quic_stream_credit(c_, id, n < owed ? n : owed);
  }

  void release(uint64_t id, size_t n) override {
    consume(id, n);
    credit(id, UINT64_MAX);
  }

  void credit_all_received(uint64_t id) override { vask::quic::quic_stream_credit(c_, id, UINT64_MAX); }

  bool retire(uint64_t id) override {
    vask::quic::TransportCloseRequest close;
    bool retired = vask::quic::retire_stream(c_, *c_.streams, id, &close);
    if (close.requested)
      (void)vask::quic::send_connection_close(c_, false, close.error_code,
                                               ByteSlice(std::string_view(close.reason)));
    return retired;
  }

  EngineError write(uint64_t id, ByteSlice bytes, bool fin) override {
    EngineError e = vask::quic::quic_stream_write(c_, id, bytes, fin);
    if (vask::ok(e) || e == EngineError::OutOfMemory) return e;
    return EngineError::H3Error;
  }

  EngineError reset_stream(uint64_t id, uint64_t code) override {
    // The send half may not exist yet (a request refused before any
    // response byte), and the peer must still learn of the reset.
    vask::quic::TransportCloseRequest close;
    vask::quic::Found<vask::quic::QuicStream> f = vask::quic::get_or_open_stream(c_, *c_.streams, id, &close);
    if (f.error == EngineError::OutOfMemory) return f.error;
    if (!vask::ok(f.error) || f.record == nullptr) return EngineError::H3Error;
    if (!f.record->reset) vask::quic::quic_stream_reset(c_, id, code);
    return EngineError::Ok;
  }

  EngineError stop_sending(uint64_t id, uint64_t code) override {
    EngineError e = vask::quic::quic_stream_stop_sending(c_, id, code);
    if (vask::ok(e) || e == EngineError::OutOfMemory) return e;
    return EngineError::H3Error;
  }

  void close_connection(uint64_t code, ByteSlice reason) override {
    (void)vask::quic::send_connection_close(c_, true, code, reason);
  }

  bool is_closed() const override { return c_.closed; }

  void flush() override {
    EngineError e = vask::quic::send_pending_frames(c_);
    if (!vask::ok(e) && vask::ok(flush_error_)) flush_error_ = e;
  }

  // The first flush error since the last call, cleared.
  EngineError take_flush_error() {
    EngineError e = flush_error_;
    flush_error_ = EngineError::Ok;
    return e;
  }

 private:
  const QuicRecvStream* recv(uint64_t id) const { return c_.streams->recv.find(id); }

  QuicConnection& c_;
  EngineError flush_error_ = EngineError::Ok;
};

namespace {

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

void free_connection(QuicConnection* c) {
  if (c == nullptr) return;
  vask::quic::quic_connection_deinit(c);
  vask::quic::destroy_quic_connection_storage(c);
}

// Wraps a new connection in its transport and session and stores all three.
bool attach_session(H3State& s, QuicConnection* c) {
  void* mem = std::malloc(sizeof(H3Glue));
  vask::http3::H3Session* session = nullptr;
  H3Glue* glue = mem != nullptr ? new (mem) H3Glue(*c) : nullptr;
  if (glue == nullptr || !vask::ok(vask::http3::create_h3_session(glue, &session))) {
    destroy_h3_engine(nullptr, glue, c);
    return raise_memory();
  }
  s.quic = c;
  s.glue = glue;
  s.session = session;
  return true;
}

// The result of a session command: the command's own error first, then the
// flush error it left behind.
bool finish_command(H3State& s, EngineError e, const char* h3_error_text, PyObject* h3_error_type) {
  EngineError flushed = s.glue->take_flush_error();
  if (e == EngineError::OutOfMemory) return raise_memory();
  if (!vask::ok(e)) {
    PyErr_SetString(h3_error_type, h3_error_text);
    return false;
  }
  if (!vask::ok(flushed)) return raise_quic(flushed);
  return true;
}

PyObject* none_if(bool done) {
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

// Whether a receive error closes the connection with a transport
// CONNECTION_CLOSE, and with which code.
bool closing_transport_error(EngineError e, uint64_t* code, const char** name) {
  switch (e) {
    case EngineError::FlowControlError: *code = 0x3; *name = "FlowControlError"; return true;
    case EngineError::ProtocolViolation: *code = 0xa; *name = "ProtocolViolation"; return true;
    case EngineError::StreamLimitError: *code = 0x4; *name = "StreamLimitError"; return true;
    case EngineError::StreamStateError: *code = 0x5; *name = "StreamStateError"; return true;
    case EngineError::StreamBufferExceeded: *code = 0x1; *name = "StreamBufferExceeded"; return true;
    case EngineError::FinalSizeError: *code = 0x6; *name = "FinalSizeError"; return true;
    default: return false;
  }
}

}  // namespace

// ---- creation, input, teardown ----------------------------------------------

bool start_h3_client(H3State& s, ByteSlice cid, const vask::tls::ClientHandshakeConfig& config,
                     PyObject* remembered_transport_params) {
  vask::quic::QuicClientConfig qc;
  qc.connection_id = cid;
  qc.tls = config;
  if (remembered_transport_params != nullptr) {
    if (!borrow_bytes(remembered_transport_params, &qc.remembered_transport_params)) return false;
    qc.remembered_transport_params_present = true;
  }
  QuicConnection* c = nullptr;
  EngineError e = vask::quic::start_client_connection(qc, &c);
  if (!vask::ok(e)) return raise_quic(e);
  return attach_session(s, c);
}

bool start_h3_server(H3State& s, ByteSlice client_dcid) {
  vask::tls::ServerHandshakeConfig config;
  fill_server_handshake_config(&config, *s.server_config, s.last_now);
  QuicConnection* c = nullptr;
  ByteSlice server_cid(s.server_cid.bytes, s.server_cid.length);
  EngineError e;
  if (s.server_cid.present && s.original_dcid.present)
    e = vask::quic::create_server_connection_after_retry(ByteSlice(s.original_dcid.bytes, s.original_dcid.length),
                                                         server_cid, config, &c);
  else
    e = vask::quic::create_server_connection(client_dcid, s.server_cid.present ? server_cid : ByteSlice(), config,
                                             &c);
  if (!vask::ok(e)) return raise_quic(e);
  if (s.address_validated) c->address_validated = true;
  return attach_session(s, c);
}

bool receive_on_connection(H3State& s, ByteSlice datagram, uint64_t now, const ByteSlice* peer_address) {
  QuicConnection& c = *s.quic;
  EngineError e = vask::quic::quic_receive_datagram(c, datagram, now, peer_address ? *peer_address : ByteSlice(),
                                                    peer_address != nullptr);
  if (!vask::ok(e)) {
    uint64_t code = 0;
    const char* name = nullptr;
    if (closing_transport_error(e, &code, &name)) {
      EngineError closed = vask::quic::send_connection_close(c, false, code, ByteSlice(std::string_view(name)));
      if (closed == EngineError::OutOfMemory) return raise_memory();
    }
    return raise_quic(e);
  }
  if (h3_session_backpressured(s.session)) {
    PyErr_SetString(g.local_protocol_error, "drain pending HTTP/3 events before receiving more data");
    return false;
  }
  e = vask::http3::h3_receive_pass(*s.session);
  (void)s.glue->take_flush_error();  // the receive path does not report the send side
  if (e == EngineError::OutOfMemory) return raise_memory();
  if (!vask::ok(e)) return raise_remote(kH3ProtocolErrorText);
  return true;
}

bool h3_session_backpressured(const vask::http3::H3Session* session) {
  return session != nullptr && vask::http3::h3_events_backpressured(*session);
}

void destroy_h3_engine(vask::http3::H3Session* session, H3Glue* glue, QuicConnection* quic) {
  vask::http3::destroy_h3_session(session);
  if (glue != nullptr) {
    glue->~H3Glue();
    std::free(glue);
  }
  free_connection(quic);
}

PyObject* h3_next_event_object(H3State& s) {
  vask::EngineEvent ev;
  vask::http3::h3_next_event(*s.session, &ev);
  return build_event(ev, kProtocolH3, false);
}

// ---- commands ---------------------------------------------------------------

bool h3_flush(H3State& s) {
  EngineError e = vask::quic::send_pending_frames(*s.quic);
  if (!vask::ok(e)) return raise_quic(e);
  return true;
}

void h3_clear_outbound(H3State& s) {
  if (s.quic != nullptr) vask::quic::clear_outbound_datagrams(*s.quic);
}

bool h3_consume_data(H3State& s, uint64_t stream_id, uint64_t length) {
  EngineError e = vask::http3::consume_data_h3(*s.session, stream_id, length);
  EngineError flushed = s.glue->take_flush_error();
  if (e == EngineError::OutOfMemory) return raise_memory();
  if (!vask::ok(e)) return raise_value("unknown stream or length exceeds its unconsumed DATA");
  if (!vask::ok(flushed)) return raise_quic(flushed);
  return true;
}

bool h3_initiate(H3State& s) {
  return finish_command(s, vask::http3::initiate_connection_h3(*s.session), kH3ProtocolErrorText,
                        g.remote_protocol_error);
}

bool h3_goaway(H3State& s, uint64_t id) {
  return finish_command(s, vask::http3::shutdown_h3(*s.session, id), kH3ProtocolErrorText, g.remote_protocol_error);
}

bool h3_connection_close(H3State& s, bool app, uint64_t error_code, ByteSlice reason) {
  EngineError e = vask::quic::quic_close(*s.quic, app, error_code, reason);
  if (!vask::ok(e)) return raise_quic(e);
  return true;
}

bool h3_send_new_token(H3State& s, ByteSlice token) {
  constexpr char kRefused[] =
      "cannot send a NEW_TOKEN before the HTTP/3 server handshake is confirmed, or the token is empty";
  s.quic->last_time = s.last_now;
  EngineError e = vask::quic::quic_send_new_token(*s.quic, token);
  if (e == EngineError::OutOfMemory) return raise_memory();
  if (!vask::ok(e)) return raise_local(kRefused);
  return h3_flush(s);
}

bool h3_request_key_update(H3State& s) {
  EngineError e = vask::quic::quic_request_key_update(*s.quic);
  if (e == EngineError::LocalProtocol) {
    const char* why = vask::quic::local_key_update_refusal(*s.quic);
    return raise_local(why != nullptr ? why : vask::quic::kKeyUpdateNotReadyText);
  }
  if (e == EngineError::OutOfMemory) return raise_memory();
  if (!vask::ok(e)) return raise_quic(e);
  return true;
}

bool h3_issue_connection_id(H3State& s, uint64_t sequence, ByteSlice cid, ByteSlice token,
                            uint64_t retire_prior_to) {
  EngineError e = vask::quic::quic_issue_connection_id(*s.quic, sequence, cid, token.ptr, retire_prior_to);
  if (e == EngineError::OutOfMemory) return raise_memory();
  if (!vask::ok(e))
    return raise_value("invalid local connection id sequence, retire_prior_to, value, or active connection id limit");
  return h3_flush(s);
}

bool h3_challenge_path(H3State& s, ByteSlice address, ByteSlice data) {
  EngineError e = vask::quic::quic_challenge_path(*s.quic, address, data.ptr);
  if (!vask::ok(e)) return raise_quic(e);
  return h3_flush(s);
}

PyObject* h3_issue_session_ticket(H3State& s, const H3TicketArgs& t) {
  if (!h3_require_connection(s)) return nullptr;
  vask::quic::SessionTicketFields f;
  f.ticket = t.ticket;
  f.lifetime = t.lifetime;
  f.age_add = t.age_add;
  f.nonce = t.nonce;
  f.extensions = t.extensions;
  f.max_early_data_size = t.max_early_data_size;
  f.max_early_data_size_present = t.max_early_data_size_present;
  s.quic->last_time = s.last_now;
  vask::quic::IssuedTicket issued = vask::quic::issue_session_ticket(*s.quic, f);
  if (issued.error == EngineError::OutOfMemory) return PyErr_NoMemory();
  if (!vask::ok(issued.error)) {
    raise_local(
        "cannot send a TLS session ticket before the HTTP/3 server handshake is confirmed, or the ticket fields are "
        "invalid");
    return nullptr;
  }
  if (!issued.psk_present) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(issued.psk), sizeof(issued.psk));
}

PyObject* h3_next_timeout(H3State& s) {
  if (s.quic == nullptr) Py_RETURN_NONE;
  vask::quic::Timeout t = vask::quic::quic_next_timeout(*s.quic);
  if (!t.present) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(t.time);
}

PyObject* h3_handle_timeout(H3State& s, uint64_t now) {
  s.last_now = now;
  if (s.quic == nullptr) Py_RETURN_NONE;
  EngineError e = vask::quic::quic_handle_timeout(*s.quic, now);
  if (!vask::ok(e)) return raise_quic_error(e);
  Py_RETURN_NONE;
}

PyObject* h3_send_request(PyObject* self, H3State& s, ByteSlice method, ByteSlice target, HeaderArgs& headers) {
  if (!h3_require_connection(s)) return nullptr;
  uint64_t id = 0;
  EngineError e = vask::http3::send_request_h3(*s.session, method, target, headers.list(), &id);
  EngineError flushed = s.glue->take_flush_error();
  if (e == EngineError::OutOfMemory) return PyErr_NoMemory();
  if (e == EngineError::LocalProtocol) {
    raise_local(kConflictingHostText);
    return nullptr;
  }
  if (!vask::ok(e)) {
    raise_local("invalid HTTP/3 send");
    return nullptr;
  }
  if (!vask::ok(flushed)) return raise_quic_error(flushed);
  return new_stream_handle(self, id);
}

// ---- Stream methods -----------------------------------------------------------

namespace {

PyObject* stream_result(H3State& s, EngineError e) {
  return none_if(finish_command(s, e, kH3ProtocolErrorText, g.remote_protocol_error));
}

}  // namespace

PyObject* h3_stream_send_response(H3State& s, uint64_t id, long status, vask::FieldList fields, bool end_stream) {
  if (!h3_require_connection(s)) return nullptr;
  return stream_result(s, vask::http3::send_response_h3(*s.session, id, static_cast<uint16_t>(status), fields,
                                                        end_stream));
}

PyObject* h3_stream_send_informational(H3State& s, uint64_t id, long status, vask::FieldList fields) {
  if (!h3_require_connection(s)) return nullptr;
  return stream_result(s,
                       vask::http3::send_informational_h3(*s.session, id, static_cast<uint16_t>(status), fields));
}

PyObject* h3_stream_send_data(H3State& s, uint64_t id, ByteSlice data) {
  if (!h3_require_connection(s)) return nullptr;
  return stream_result(s, vask::http3::send_data_h3(*s.session, id, data));
}

PyObject* h3_stream_end_message(H3State& s, uint64_t id, vask::FieldList trailers) {
  if (!h3_require_connection(s)) return nullptr;
  return stream_result(s, vask::http3::end_message_h3(*s.session, id, trailers));
}

PyObject* h3_stream_reset(H3State& s, uint64_t id, uint64_t code) {
  if (!h3_require_connection(s)) return nullptr;
  if (id % 4 != 0) {
    raise_remote(kH3ProtocolErrorText);
    return nullptr;
  }
  return stream_result(s, vask::http3::reset_stream_h3(*s.session, id, code));
}

PyObject* h3_stream_send_window(H3State& s, uint64_t id) {
  if (s.quic == nullptr) Py_RETURN_NONE;
  QuicConnection& c = *s.quic;
  if (c.streams->send.find(id) == nullptr) Py_RETURN_NONE;
  if (const vask::quic::SendCredit* credit = c.send_credits.find(id))
    return PyLong_FromUnsignedLongLong(credit->limit > credit->bytes_sent ? credit->limit - credit->bytes_sent : 0);
  return PyLong_FromUnsignedLongLong(vask::quic::peer_stream_data_limit(c, id));
}

PyObject* h3_stream_pending_bytes(H3State& s, uint64_t id) {
  if (s.quic == nullptr) Py_RETURN_NONE;
  const vask::quic::QuicStream* st = s.quic->streams->send.find(id);
  if (st == nullptr) Py_RETURN_NONE;
  uint64_t end = st->end_offset();
  return PyLong_FromUnsignedLongLong(end > st->send_offset ? end - st->send_offset : 0);
}

}  // namespace vask::binding
