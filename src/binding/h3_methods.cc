/*
 * Adapts an HTTP/3 connection to Python: the methods fetch the H3State, convert their arguments,
 * then either call an h3_ helper or read conn directly. conn can still be null, for instance on a
 * server before its first datagram. Queries such as session_tickets, peer_settings and is_closed
 * then answer with an empty list, None or False, while commands such as close and shutdown insist
 * on it through h3_require_connection. Output queued by commands leaves through datagram_list,
 * which both data_to_send variants share. A failing step returns nullptr with the Python exception
 * already set, and the callers pass that on unchanged.
 */
#include "binding/h3_methods.h"

#include "binding/args.h"
#include "binding/bytes_cache.h"
#include "binding/connection.h"
#include "binding/globals.h"
#include "binding/h3_connection.h"
#include "binding/h3_glue.h"
#include "binding/h3_endpoint_io.h"
#include "binding/result_classes.h"
#include "binding/stream.h"
#include "http3/h3_over_quic.h"
#include "quic/varint.h"

namespace vask::binding {

using vask::ByteSlice;
using vask::EngineError;
using vask::http3::H3OverQuic;

namespace {

// Returns nullptr in every case, so a method can raise and leave in one statement: return
// local_error(...). Used where the call does not fit the connection's state, while value_error
// below is for arguments that are out of range.
PyObject* local_error(const char* text) {
  PyErr_SetString(g.local_protocol_error, text);
  return nullptr;
}

PyObject* value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  return nullptr;
}

// Converts a Python int to 64 unsigned bits. On false an exception is pending and *out is
// untouched: OverflowError for a negative or too large int, TypeError for something that is no
// int.
bool read_u64(PyObject* obj, uint64_t* out) {
  unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // The error marker equals 2^64-1, which is also a legitimate result, so the marker alone proves
  // nothing. Passing 18446744073709551615 gives the same v as a failure, but with no exception
  // pending, and is accepted.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

// ---- output ------------------------------------------------------------------

PyObject* datagram_list(H3State& s, bool with_addresses) {
  // Shared body of both drains. It walks the queue with a cursor, builds one Python object per
  // datagram, and empties the queue only at the end. With addresses each item is an outbound
  // datagram object, otherwise plain bytes.
  PyObject* list = PyList_New(0);
  // Two cases leave here: a failed allocation returns nullptr with its exception, and a state
  // without a connection returns the new, empty list. Neither touches the queue.
  if (list == nullptr || s.conn == nullptr) return list;
  vask::quic::DatagramCursor cursor;
  vask::http3::H3OutboundDatagram d;
  while (s.conn->next_datagram(cursor, &d)) {
    PyObject* item = bytes_from_slice(d.data);
    if (item != nullptr && with_addresses) {
      // A datagram without its own address carries None. Py_NewRef gives that branch an owned
      // reference too, so the Py_XDECREF below is right for both outcomes.
      PyObject* address = d.has_address ? bytes_from_slice(d.address) : Py_NewRef(Py_None);
      PyObject* datagram = address != nullptr ? make_outbound_datagram(item, address) : nullptr;
      Py_XDECREF(address);
      // This drops the reference to the payload bytes before item is pointed at the wrapper. If
      // the address or the wrapper could not be made, item becomes nullptr and the append step
      // below turns that into the error path.
      Py_DECREF(item);
      item = datagram;
    }
    // PyList_Append takes a reference of its own, so item is released afterwards whether or not
    // the append worked. A null item is given rc -1 without calling it, since the exception is
    // already set.
    int rc = item != nullptr ? PyList_Append(list, item) : -1;
    Py_XDECREF(item);
    if (rc != 0) {
      Py_DECREF(list);  // the queue stays as it was
      return nullptr;
    }
  }
  // Reached only once every queued datagram is in the list. Clearing any earlier would lose
  // datagrams for good if a later allocation failed.
  h3_clear_outbound(s);
  return list;
}

// Takes from the same queue as data_to_send, so a datagram returned here will not appear there.
// Use this variant when datagrams may go to different destinations, as after challenge_path,
// because the plain one drops the address.
PyObject* data_to_send_with_addresses(PyObject* self, PyObject*) {
  H3State* s = h3_state_or_raise(self, "data_to_send_with_addresses is only valid for an HTTP/3 connection");
  if (s == nullptr) return nullptr;
  return datagram_list(*s, true);
}

PyObject* data_to_send(PyObject* self, PyObject*) { return h3_datagrams_to_send(self); }

// ---- commands on the session -------------------------------------------------

PyObject* consume_data(PyObject* self, PyObject* args) {
  H3State* s = h3_state_or_raise(self);
  if (s == nullptr) return nullptr;
  unsigned long long id = 0, length = 0;
  if (!PyArg_ParseTuple(args, "KK", &id, &length)) return nullptr;
  if (!h3_require_connection(*s)) return nullptr;
  if (!h3_consume_data(*s, id, length)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* initiate_connection(PyObject* self, PyObject*) {
  H3State* s = h3_state_or_raise(self);
  // The state has to be tested before it is dereferenced for the connection check, and the short
  // circuit keeps that order. Both tests leave an exception behind, so one return serves them.
  if (s == nullptr || !h3_require_connection(*s)) return nullptr;
  if (!h3_initiate(*s)) return nullptr;
  Py_RETURN_NONE;
}

// Sends a GOAWAY with the given id. The method is registered as METH_O, so arg is the id itself
// rather than a tuple, and read_u64 rejects negative numbers before the connection is looked at.
PyObject* shutdown(PyObject* self, PyObject* arg) {
  H3State* s = h3_state_or_raise(self);
  if (s == nullptr) return nullptr;
  uint64_t id = 0;
  if (!read_u64(arg, &id)) return nullptr;
  if (!h3_require_connection(*s)) return nullptr;
  if (!h3_goaway(*s, id)) return nullptr;
  Py_RETURN_NONE;
}

// All three arguments are optional: a bare close() asks for an application close with code 0 and
// an empty reason. Type and range errors are reported before a missing connection.
PyObject* close(PyObject* self, PyObject* args, PyObject* kwargs) {
  H3State* s = h3_state_or_raise(self);
  if (s == nullptr) return nullptr;
  static const char* keywords[] = {"app", "error_code", "reason", nullptr};
  PyObject* app_obj = nullptr;
  unsigned long long code = 0;
  PyObject* reason_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OKO", const_cast<char**>(keywords), &app_obj, &code, &reason_obj))
    return nullptr;
  // The K format does not check for overflow, so this test also catches negative codes: -1 arrives
  // as 2^64-1, which is above the limit of 2^62-1. A code of 2^62-1 itself passes.
  if (code > vask::quic::kVarintMax) return value_error("error_code must fit in QUIC's 62-bit integer range");
  bool app = true;
  // Omitting app and passing None both keep the default of true. Other objects are judged by truth
  // value, so app=0 selects the transport close.
  if (app_obj != nullptr && app_obj != Py_None) {
    // Truth testing can run Python code and fail, which gives -1. Without the check below, that -1
    // would count as true and leave an exception pending behind a normal result.
    int t = PyObject_IsTrue(app_obj);
    if (t < 0) return nullptr;
    app = t != 0;
  }
  ByteSlice reason;
  if (reason_obj != nullptr && reason_obj != Py_None && !borrow_bytes(reason_obj, &reason)) return nullptr;
  if (!h3_require_connection(*s)) return nullptr;
  if (!h3_connection_close(*s, app, code, reason)) return nullptr;
  Py_RETURN_NONE;
}

// ---- tickets and tokens ----------------------------------------------------------

PyObject* send_new_token(PyObject* self, PyObject* arg) {
  H3State* s = h3_state_or_raise(self);
  if (s == nullptr) return nullptr;
  ByteSlice token;
  if (!borrow_bytes(arg, &token)) return nullptr;
  if (!h3_require_connection(*s)) return nullptr;
  if (!h3_send_new_token(*s, token)) return nullptr;
  Py_RETURN_NONE;
}

// Reads an optional 32-bit number. Absent and None succeed with *present false and *out unchanged,
// so callers must look at *present before using *out. The text parameter is the message for values
// that fit in 64 bits but not in 32.
bool optional_u32(PyObject* obj, const char* text, uint32_t* out, bool* present) {
  *present = false;
  if (obj == nullptr || obj == Py_None) return true;
  uint64_t v = 0;
  if (!read_u64(obj, &v)) return false;
  // 4294967295 is accepted and 4294967296 raises ValueError with the given text. A value of 2^64
  // never gets this far, because read_u64 has already failed with OverflowError.
  if (v > 0xffffffffULL) {
    value_error(text);
    return false;
  }
  *out = static_cast<uint32_t>(v);
  *present = true;
  return true;
}

// Absent and None both become an empty slice, so a caller cannot tell them from b"". That suits
// the nonce and extensions of a ticket, whose defaults are empty.
bool optional_bytes(PyObject* obj, ByteSlice* out) {
  *out = ByteSlice();
  return obj == nullptr || obj == Py_None || borrow_bytes(obj, out);
}

// Only the ticket is required. The other arguments are gathered into H3TicketArgs, and the result
// is whatever object h3_issue_session_ticket returns rather than a fixed None.
PyObject* send_session_ticket(PyObject* self, PyObject* args) {
  H3State* s = h3_state_or_raise(self);
  if (s == nullptr) return nullptr;
  PyObject *ticket_obj = nullptr, *nonce_obj = nullptr, *extensions_obj = nullptr, *max_early_obj = nullptr;
  unsigned long long lifetime = 0, age_add = 0;
  if (!PyArg_ParseTuple(args, "O|KKOOO", &ticket_obj, &lifetime, &age_add, &nonce_obj, &extensions_obj,
                        &max_early_obj))
    return nullptr;
  // Both numbers are parsed as 64 bits and narrowed below, so the check has to precede the casts:
  // a lifetime of 4294967301 would otherwise be cut to 5 without notice.
  if (lifetime > 0xffffffffULL || age_add > 0xffffffffULL) return value_error("lifetime and age_add must fit in uint32");
  H3TicketArgs t;
  t.lifetime = static_cast<uint32_t>(lifetime);
  t.age_add = static_cast<uint32_t>(age_add);
  // The conversions run left to right and stop at the first failure, so a single exception is
  // pending on return. The early data size keeps its own presence flag because 0 is a value in its
  // own right and differs from not given.
  if (!borrow_bytes(ticket_obj, &t.ticket) || !optional_bytes(nonce_obj, &t.nonce) ||
      !optional_bytes(extensions_obj, &t.extensions) ||
      !optional_u32(max_early_obj, "max_early_data_size must fit in uint32", &t.max_early_data_size,
                    &t.max_early_data_size_present))
    return nullptr;
  return h3_issue_session_ticket(*s, t);
}

// Builds one SessionTicket object for each ticket the connection has received. Nothing is removed,
// so a repeated call reports the same tickets again.
PyObject* session_tickets(PyObject* self, PyObject*) {
  H3State* s = h3_state_or_raise(self);
  if (s == nullptr) return nullptr;
  if (s->conn == nullptr) return PyList_New(0);
  // The class is looked up before the list is made, so a failed lookup has nothing to release.
  PyObject* cls = result_class(ResultClass::SessionTicket);
  if (cls == nullptr) return nullptr;
  const vask::tls::ReceivedTickets& tickets = s->conn->received_tickets();
  // The list is created at its final length with empty slots, and the loop must fill each of them
  // before the list reaches Python code. PyList_SET_ITEM does not check bounds, so count and loop
  // limit have to agree.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(tickets.count()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < tickets.count(); ++i) {
    const vask::tls::ReceivedTicket& t = tickets[i];
    // None stands for a ticket without the field, while 0 means that the field was there with
    // value zero.
    PyObject* max_early = t.max_early_data_size_present ? PyLong_FromUnsignedLong(t.max_early_data_size)
                                                        : Py_NewRef(Py_None);
    // sizeof yields the key's length only while psk is an array inside the ticket. If the member
    // became a pointer, this would give the pointer's size instead.
    PyObject* psk = t.psk_present ? bytes_from_slice(ByteSlice(t.psk, sizeof(t.psk))) : Py_NewRef(Py_None);
    PyObject* item = nullptr;
    // In the format, N hands the three fresh bytes objects over to the call, while O takes
    // references of its own, which is why only max_early and psk are released afterwards. If a
    // bytes object could not be made, its null makes the call fail and item stays nullptr.
    if (max_early != nullptr && psk != nullptr)
      item = PyObject_CallFunction(cls, "kkNNNOO", static_cast<unsigned long>(t.lifetime),
                                   static_cast<unsigned long>(t.age_add), bytes_from_slice(ByteSlice(t.nonce, t.nonce_len)),
                                   bytes_from_slice(ByteSlice(t.ticket, t.ticket_len)),
                                   bytes_from_slice(ByteSlice(t.extensions, t.extensions_len)), max_early, psk);
    Py_XDECREF(max_early);
    Py_XDECREF(psk);
    if (item == nullptr) {
      // Releasing a partly filled list is fine: the items stored so far are dropped with it, and
      // slots that were never set are skipped.
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Returns the tokens received from the peer in stored order, and leaves them in place. The list is
// presized and filled in the same way as in session_tickets.
PyObject* validation_tokens(PyObject* self, PyObject*) {
  H3State* s = h3_state_or_raise(self);
  if (s == nullptr) return nullptr;
  if (s->conn == nullptr) return PyList_New(0);
  const vask::Vec<ByteSlice>& tokens = s->conn->validation_tokens();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(tokens.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < tokens.size(); ++i) {
    PyObject* item = bytes_from_slice(tokens[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SET_ITEM takes over the reference to item, so there must be no Py_DECREF after it, in
    // contrast to the PyList_Append loops.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// ---- queries -----------------------------------------------------------------------

PyObject* goaway_received(PyObject* self, PyObject*) {
  H3State* s = h3_state_or_raise(self);
  if (s == nullptr) return nullptr;
  uint64_t id = 0;
  if (s->conn == nullptr || !s->conn->goaway_received(&id)) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(id);
}

// Returns a new dict on each call, so changing it does not affect the connection. The casts matter
// because Py_BuildValue is variadic and K reads exactly an unsigned long long.
PyObject* peer_settings(PyObject* self, PyObject*) {
  H3State* s = h3_state_or_raise(self);
  if (s == nullptr) return nullptr;
  vask::http3::H3PeerSettings h;
  if (s->conn == nullptr || !s->conn->peer_settings(&h)) Py_RETURN_NONE;
  return Py_BuildValue("{sKsKsK}", "max_field_section_size", static_cast<unsigned long long>(h.max_field_section_size),
                       "qpack_max_table_capacity", static_cast<unsigned long long>(h.qpack_max_table_capacity),
                       "qpack_blocked_streams", static_cast<unsigned long long>(h.qpack_blocked_streams));
}

PyObject* close_info(PyObject* self, PyObject*) {
  H3State* s = h3_state_or_raise(self);
  if (s == nullptr) return nullptr;
  // A missing connection and a peer that has not closed both end up as a null pointer, so the
  // single test below returns None for either.
  const vask::quic::CloseInfo* peer = s->conn != nullptr ? s->conn->peer_close() : nullptr;
  if (peer == nullptr) Py_RETURN_NONE;
  PyObject* cls = result_class(ResultClass::CloseInfo);
  if (cls == nullptr) return nullptr;
  const vask::quic::CloseInfo& info = *peer;
  // N passes on the reference to the new reason bytes, and O adds one to the shared True or False
  // object, so nothing is left to release here.
  return PyObject_CallFunction(cls, "KNO", static_cast<unsigned long long>(info.error_code),
                               bytes_from_slice(info.reason.slice()), info.is_application ? Py_True : Py_False);
}

// False also covers a state that has no connection yet, so it does not mean that a connection is
// established.
PyObject* is_closed(PyObject* self, PyObject*) {
  H3State* s = h3_state_or_raise(self);
  if (s == nullptr) return nullptr;
  return PyBool_FromLong(s->conn != nullptr && s->conn->closed());
}

PyObject* idle_timed_out(PyObject* self, PyObject*) {
  H3State* s = h3_state_or_raise(self);
  if (s == nullptr) return nullptr;
  return PyBool_FromLong(s->conn != nullptr && s->conn->idle_timed_out());
}

// There is no connection check here: the whole state goes to h3_next_timeout, whose result is
// returned as it is, including nullptr on failure.
PyObject* next_timeout(PyObject* self, PyObject*) {
  H3State* s = h3_state_or_raise(self);
  if (s == nullptr) return nullptr;
  return h3_next_timeout(*s);
}

// now must come from the same clock as the deadlines of next_timeout. As there, the helper
// receives the state without a connection check and supplies the return value.
PyObject* handle_timeout(PyObject* self, PyObject* arg) {
  H3State* s = h3_state_or_raise(self);
  if (s == nullptr) return nullptr;
  uint64_t now = 0;
  if (!read_u64(arg, &now)) return nullptr;
  return h3_handle_timeout(*s, now);
}

PyObject* request_key_update(PyObject* self, PyObject*) {
  H3State* s = h3_state_or_raise(self);
  if (s == nullptr || !h3_require_connection(*s)) return nullptr;
  if (!h3_request_key_update(*s)) return nullptr;
  Py_RETURN_NONE;
}

// ---- connection IDs and paths ------------------------------------------------------

PyObject* local_connection_ids(PyObject* self, PyObject*) {
  H3State* s = h3_state_or_raise(self);
  // The loop below dereferences s->conn with no null test of its own, so this check must stay
  // ahead of it.
  if (s == nullptr || !h3_require_connection(*s)) return nullptr;
  PyObject* cls = result_class(ResultClass::LocalConnectionId);
  if (cls == nullptr) return nullptr;
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  vask::http3::LocalCidCursor cursor;
  uint64_t sequence = 0;
  ByteSlice cid;
  // The cursor gives no count in advance, so the list starts empty and grows by appending.
  // sequence and cid are overwritten on each round and have to be turned into Python objects
  // before the next one.
  while (s->conn->next_local_connection_id(cursor, &sequence, &cid)) {
    PyObject* item = PyObject_CallFunction(cls, "KN", static_cast<unsigned long long>(sequence), bytes_from_slice(cid));
    int rc = item != nullptr ? PyList_Append(list, item) : -1;
    Py_XDECREF(item);
    if (rc != 0) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

// Common body of the public method and the endpoint's private one; the flag says which of them is
// calling. Errors come in a fixed order: argument types, then ownership of the IDs, then a missing
// connection, then lengths.
PyObject* issue_connection_id_core(PyObject* self, PyObject* args, bool endpoint) {
  H3State* s = h3_state_or_raise(self);
  if (s == nullptr) return nullptr;
  unsigned long long sequence = 0, retire_prior_to = 0;
  PyObject *cid_obj = nullptr, *token_obj = nullptr;
  if (!PyArg_ParseTuple(args, "KOO|K", &sequence, &cid_obj, &token_obj, &retire_prior_to)) return nullptr;
  ByteSlice cid, token;
  if (!borrow_bytes(cid_obj, &cid) || !borrow_bytes(token_obj, &token)) return nullptr;
  // When an endpoint has chosen the connection's IDs, only the endpoint's entry point may add
  // more. The test comes before the length checks, so a 21-byte ID passed to the public method on
  // such a connection raises the protocol error, not ValueError.
  if (!endpoint && s->endpoint.chosen()) return local_error("use QuicEndpoint.issue_connection_id() for this connection");
  if (!h3_require_connection(*s)) return nullptr;
  // IDs of 1 and 20 bytes pass, while empty and 21-byte ones do not. The reset token has one
  // permitted length, so it is compared for equality.
  if (cid.len < 1 || cid.len > 20) return value_error("connection_id must be 1..20 bytes");
  if (token.len != 16) return value_error("stateless_reset_token must be exactly 16 bytes");
  if (!h3_issue_connection_id(*s, sequence, cid, token, retire_prior_to)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* issue_connection_id(PyObject* self, PyObject* args) { return issue_connection_id_core(self, args, false); }

PyObject* endpoint_issue_connection_id(PyObject* self, PyObject* args) {
  return issue_connection_id_core(self, args, true);
}

// Only the number's form is checked here. Whether the peer has issued that sequence is for
// h3_use_peer_connection_id to decide, and its failure is passed on.
PyObject* use_peer_connection_id(PyObject* self, PyObject* arg) {
  H3State* s = h3_state_or_raise(self);
  if (s == nullptr) return nullptr;
  uint64_t sequence = 0;
  if (!read_u64(arg, &sequence)) return nullptr;
  if (!h3_require_connection(*s)) return nullptr;
  if (!h3_use_peer_connection_id(*s, sequence)) return nullptr;
  Py_RETURN_NONE;
}

// Checks the engine first, then the arguments, then that this is HTTP/3. On a connection of
// another protocol, a wrongly typed argument is therefore reported before the protocol mismatch.
PyObject* challenge_path(PyObject* self, PyObject* args) {
  EngineState* st = engine_or_raise(self);
  if (st == nullptr) return nullptr;
  PyObject *address_obj = nullptr, *data_obj = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &address_obj, &data_obj)) return nullptr;
  ByteSlice address, data;
  if (!borrow_bytes(address_obj, &address) || !borrow_bytes(data_obj, &data)) return nullptr;
  H3State* s = h3_state_or_raise(self, "challenge_path is only valid for an HTTP/3 connection");
  if (s == nullptr || !h3_require_connection(*s)) return nullptr;
  // Both length rules apply only once a connection exists, so without one even an empty address
  // raises the connection error.
  if (address.len == 0) return value_error("peer_address must not be empty");
  if (data.len != 8) return value_error("path challenge data must be exactly 8 bytes");
  if (!h3_challenge_path(*s, address, data)) return nullptr;
  Py_RETURN_NONE;
}

// ---- endpoint hooks ----------------------------------------------------------------

PyObject* set_endpoint_context(PyObject* self, PyObject* args) {
  EngineState* st = engine_or_raise(self);
  if (st == nullptr) return nullptr;
  // odcid_obj starts as None rather than nullptr because the tests below compare with Py_None
  // only; an omitted argument then behaves like an explicit None.
  PyObject *server_cid_obj = nullptr, *odcid_obj = Py_None;
  int validated = 0;
  if (!PyArg_ParseTuple(args, "O|Op", &server_cid_obj, &odcid_obj, &validated)) return nullptr;
  ByteSlice server_cid, odcid;
  if (!borrow_bytes(server_cid_obj, &server_cid)) return nullptr;
  if (odcid_obj != Py_None && !borrow_bytes(odcid_obj, &odcid)) return nullptr;
  H3State* s = h3_state_or_raise(self, "endpoint context is only valid for an HTTP/3 connection");
  if (s == nullptr) return nullptr;
  // All three conditions must hold: the state owns a server configuration, no connection exists
  // yet, and no context was chosen before. The context can thus be set only once.
  if (!s->owns_server_config || s->conn != nullptr || s->endpoint.chosen())
    return local_error("endpoint context requires a fresh HTTP/3 server connection");
  // None is passed as a null pointer and b"" as a slice of length zero, so leaving out the
  // original ID stays distinct from giving an empty one.
  switch (s->endpoint.set(server_cid, odcid_obj != Py_None ? &odcid : nullptr, validated != 0)) {
    case vask::http3::H3EndpointContext::Refusal::None: Py_RETURN_NONE;
    case vask::http3::H3EndpointContext::Refusal::ServerCid:
      return value_error("server_connection_id must be 1..20 bytes");
    case vask::http3::H3EndpointContext::Refusal::OriginalDcid:
      return value_error("original_destination_connection_id must be 8..20 bytes");
  }
  // Every value of Refusal needs a case above that returns. Falling through to this line would
  // give nullptr with no exception set, which the interpreter reports as SystemError.
  return nullptr;
}

PyObject* endpoint_ready(PyObject* self, PyObject*) {
  H3State* s = h3_state_or_raise(self, "endpoint readiness is only valid for an HTTP/3 connection");
  if (s == nullptr) return nullptr;
  return PyBool_FromLong(s->conn != nullptr && s->conn->endpoint_ready());
}

// Reads 0 while there is no connection. A caller can keep the last value and fetch
// local_connection_ids again only when the number differs.
PyObject* endpoint_connection_id_generation(PyObject* self, PyObject*) {
  H3State* s = h3_state_or_raise(self, "endpoint connection ID generation is only valid for an HTTP/3 connection");
  if (s == nullptr) return nullptr;
  return PyLong_FromUnsignedLongLong(s->conn != nullptr ? s->conn->local_cid_generation() : 0);
}

// None covers both a missing connection and one that has no peer address to report.
PyObject* endpoint_peer_address(PyObject* self, PyObject*) {
  H3State* s = h3_state_or_raise(self, "_endpoint_peer_address is only valid for an HTTP/3 connection");
  if (s == nullptr) return nullptr;
  ByteSlice address;
  if (s->conn == nullptr || !s->conn->peer_address(&address)) Py_RETURN_NONE;
  return bytes_from_slice(address);
}

// Sets a flag on the state, not on conn, so it may be called before the connection exists. No
// method here turns it off again.
PyObject* endpoint_credit_on_read(PyObject* self, PyObject*) {
  H3State* s = h3_state_or_raise(self, "_endpoint_credit_on_read is only valid for an HTTP/3 connection");
  if (s == nullptr) return nullptr;
  s->credit_on_read = true;
  Py_RETURN_NONE;
}

PyObject* receive_datagram(PyObject* self, PyObject* args) { return h3_receive_datagram(self, args); }

// Lets functions with keyword or fastcall signatures into the table, whose entries are typed for
// two arguments. The detour through void (*)(void) avoids the warning about incompatible function
// types. It also silences the type check, so the METH_ flags beside each use must match the real
// signature.
template <typename F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

}  // namespace

// Lies outside the unnamed namespace so that other source files can call it, while data_to_send
// above merely forwards to it. Destination addresses are dropped, so the caller must already know
// where the datagrams go.
PyObject* h3_datagrams_to_send(PyObject* self) {
  H3State* s = h3_state_or_raise(self);
  if (s == nullptr) return nullptr;
  return datagram_list(*s, false);
}

// The flags decide how the interpreter calls each function, so a signature and its flags must
// change together. In the doc strings, the part up to the "--" line and the blank after it becomes
// the method's text signature; if that pattern is broken, it shows up as ordinary help text. The
// all-null entry ends the table and must stay last.
PyMethodDef h3_connection_methods[] = {
    {"next_event", connection_next_event, METH_NOARGS, kNextEventDoc},  // see h1_connection_methods
    {"receive_datagram", receive_datagram, METH_VARARGS, kReceiveDatagramDoc},
    {"consume_data", consume_data, METH_VARARGS,
     "consume_data($self, stream_id, length, /)\n--\n\n"
     "Acknowledge HTTP/3 DATA payload bytes after the application consumes them: consume_data(stream_id, length)."},
    {"data_to_send", data_to_send, METH_NOARGS,
     "data_to_send($self, /)\n--\n\n"
     "Return and clear the pending outgoing UDP datagrams as a list of bytes (one per datagram - QUIC datagram "
     "boundaries are semantic)."},
    {"data_to_send_with_addresses", data_to_send_with_addresses, METH_NOARGS,
     "data_to_send_with_addresses($self, /)\n--\n\n"
     "Return and clear pending HTTP/3 datagrams with their destination address keys."},
    {"_set_endpoint_context", set_endpoint_context, METH_VARARGS,
     "_set_endpoint_context($self, server_connection_id, original_destination_connection_id=None, validated=False, "
     "/)\n--\n\n"
     "Configure endpoint-selected connection IDs before receiving the first Initial."},
    {"_endpoint_ready", endpoint_ready, METH_NOARGS,
     "_endpoint_ready($self, /)\n--\n\n"
     "Whether the endpoint connection authenticated its first Initial."},
    {"_endpoint_connection_id_generation", endpoint_connection_id_generation, METH_NOARGS,
     "_endpoint_connection_id_generation($self, /)\n--\n\n"
     "Return the active local connection ID generation."},
    {"_endpoint_peer_address", endpoint_peer_address, METH_NOARGS,
     "_endpoint_peer_address($self, /)\n--\n\n"
     "Return the authenticated default peer address."},
    {"_endpoint_credit_on_read", endpoint_credit_on_read, METH_NOARGS,
     "_endpoint_credit_on_read($self, /)\n--\n\n"
     "From now on, next_event credits the DATA of each Data event back to the peer as it hands it over, as "
     "consume_data would."},
    {"_endpoint_receive_segments", h3_endpoint_receive_segments, METH_VARARGS, kEndpointReceiveSegmentsDoc},
    {"_endpoint_datagram_runs", h3_endpoint_datagram_runs, METH_VARARGS, kEndpointDatagramRunsDoc},
    {"challenge_path", challenge_path, METH_VARARGS,
     "challenge_path($self, peer_address, data, /)\n--\n\n"
     "Queue a QUIC PATH_CHALLENGE for a peer address: challenge_path(peer_address, data). data must be 8 "
     "unpredictable bytes. Drain with data_to_send_with_addresses."},
    {"use_peer_connection_id", use_peer_connection_id, METH_O,
     "use_peer_connection_id($self, sequence_number, /)\n--\n\n"
     "Switch future QUIC packets to a peer-issued NEW_CONNECTION_ID sequence: "
     "use_peer_connection_id(sequence_number)."},
    {"local_connection_ids", local_connection_ids, METH_NOARGS,
     "local_connection_ids($self, /)\n--\n\n"
     "Return every active local QUIC connection ID and sequence number."},
    {"issue_connection_id", issue_connection_id, METH_VARARGS,
     "issue_connection_id($self, sequence_number, connection_id, stateless_reset_token, retire_prior_to=0, /)\n--\n\n"
     "Queue a QUIC NEW_CONNECTION_ID for a local CID: issue_connection_id(sequence_number, connection_id, "
     "stateless_reset_token, retire_prior_to=0). Drain with data_to_send."},
    {"_endpoint_issue_connection_id", endpoint_issue_connection_id, METH_VARARGS,
     "_endpoint_issue_connection_id($self, sequence_number, connection_id, stateless_reset_token, "
     "retire_prior_to=0, /)\n--\n\n"
     "Queue a QUIC NEW_CONNECTION_ID owned by QuicEndpoint."},
    {"request_key_update", request_key_update, METH_NOARGS,
     "request_key_update($self, /)\n--\n\n"
     "Advance QUIC 1-RTT send keys. The next application packet carries the new key phase."},
    {"send_request", as_cfunction(connection_send_request), METH_FASTCALL,
     "send_request($self, method, target, version, headers, /)\n--\n\n"
     "Open a request stream and return its Stream: send_request(method, target, version, headers). :authority is "
     "derived from a host header; the version arg is ignored."},
    {"stream", connection_stream, METH_O,
     "stream($self, stream_id, /)\n--\n\n"
     "Return a Stream handle for stream_id (the request's stream_id). The handle is the stream-scoped send surface: "
     "send_response / send_data / end_message."},
    {"next_timeout", next_timeout, METH_NOARGS,
     "next_timeout($self, /)\n--\n\n"
     "The next idle/loss/PTO deadline (same clock as now), or None if no timer is armed."},
    {"handle_timeout", handle_timeout, METH_O,
     "handle_timeout($self, now, /)\n--\n\n"
     "Fire the timer at time now: handle_timeout(now). Closes on idle timeout or re-queues probes; drain them with "
     "data_to_send."},
    {"initiate_connection", initiate_connection, METH_NOARGS,
     "initiate_connection($self, /)\n--\n\n"
     "Open the control stream and send SETTINGS now (RFC 9114 6.2.1), rather than lazily on the first response. "
     "Idempotent. Drain it with data_to_send."},
    {"is_closed", is_closed, METH_NOARGS,
     "is_closed($self, /)\n--\n\n"
     "Whether the connection has been closed (a peer CONNECTION_CLOSE, or the idle timeout fired)."},
    {"idle_timed_out", idle_timed_out, METH_NOARGS,
     "idle_timed_out($self, /)\n--\n\n"
     "Whether the connection was silently closed by the idle timeout (RFC 9000 10.1), as opposed to a "
     "CONNECTION_CLOSE."},
    {"send_session_ticket", send_session_ticket, METH_VARARGS,
     "send_session_ticket($self, ticket, lifetime=0, age_add=0, nonce=b'', extensions=b'', "
     "max_early_data_size=None, /)\n--\n\n"
     "Queue a TLS NewSessionTicket on a confirmed HTTP/3 server connection and return its PSK when available: "
     "send_session_ticket(ticket, lifetime=0, age_add=0, nonce=b'', extensions=b'', max_early_data_size=None). "
     "Drain it with data_to_send."},
    {"send_new_token", send_new_token, METH_O,
     "send_new_token($self, token, /)\n--\n\n"
     "Queue a QUIC NEW_TOKEN address-validation token from a confirmed HTTP/3 server connection. Drain it with "
     "data_to_send."},
    {"session_tickets", session_tickets, METH_NOARGS,
     "session_tickets($self, /)\n--\n\n"
     "Return received TLS session tickets as a list of vask.SessionTicket (fields: lifetime, age_add, nonce, "
     "ticket, extensions, max_early_data_size, psk)."},
    {"validation_tokens", validation_tokens, METH_NOARGS,
     "validation_tokens($self, /)\n--\n\n"
     "Return NEW_TOKEN address-validation tokens received from the peer for use as validation_token on a future "
     "HTTP/3 client connection."},
    {"close", as_cfunction(close), METH_VARARGS | METH_KEYWORDS,
     "close($self, app=True, error_code=0, reason=b'')\n--\n\n"
     "Send a QUIC CONNECTION_CLOSE: close(app=True, error_code=0, reason=b''). app=True sends an HTTP/3 "
     "application close once 1-RTT keys exist; app=False sends a transport close. Drain it with data_to_send."},
    {"close_info", close_info, METH_NOARGS,
     "close_info($self, /)\n--\n\n"
     "The peer's CONNECTION_CLOSE as a vask.CloseInfo (fields: error_code, reason, is_application), or None if the "
     "peer has not closed."},
    {"peer_settings", peer_settings, METH_NOARGS,
     "peer_settings($self, /)\n--\n\n"
     "The peer's HTTP/3 SETTINGS as a dict (max_field_section_size, qpack_max_table_capacity, "
     "qpack_blocked_streams), or None until its SETTINGS frame has been received."},
    {"shutdown", shutdown, METH_O,
     "shutdown($self, id, /)\n--\n\n"
     "Begin a graceful shutdown: send a GOAWAY. Servers announce the first request stream not processed; clients "
     "announce the first push ID not accepted (RFC 9114 5.2). A later GOAWAY may only lower the id. Drain it with "
     "data_to_send."},
    {"goaway_received", goaway_received, METH_NOARGS,
     "goaway_received($self, /)\n--\n\n"
     "The id of a GOAWAY received from the peer (RFC 9114 5.2), or None - the peer is shutting down and will not "
     "process streams at or above this id."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vask::binding
