/*
 * Binds one QUIC connection to one HTTP/3 session through a transport adapter, and owns all three
 * as a unit. A received datagram goes through QUIC first, which marks its list of touched streams
 * as fresh; the session's receive pass then reads those streams through the adapter, and a send
 * flush follows. HTTP/3 commands run in the session, whose flush errors wait in the adapter until
 * finish() collects them into the command's result. The QUIC commands that flush do so directly
 * and return the error themselves, so the adapter's stored error is not involved.
 */
#include "http3/h3_over_quic.h"

#include <cstdlib>
#include <new>

#include "http3/h3_send.h"
#include "http3/h3_session.h"
#include "http3/h3_stream_processor.h"
#include "http3/h3_transport.h"
#include "quic/connection_ids.h"
#include "quic/datagram_receive.h"
#include "quic/flow_control.h"
#include "quic/packet_protection.h"
#include "quic/paths.h"
#include "quic/send_flush.h"
#include "quic/stream_id.h"
#include "quic/streams.h"

namespace vask::http3 {

using quic::QuicConnection;

// The session's transport over one QUIC connection. A flush error the
// session cannot return is kept until the command that caused it takes it.
class H3QuicTransport final : public H3Transport {
 public:
  explicit H3QuicTransport(QuicConnection& c) : c_(c) {}

  bool is_client() const override { return c_.is_client; }

  // Either 1-RTT or 0-RTT write keys will do, so a client can send requests before the handshake
  // completes.
  bool can_send_application() const override {
    const quic::PacketSpace& app = c_.spaces[quic::kApplicationSpace];
    return app.write_keys.ready || app.zero_rtt_write_keys.ready;
  }

  // QUIC starts a new list with every datagram; a list is handed out once.
  EngineError take_received_streams(Vec<uint64_t>& out) override {
    if (!received_fresh_) return EngineError::Ok;
    const Vec<uint64_t>& touched = quic::quic_streams_touched(c_);
    for (size_t i = 0; i < touched.size(); ++i) {
      EngineError e = out.push_back(touched[i]);
      if (!ok(e)) return e;
    }
    // Cleared only after the whole list was copied, so a failed push_back leaves it to be taken
    // again.
    received_fresh_ = false;
    return EngineError::Ok;
  }

  bool has_receive_stream(uint64_t id) const override { return quic::quic_stream_readable(c_, id).exists; }

  bool peer_opened(uint64_t id) const override {
    const quic::LocalStreamLimit& l =
        quic::is_unidirectional(id) ? c_.local_stream_limit_uni : c_.local_stream_limit_bidi;
    // Stream sequences count from 0 within each of the four stream kinds. On a server with
    // l.peer_opened at 3, stream 8 is client-initiated bidirectional with sequence 2, so it counts
    // as opened; stream 12 has sequence 3 and does not.
    return !quic::is_locally_initiated(id, c_.is_client) && quic::stream_sequence(id) < l.peer_opened;
  }
  ByteSlice readable(uint64_t id) const override { return quic::quic_stream_readable(c_, id).bytes; }
  bool receive_complete(uint64_t id) const override { return quic::quic_stream_readable(c_, id).fin; }

  bool reset_received(uint64_t id, uint64_t* code) const override {
    quic::StreamReadable r = quic::quic_stream_readable(c_, id);
    *code = r.reset ? r.reset_code : 0;
    return r.reset;
  }

  void consume(uint64_t id, size_t n) override { quic::quic_stream_take(c_, id, n); }
  void credit(uint64_t id, uint64_t n) override { quic::quic_stream_credit(c_, id, n); }

  // Taking bytes and granting credit are separate steps everywhere else. Here both happen at once,
  // and the credit call gets UINT64_MAX, not n, so it is not tied to the number of bytes taken.
  void release(uint64_t id, size_t n) override {
    consume(id, n);
    credit(id, UINT64_MAX);
  }

  void credit_all_received(uint64_t id) override { quic::quic_stream_credit_all(c_, id); }
  bool retire(uint64_t id) override { return quic::quic_stream_retire(c_, id); }
  bool receive_retired(uint64_t id) const override { return quic::stream_retired(c_, id); }

  EngineError write(uint64_t id, ByteSlice bytes, bool fin) override {
    return as_h3_error(quic::quic_stream_write(c_, id, bytes, fin));
  }

