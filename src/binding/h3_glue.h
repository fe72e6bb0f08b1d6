// The H3Connection commands as calls of the engine's HTTP/3-over-QUIC
// connection (http3/h3_over_quic.h): each converts its arguments, makes one
// call and turns the result into a Python value or an exception with the
// command's text. Every bool function returns false with a Python exception
// set; PyObject* functions return null with one set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "binding/args.h"
#include "binding/connection.h"
#include "common/field.h"
#include "common/slice.h"
#include "tls/handshake_config.h"

namespace vask::binding {

// ---- creation, input, teardown ----------------------------------------------

// Builds a client's QUIC connection with `cid` and `config` (its first
// Initial queued), applies remembered_transport_params (null: absent; must
// be bytes) and creates the session. On failure nothing is left in `s`.
bool start_h3_client(H3State& s, vask::ByteSlice cid, const vask::tls::ClientHandshakeConfig& config,
                     PyObject* remembered_transport_params);

// A server's first datagram: checks that it is a long-header Initial, then
// builds the connection from the server configuration and endpoint context
// in `s`, at the datagram's time `now`. A refusal leaves `s` unchanged.
bool accept_first_datagram(H3State& s, vask::ByteSlice datagram, uint64_t now);

// Hands one datagram to QUIC and then runs the HTTP/3 pass over the streams
// that received data. `peer_address` null: no address given.
bool receive_on_connection(H3State& s, vask::ByteSlice datagram, uint64_t now, const vask::ByteSlice* peer_address);

// The next event of the session as a Python object (NEED_DATA once drained,
// CONNECTION_CLOSED once the connection is over).
PyObject* h3_next_event_object(H3State& s);

// ---- commands (the connection and session exist) -------------------------------

// Empties the outbound datagram queue after it was copied out.
void h3_clear_outbound(H3State& s);

// consume_data: ValueError "unknown stream or length exceeds its unconsumed
// DATA"; then the flush.
bool h3_consume_data(H3State& s, uint64_t stream_id, uint64_t length);

// initiate_connection: opens the control stream with SETTINGS (once).
bool h3_initiate(H3State& s);

// shutdown: a GOAWAY carrying `id`; RemoteProtocolError "HTTP/3 protocol
// error" for an id the GOAWAY rules refuse.
bool h3_goaway(H3State& s, uint64_t id);

// close: the CONNECTION_CLOSE (application form once 1-RTT keys exist when
// `app`, else the transport form), queued by itself.
bool h3_connection_close(H3State& s, bool app, uint64_t error_code, vask::ByteSlice reason);

// send_new_token, with its LocalProtocolError text for a refusal.
bool h3_send_new_token(H3State& s, vask::ByteSlice token);

// request_key_update.
bool h3_request_key_update(H3State& s);

// use_peer_connection_id: ValueError for an unknown or retired sequence.
bool h3_use_peer_connection_id(H3State& s, uint64_t sequence);

// issue_connection_id (both variants) after its argument checks.
bool h3_issue_connection_id(H3State& s, uint64_t sequence, vask::ByteSlice cid, vask::ByteSlice token,
                            uint64_t retire_prior_to);

// challenge_path after its argument checks.
bool h3_challenge_path(H3State& s, vask::ByteSlice address, vask::ByteSlice data);

// The arguments of send_session_ticket after their range checks; the slices
// borrow the caller's objects.
struct H3TicketArgs {
  vask::ByteSlice ticket;
  uint32_t lifetime = 0;
  uint32_t age_add = 0;
  vask::ByteSlice nonce;
  vask::ByteSlice extensions;
  uint32_t max_early_data_size = 0;
  bool max_early_data_size_present = false;
};

// send_session_ticket: sends a NewSessionTicket and records it in the
// process ticket store; the ticket's PSK as bytes, or None.
PyObject* h3_issue_session_ticket(H3State& s, const H3TicketArgs& t);

// next_timeout: the next deadline as an int, or None (also without a
// connection).
PyObject* h3_next_timeout(H3State& s);

// handle_timeout: fires the due timers and flushes; None.
PyObject* h3_handle_timeout(H3State& s, uint64_t now);

// send_request on HTTP/3: the next request stream's HEADERS; its Stream.
PyObject* h3_send_request(PyObject* self, H3State& s, vask::ByteSlice method, vask::ByteSlice target,
                          HeaderArgs& headers);

// ---- Stream methods on HTTP/3 (each checks for the session itself) ---------------

PyObject* h3_stream_send_response(H3State& s, uint64_t id, long status, vask::FieldList fields, bool end_stream);
PyObject* h3_stream_send_informational(H3State& s, uint64_t id, long status, vask::FieldList fields);
PyObject* h3_stream_send_data(H3State& s, uint64_t id, vask::ByteSlice data);
PyObject* h3_stream_end_message(H3State& s, uint64_t id, vask::FieldList trailers);
// reset: `code` null for the protocol's cancel code.
PyObject* h3_stream_reset(H3State& s, uint64_t id, const uint64_t* code);
// The getters: None without the QUIC connection or its send record.
PyObject* h3_stream_send_window(H3State& s, uint64_t id);
PyObject* h3_stream_pending_bytes(H3State& s, uint64_t id);

}  // namespace vask::binding