  // The send half may not exist yet (a request refused before any response
  // byte), and the peer must still learn of the reset; a second reset keeps
  // the first code.
  EngineError reset_stream(uint64_t id, uint64_t code) override {
    return as_h3_error(quic::quic_stream_reset(c_, id, code));
  }

  EngineError stop_sending(uint64_t id, uint64_t code) override {
    return as_h3_error(quic::quic_stream_stop_sending(c_, id, code));
  }

  void close_connection(uint64_t code, ByteSlice reason) override {
    (void)quic::send_connection_close(c_, true, code, reason);
  }

  bool is_closed() const override { return c_.closed; }

  void flush() override {
    EngineError e = quic::send_pending_frames(c_);
    // One command may flush more than once; the earliest error is kept and later ones are dropped
    // until take_flush_error clears it.
    if (!ok(e) && ok(flush_error_)) flush_error_ = e;
  }

  // The first flush error since the last call, cleared.
  EngineError take_flush_error() {
    EngineError e = flush_error_;
    flush_error_ = EngineError::Ok;
    return e;
  }

  // A datagram was applied: its list of streams is there to be taken.
  void note_datagram_received() { received_fresh_ = true; }

 private:
  // The session sees a refused stream operation as its own H3Error.
  static EngineError as_h3_error(EngineError e) {
    // OutOfMemory passes through unchanged so callers can still tell it from a refusal; every
    // other failure, such as LocalProtocol, becomes H3Error.
    return ok(e) || e == EngineError::OutOfMemory ? e : EngineError::H3Error;
  }

  // Borrowed: the connection must outlive this transport, which is why destroy() frees the
  // transport first.
  QuicConnection& c_;
  EngineError flush_error_ = EngineError::Ok;
  bool received_fresh_ = false;
};

namespace {

void free_connection(QuicConnection* c) {
  if (c == nullptr) return;
  // Deinit needs the storage still in place, so the storage goes last.
  quic::quic_connection_deinit(c);
  quic::destroy_quic_connection_storage(c);
}

// malloc with placement new reports exhaustion as null instead of throwing. The object must
// therefore be released by free_transport, which runs the destructor by hand, and not by delete.
H3QuicTransport* make_transport(QuicConnection& c) {
  void* mem = std::malloc(sizeof(H3QuicTransport));
  return mem != nullptr ? new (mem) H3QuicTransport(c) : nullptr;
}

void free_transport(H3QuicTransport* t) {
  if (t == nullptr) return;
  t->~H3QuicTransport();
  std::free(t);
}

}  // namespace

FirstDatagram classify_first_datagram(ByteSlice datagram, ByteSlice* dcid) {
  // The top bit of the first byte marks a long header. A first byte of 0x40 is a short header,
  // which cannot open a connection, so the parser is not called for it.
  if (datagram.len == 0 || datagram[0] < 0x80) return FirstDatagram::NotInitial;
  quic::LongHeader header = quic::parse_long_header(datagram);
  if (!ok(header.error)) return FirstDatagram::Malformed;
  // Long-header type 0 is Initial. The caller's dcid is written only past this test, so it must
  // not be read for the other two outcomes.
  if (header.type != 0) return FirstDatagram::NotInitial;
  *dcid = header.dcid;
  return FirstDatagram::Initial;
}

// Takes ownership of c whatever the outcome: on failure the connection is freed here, so callers
// must not touch it again. *out is written only on success.
EngineError H3OverQuic::attach(QuicConnection* c, H3OverQuic** out) {
  void* mem = std::malloc(sizeof(H3OverQuic));
  H3OverQuic* h = mem != nullptr ? new (mem) H3OverQuic() : nullptr;
  H3QuicTransport* transport = h != nullptr ? make_transport(*c) : nullptr;
  H3Session* session = nullptr;
  // If an earlier allocation failed, transport is null and the session is not attempted. The
  // cleanup copes with each partial state because the free helpers and std::free accept null. A
  // failure of create_h3_session is reported as OutOfMemory whatever its own error was.
  if (transport == nullptr || !ok(create_h3_session(transport, &session))) {
    free_transport(transport);
    std::free(mem);
    free_connection(c);
    return EngineError::OutOfMemory;
  }
  h->quic_ = c;
  h->transport_ = transport;
  h->session_ = session;
  *out = h;
  return EngineError::Ok;
}

EngineError H3OverQuic::start_client(const quic::QuicClientConfig& config, H3OverQuic** out) {
  QuicConnection* c = nullptr;
  EngineError e = quic::start_client_connection(config, &c);
  if (!ok(e)) return e;
  return attach(c, out);
}

EngineError H3OverQuic::accept_initial(ByteSlice client_dcid, const H3ServerStart& start, H3OverQuic** out) {
  QuicConnection* c = nullptr;
  EngineError e;
  // Both IDs must be present to take the after-Retry path, which uses the original Destination
  // Connection ID and ignores client_dcid. With either one missing, the connection is keyed on
  // client_dcid, and server_cid is passed along even when empty.
  if (!start.server_cid.empty() && !start.original_dcid.empty())
    e = quic::create_server_connection_after_retry(start.original_dcid, start.server_cid, *start.handshake, &c);
  else
    e = quic::create_server_connection(client_dcid, start.server_cid, *start.handshake, &c);
  if (!ok(e)) return e;
  // Only ever raises the flag; a false value in start leaves what the creation call set.
  if (start.address_validated) c->address_validated = true;
  return attach(c, out);
}

H3Accept H3OverQuic::accept_first_datagram(ByteSlice datagram, const tls::ServerConfig& config,
                                           const H3ServerStart& start, uint64_t now_us, H3OverQuic** out) {
  H3Accept r;
  ByteSlice dcid;
  r.kind = classify_first_datagram(datagram, &dcid);
  // error is still Ok here and *out is untouched, so a caller must check kind before it trusts
  // either.
  if (r.kind != FirstDatagram::Initial) return r;
  tls::ServerHandshakeConfig handshake;
  tls::fill_server_handshake_config(&handshake, config, now_us);
  // Works on a copy, so the handshake pointer can be aimed at the local configuration without
  // changing the caller's start. The local structure lasts only for this call, while the bytes it
  // refers to belong to config.
  H3ServerStart with_handshake = start;
  with_handshake.handshake = &handshake;
  r.error = accept_initial(dcid, with_handshake, out);
  return r;
}

void H3OverQuic::destroy(H3OverQuic* h) {
  if (h == nullptr) return;
  // Goes in reverse order of construction: the session works through the transport, and the
  // transport holds a reference to the connection.
  destroy_h3_session(h->session_);
  free_transport(h->transport_);
  free_connection(h->quic_);
  h->~H3OverQuic();
  std::free(h);
}

// ---- input and events ----------------------------------------------------------

bool H3OverQuic::backpressured() const { return h3_events_backpressured(*session_); }

EngineError H3OverQuic::receive_datagram(ByteSlice datagram, uint64_t now, const ByteSlice* address) {
  QuicConnection& c = *quic_;
  // Unread events are bounded: input waits until the caller drains them.
  // Refused before QUIC applies it: an applied datagram is acknowledged, so
  // the peer never sends it again, and its stream data (a lone FIN, say)
  // would wait for a pass that no later datagram need bring.
  if (backpressured()) return EngineError::LocalProtocol;
  EngineError e = quic::quic_receive_datagram(c, datagram, now, address ? *address : ByteSlice(), address != nullptr);
  if (!ok(e)) {
    // The receive error is what the caller gets; the result of closing replaces it only when that
    // ran out of memory.
    EngineError closed = quic::quic_close_after_receive_error(c, e);
    return closed == EngineError::OutOfMemory ? closed : e;
  }
  // Must come before the pass: without it take_received_streams returns an empty list and the new
  // stream data goes unnoticed.
  transport_->note_datagram_received();
  // What the datagram unblocked (new credit, a wider congestion window) and
  // what the pass queued (QPACK acknowledgements, resets, window updates)
  // leaves now: no later command may be coming.
  if (backpressured()) {
    // A flush error takes precedence over the LocalProtocol that reports the backlog.
    e = quic::send_pending_frames(c);
    return ok(e) ? EngineError::LocalProtocol : e;
  }
  e = h3_receive_pass(*session_);
  if (!ok(e)) return e;
  return quic::send_pending_frames(c);
}

void H3OverQuic::next_event(EngineEvent* out) { h3_next_event(*session_, out); }

// ---- output ----------------------------------------------------------------------

bool H3OverQuic::address_for_key(uint64_t key, ByteSlice* out) const {
  const quic::PathState* paths = quic_->paths;
  if (paths == nullptr) return false;
  // Established paths are searched before the single provisional one, so a key held by both yields
  // the established record. The slice points into that record.
  if (const quic::PathRecord* r = paths->find(key)) {
    *out = r->address_slice();
    return true;
  }
  if (paths->provisional.present && paths->provisional.key == key) {
    *out = paths->provisional.record.address_slice();
    return true;
  }
  return false;
}

bool H3OverQuic::next_datagram(quic::DatagramCursor& cursor, H3OutboundDatagram* out) const {
  quic::OutboundDatagram d;
  if (!quic::quic_next_datagram(*quic_, cursor, &d)) return false;
  *out = H3OutboundDatagram{d.data, ByteSlice(), false};
  // A destination key that matches no path leaves has_address false and the address empty, the
  // same result as a datagram without a destination.
  if (d.destination.present) out->has_address = address_for_key(d.destination.value, &out->address);
  return true;
}

void H3OverQuic::clear_datagrams() { quic::quic_clear_datagrams(*quic_); }

// ---- HTTP/3 commands ----------------------------------------------------------------

H3CommandResult H3OverQuic::finish(EngineError refused) {
  H3CommandResult r;
  // The session operation was this call's argument, so it has already run and its flush error, if
  // any, is stored. It is taken even for a refused command; otherwise it would show up in the
  // result of the next one.
  r.flush = transport_->take_flush_error();
  r.refused = refused;
  return r;
}

H3CommandResult H3OverQuic::send_request(ByteSlice method, ByteSlice target, FieldList headers,
                                         uint64_t* stream_id) {
  return finish(send_request_h3(*session_, method, target, headers, stream_id));
}

H3CommandResult H3OverQuic::send_response(uint64_t stream_id, uint16_t status, FieldList headers, bool end_stream) {
  return finish(send_response_h3(*session_, stream_id, status, headers, end_stream));
}

H3CommandResult H3OverQuic::send_informational(uint64_t stream_id, uint16_t status, FieldList headers) {
  return finish(send_informational_h3(*session_, stream_id, status, headers));
}

H3CommandResult H3OverQuic::send_data(uint64_t stream_id, ByteSlice payload) {
  return finish(send_data_h3(*session_, stream_id, payload));
}

H3CommandResult H3OverQuic::end_message(uint64_t stream_id, FieldList trailers) {
  return finish(end_message_h3(*session_, stream_id, trailers));
}

H3CommandResult H3OverQuic::reset_stream(uint64_t stream_id, uint64_t code) {
  return finish(reset_stream_h3(*session_, stream_id, code));
}

const char* H3OverQuic::key_update_refusal() const {
  const char* why = quic::local_key_update_refusal(*quic_);
  // The check looks at the connection as it is now, which may no longer show a reason; the
  // fallback text still gives the caller a sentence.
  return why != nullptr ? why : quic::kKeyUpdateNotReadyText;
}

bool H3OverQuic::goaway_received(uint64_t* id) const {
  if (!session_->goaway_received) return false;
  *id = session_->goaway_received_id;
  return true;
}

bool H3OverQuic::peer_settings(H3PeerSettings* out) const {
  if (!session_->peer_settings_received) return false;
  out->max_field_section_size = session_->peer_max_field_section_size;
  out->qpack_max_table_capacity = session_->peer_max_table_capacity;
  out->qpack_blocked_streams = session_->peer_blocked_streams;
  return true;
}

H3CommandResult H3OverQuic::cancel_stream(uint64_t stream_id) {
  // reset_stream already ends in finish(), so its result is returned as it is. A second finish()
  // would find the flush error taken and lose it.
  return reset_stream(stream_id, h3_error::kRequestCancelled);
}

H3CommandResult H3OverQuic::consume_data(uint64_t stream_id, uint64_t length) {
  return finish(consume_data_h3(*session_, stream_id, length));
}

H3CommandResult H3OverQuic::initiate() { return finish(initiate_connection_h3(*session_)); }

H3CommandResult H3OverQuic::shutdown(uint64_t id) { return finish(shutdown_h3(*session_, id)); }

bool H3OverQuic::stream_send_window(uint64_t stream_id, uint64_t* out) const {
  const QuicConnection& c = *quic_;
  if (c.streams->send.find(stream_id) == nullptr) return false;
  // With a credit record the window is the limit less what was sent: limit 1000 and 400 sent gives
  // 600. A limit below the bytes sent gives 0 instead of wrapping. Without a record nothing has
  // been counted against the stream, so the peer's whole stream limit is reported.
  if (const quic::SendCredit* credit = c.send_credits.find(stream_id))
    *out = credit->limit > credit->bytes_sent ? credit->limit - credit->bytes_sent : 0;
  else
    *out = quic::peer_stream_data_limit(c, stream_id);
  return true;
}

bool H3OverQuic::stream_pending_bytes(uint64_t stream_id, uint64_t* out) const {
  const quic::QuicStream* st = quic_->streams->send.find(stream_id);
  if (st == nullptr) return false;
  // Both offsets are positions in the stream, so their difference is the unsent tail: an end of
  // 5000 with send_offset at 3200 leaves 1800. The comparison keeps the unsigned subtraction from
  // wrapping.
  uint64_t end = st->end_offset();
  *out = end > st->send_offset ? end - st->send_offset : 0;
  return true;
}

// ---- QUIC commands -------------------------------------------------------------------

namespace {

EngineError run_flush(QuicConnection& c) { return quic::send_pending_frames(c); }

}  // namespace

EngineError H3OverQuic::close(bool app, uint64_t error_code, ByteSlice reason) {
  return quic::quic_close(*quic_, app, error_code, reason);
}

H3CommandResult H3OverQuic::send_new_token(ByteSlice token) {
  EngineError e = quic::quic_send_new_token(*quic_, token);
  // The braces fill refused, then flush. A refused command does not flush, so its flush field
  // stays Ok. Unlike the two commands below, which return QUIC's error unchanged, this one folds
  // all but OutOfMemory into LocalProtocol.
  if (!ok(e)) return {e == EngineError::OutOfMemory ? e : EngineError::LocalProtocol, EngineError::Ok};
  return {EngineError::Ok, run_flush(*quic_)};
}

EngineError H3OverQuic::request_key_update() { return quic::quic_request_key_update(*quic_); }

H3CommandResult H3OverQuic::issue_connection_id(uint64_t sequence, ByteSlice cid, const uint8_t token[16],
                                                uint64_t retire_prior_to) {
  EngineError e = quic::quic_issue_connection_id(*quic_, sequence, cid, token, retire_prior_to);
  if (!ok(e)) return {e, EngineError::Ok};
  return {EngineError::Ok, run_flush(*quic_)};
}

H3CommandResult H3OverQuic::challenge_path(ByteSlice address, const uint8_t data[8]) {
  EngineError e = quic::quic_challenge_path(*quic_, address, data);
  if (!ok(e)) return {e, EngineError::Ok};
  // Reached only once the challenge was accepted; an error here means the flush failed, not that
  // the challenge was refused.
  return {EngineError::Ok, run_flush(*quic_)};
}

quic::IssuedTicket H3OverQuic::issue_session_ticket(const quic::SessionTicketFields& fields) {
  return quic::issue_session_ticket(*quic_, fields);
}

EngineError H3OverQuic::use_peer_connection_id(uint64_t sequence) {
  return quic::switch_peer_connection_id(*quic_, sequence);
}

// ---- timers ------------------------------------------------------------------------------

quic::Timeout H3OverQuic::next_timeout() const { return quic::quic_next_timeout(*quic_); }

EngineError H3OverQuic::handle_timeout(uint64_t now) { return quic::quic_handle_timeout(*quic_, now); }

// ---- queries ------------------------------------------------------------------------------

bool H3OverQuic::next_local_connection_id(LocalCidCursor& cursor, uint64_t* sequence, ByteSlice* cid) const {
  const QuicConnection& c = *quic_;
  if (!cursor.initial_done) {
    // Set before the retired test, so the initial ID is considered once per walk even when it is
    // skipped.
    cursor.initial_done = true;
    if (!c.initial_cid_retired) {
      *sequence = 0;
      *cid = c.local_initial_cid.slice();
      return true;
    }
  }
  while (cursor.slot < c.local_cids.slot_count()) {
    // The cursor moves on before the slot is tested, so the next call resumes after the slot just
    // returned. With slots 0 and 2 active and slot 1 retired, successive calls yield 0, then 2,
    // then false.
    const auto& slot = c.local_cids.slot(cursor.slot++);
    if (slot.used && !slot.value.retired) {
      *sequence = slot.key;
      *cid = slot.value.cid.slice();
      return true;
    }
  }
  return false;
}

bool H3OverQuic::peer_address(ByteSlice* out) const {
  // The presence test comes first because the key has no meaning without an active path. The
  // result is also false when the key matches no known path.
  return quic_->active_path.present && address_for_key(quic_->active_path.value, out);
}

}  // namespace vask::http3
