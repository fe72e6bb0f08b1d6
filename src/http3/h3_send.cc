/*
 * Validates, encodes and queues the outgoing side of an HTTP/3 session, and shuts a stream's
 * receive side when it is reset. A head passes the field checks and the peer's size limit, is
 * QPACK-encoded into s.section_scratch, framed in s.frame_scratch and handed to write_stream.
 * Those buffers are shared by the whole session, so their content lasts only until the next step
 * that clears them. Progress is kept per stream in s.sends: state 0 means no final head yet, 1
 * means DATA and trailers may follow, 2 means our side is over. Control stream and encoder
 * instructions are queued ahead of the head that needs them.
 */
#include "http3/h3_send.h"

#include <cstring>

#include "common/field_syntax.h"
#include "http2/authority.h"
#include "http3/h3_field_validation.h"
#include "http3/h3_frame.h"
#include "http3/qpack_decoder.h"
#include "http3/qpack_encoder.h"

namespace vask::http3 {

namespace {

// QUIC variable-length integers end at 2^62 - 1, so the same bound also serves for error codes and
// GOAWAY IDs.
constexpr uint64_t kMaxStreamId = uint64_t(1) << 62;

bool has_sp_or_htab(ByteSlice s) {
  for (uint8_t c : s)
    if (c == ' ' || c == '\t') return true;
  return false;
}

// Bytes 0x20 and above except 0x7F (so no HTAB anywhere), no SP at either end.
bool is_sendable_value(ByteSlice v) {
  for (uint8_t c : v)
    if (c < 0x20 || c == 0x7f) return false;
  // An empty value is sendable; testing for it first keeps v[0] and v[v.len - 1] inside the slice.
  if (!v.empty() && (v[0] == ' ' || v[v.len - 1] == ' ')) return false;
  return true;
}

// The low two bits of a QUIC stream ID give its initiator and direction, and 00 is client-opened
// and bidirectional: 0, 4 and 8 pass, 1, 2 and 3 do not.
bool is_client_request_stream(uint64_t id) { return (id & 3) == 0 && id < kMaxStreamId; }

// A server may send only on request streams the client opened: anything else
// is a stream-state error at the peer.
bool peer_may_receive_on(const H3Session& s, uint64_t id) { return s.client || s.transport->peer_opened(id); }

// Forgets the sections encoded since `mark` when their HEADERS frame was not
// queued: the peer never sees them, so it would never acknowledge them and
// they would hold the dynamic table forever.
void forget_unsent_sections(H3Session& s, size_t mark) { s.encoder.outstanding.truncate(mark); }

uint8_t send_state(const H3Session& s, uint64_t id) {
  // A stream without a record reads as 0, which callers take to mean that no final head was sent.
  const H3SendRecord* rec = s.sends.find(id);
  return rec ? rec->state : 0;
}

bool is_bodyless(const H3Session& s, uint64_t id) {
  const H3SendRecord* rec = s.sends.find(id);
  return rec && rec->bodyless;
}

EngineError send_record(H3Session& s, uint64_t id, H3SendRecord** out) { return s.sends.insert(id, H3SendRecord{}, out); }

// State 2 keeps only the state: length, count and bodyless mark are purged.
EngineError set_send_state(H3Session& s, uint64_t id, uint8_t state) {
  H3SendRecord* rec;
  EngineError e = send_record(s, id, &rec);
  if (!ok(e)) return e;
  rec->state = state;
  // The record itself stays, because state 2 is what refuses further sends while the peer may
  // still be sending. Only when the receive side is over too does finish_h3_stream move the fact
  // into s.finished_requests and erase the record.
  if (state == 2) {
    *rec = H3SendRecord{0, 0, 2, false, false};
    // The other direction may be over already.
    if (!s.streams.find(id) && s.transport->receive_retired(id)) finish_h3_stream(s, id);
  }
  return EngineError::Ok;
}


// Starts the byte count of a message. With no declared length and no record there is nothing to
// store, but an existing record is still cleared, so a length left by a failed attempt cannot bind
// the next head.
EngineError record_content_length(H3Session& s, uint64_t id, uint64_t length, bool declared) {
  H3SendRecord* rec = s.sends.find(id);
  if (!rec) {
    if (!declared) return EngineError::Ok;
    EngineError e = send_record(s, id, &rec);
    if (!ok(e)) return e;
  }
  rec->has_declared_length = declared;
  rec->declared_length = declared ? length : 0;
  rec->data_sent = 0;
  return EngineError::Ok;
}

// Ignoring the result is sound: with `declared` false the call never inserts a record, so it
// cannot fail.
void forget_content_length(H3Session& s, uint64_t id) { record_content_length(s, id, 0, false); }

EngineError check_content_length_at_fin(const H3Session& s, uint64_t id) {
  const H3SendRecord* rec = s.sends.find(id);
  // A bodyless response skips the comparison: a 304 may declare 1000 bytes and end after 0, while
  // a 200 declaring 1000 must have sent exactly 1000.
  if (!rec || rec->bodyless || !rec->has_declared_length) return EngineError::Ok;
  return rec->data_sent == rec->declared_length ? EngineError::Ok : EngineError::H3Error;
}

// Maps a transport write failure onto the refusals of this module.
EngineError write_stream(H3Session& s, uint64_t id, ByteSlice bytes, bool fin) {
  EngineError e = s.transport->write(id, bytes, fin);
  // OutOfMemory keeps its own value so that callers can tell it from a refused write.
  if (ok(e) || e == EngineError::OutOfMemory) return e;
  return EngineError::H3Error;
}

// Ends our side with an empty write that carries the FIN. The state moves to 2 only after that
// write, so a stream refused for sending too little stays in state 1 and can still take the
// missing DATA.
EngineError finish_request_stream(H3Session& s, uint64_t id) {
  if (send_state(s, id) != 1) return EngineError::H3Error;
  EngineError e = check_content_length_at_fin(s, id);
  if (ok(e)) e = write_stream(s, id, ByteSlice(), true);
  if (ok(e)) e = set_send_state(s, id, 2);
  return e;
}

// QPACK-encodes `fields` for `id` into a HEADERS frame in s.frame_scratch,
// queueing any encoder-stream instructions first.
EngineError encode_headers_frame(H3Session& s, uint64_t id, FieldList fields) {
  QpackPeerLimits peer;
  peer.max_table_capacity = s.peer_max_table_capacity;
  peer.max_field_section_size = s.peer_max_field_section_size;
  peer.blocked_streams = s.peer_blocked_streams;
  s.section_scratch.clear();
  s.encoder_scratch.clear();
  EngineError e = qpack_encode_field_section(s.encoder, peer, id, fields, s.section_scratch, s.encoder_scratch);
  if (!ok(e)) return e;
  // The section may refer to table entries that these instructions insert, so they are queued
  // before the frame is handed back. With no instructions the encoder stream is not touched, nor
  // opened.
  if (!s.encoder_scratch.empty()) {
    e = write_qpack_encoder_stream(s, s.encoder_scratch.slice());
    if (!ok(e)) return e;
  }
  // The finished frame stays in s.frame_scratch, and the caller must write it before anything else
  // clears that buffer.
  s.frame_scratch.clear();
  return append_h3_frame(s.frame_scratch, h3_frame::kHeaders, s.section_scratch.slice());
}

bool within_peer_limit(const H3Session& s, FieldList fields) {
  uint64_t size;
  // A size that overflows counts as above the limit.
  return field_section_size(fields, &size) && size <= s.peer_max_field_section_size;
}

// Needs a three-digit status, which the callers' range checks ensure: 404 gives 404 / 100 = 4, 40
// % 10 = 0 and 404 % 10 = 4.
void status_digits(uint16_t status, uint8_t out[3]) {
  out[0] = uint8_t('0' + status / 100);
  out[1] = uint8_t('0' + status / 10 % 10);
  out[2] = uint8_t('0' + status % 10);
}

// (":status", digits) followed by `headers`, in s.field_scratch.
EngineError build_status_fields(H3Session& s, const uint8_t* digits, FieldList headers) {
  s.field_scratch.clear();
  // Room for the status and every header is reserved here, which is why the pushes below need no
  // check.
  EngineError e = s.field_scratch.reserve(headers.count + 1);
  if (!ok(e)) return e;
  s.field_scratch.push_back(Field::of(ByteSlice(":status"), ByteSlice(digits, 3)));
  for (const Field& f : headers) s.field_scratch.push_back(f);
  return EngineError::Ok;
}

// The rule for one regular field of a request or response head: the
// content-length it declares is merged into *length / *declared.
EngineError filter_h3_request_field(const Field& f, uint64_t* length, bool* declared) {
  const ByteSlice name = f.name_slice(), value = f.value_slice();
  if (!is_h3_field_name(name) || !is_sendable_value(value)) return EngineError::H3Error;
  if (is_connection_specific(name)) return EngineError::H3Error;
  if (name.equals("te") && !value.equals("trailers")) return EngineError::H3Error;
  if (name.equals("content-length")) {
    uint64_t n;
    if (!parse_content_length(value, &n)) return EngineError::H3Error;
    // Repeated content-length fields must agree: 5 and 5 merge into 5, while 5 and 6 are refused.
    // The separate flag is needed because 0 is a valid declared length.
    if (*declared && n != *length) return EngineError::H3Error;
    *length = n;
    *declared = true;
  }
  return EngineError::Ok;
}

}  // namespace

bool field_section_size(FieldList fields, uint64_t* size) {
  uint64_t total = 0;
  for (const Field& f : fields) {
    // The 32 is a fixed overhead per field, so ":status" with "200" counts 7 + 3 + 32 = 42. On
    // overflow *size is left unwritten.
    if (__builtin_add_overflow(total, uint64_t(f.name_len), &total) ||
        __builtin_add_overflow(total, uint64_t(f.value_len), &total) || __builtin_add_overflow(total, 32, &total))
      return false;
  }
  *size = total;
  return true;
}

EngineError check_response_fields(FieldList fields, uint64_t* content_length, bool* has_content_length) {
  *content_length = 0;
  *has_content_length = false;
  for (const Field& f : fields) {
    // Both outputs are carried from field to field, which is how a later content-length gets
    // compared with an earlier one.
    EngineError e = filter_h3_request_field(f, content_length, has_content_length);
    if (!ok(e)) return e;
  }
  return EngineError::Ok;
}

EngineError open_control_stream(H3Session& s) {
  if (s.control_opened) return EngineError::Ok;
  ByteBuffer buf;
  // Type byte and SETTINGS share one buffer and one write, and the flag is set only after it
  // succeeds, so a failed attempt is repeated from the start by the next caller.
  EngineError e = buf.append_byte(uint8_t(H3StreamType::Control));
  if (ok(e)) e = append_local_settings_frame(buf);
  if (ok(e)) e = write_stream(s, h3_control_stream_id(s.client), buf.slice(), false);
  if (!ok(e)) return e;
  s.control_opened = true;
  return EngineError::Ok;
}

namespace {

// Common path of both QPACK streams, with `opened` pointing at the session's flag for the one in
// use. The type byte has to be the first byte on the stream, so it is written once, ahead of any
// instructions; empty `bytes` merely opens the stream.
EngineError write_qpack_stream(H3Session& s, uint64_t id, H3StreamType type, bool* opened, ByteSlice bytes) {
  EngineError e = open_control_stream(s);
  if (!ok(e)) return e;
  if (!*opened) {
    const uint8_t type_byte = uint8_t(type);
    e = write_stream(s, id, ByteSlice(&type_byte, 1), false);
    if (!ok(e)) return e;
    *opened = true;
  }
  if (bytes.empty()) return EngineError::Ok;
  return write_stream(s, id, bytes, false);
}

}  // namespace

EngineError write_qpack_decoder_stream(H3Session& s, ByteSlice instructions) {
  return write_qpack_stream(s, h3_qpack_decoder_stream_id(s.client), H3StreamType::QpackDecoder,
                            &s.decoder_stream_opened, instructions);
}

EngineError write_qpack_encoder_stream(H3Session& s, ByteSlice instructions) {
  return write_qpack_stream(s, h3_qpack_encoder_stream_id(s.client), H3StreamType::QpackEncoder,
                            &s.encoder_stream_opened, instructions);
}

EngineError send_request_h3(H3Session& s, ByteSlice method, ByteSlice target, FieldList headers,
                            uint64_t* stream_id) {
  // Work on a copy: the host fields are taken out of the list.
  FieldVec& regular = s.header_scratch;
  regular.clear();
  EngineError e = regular.reserve(headers.count);
  if (!ok(e)) return e;
  for (const Field& f : headers) regular.push_back(f);
  size_t count = regular.size();
  ByteSlice authority;
  // Moves the host fields out of the list into `authority` and lowers `count` to what remains.
  // LocalProtocol is passed on as it is; other failures are reported as H3Error.
  e = split_host_authority(regular.data(), &count, &authority);
  if (e == EngineError::LocalProtocol) return e;
  if (!ok(e)) return EngineError::H3Error;
  regular.truncate(count);

  const uint64_t id = s.next_request_id;
  if (s.client == false || id >= kMaxStreamId) return EngineError::H3Error;
  // GOAWAY names the first request ID the peer will not process: after a GOAWAY of 8, request 4
  // may still go out and 8 is refused.
  if (s.goaway_received && s.goaway_received_id <= id) return EngineError::H3Error;
  if (!is_token(method)) return EngineError::H3Error;

  const bool connect = method.equals("CONNECT");
  FieldVec& fields = s.field_scratch;
  fields.clear();
  // The four extra slots are for :method, :scheme, :authority and :path.
  e = fields.reserve(regular.size() + 4);
  if (!ok(e)) return e;
  fields.push_back(Field::of(ByteSlice(":method"), method));
  // CONNECT names its destination in the authority alone, so the target stands in when no host
  // field was given. If both are present they must be equal, and :scheme and :path are left out.
  if (connect && authority.empty()) authority = target;
  if (authority.empty() || has_sp_or_htab(authority)) return EngineError::H3Error;
  if (connect) {
    if (!target.empty() && !target.equals(authority)) return EngineError::H3Error;
    if (!ok(check_h3_field_value(authority))) return EngineError::H3Error;
    fields.push_back(Field::of(ByteSlice(":authority"), authority));
  } else {
    if (target.empty()) return EngineError::H3Error;
    fields.push_back(Field::of(ByteSlice(":scheme"), ByteSlice("https")));
    if (!is_sendable_value(authority)) return EngineError::H3Error;
    fields.push_back(Field::of(ByteSlice(":authority"), authority));
    if (!is_sendable_value(target)) return EngineError::H3Error;
    fields.push_back(Field::of(ByteSlice(":path"), target));
  }
  uint64_t length = 0;
  bool declared = false;
  for (const Field& f : regular) {
    if (!ok(filter_h3_request_field(f, &length, &declared))) return EngineError::H3Error;
    e = fields.push_back(f);
    if (!ok(e)) return e;
  }
  // This is the last refusal before anything is queued. Up to here only scratch lists have
  // changed, so the early returns have nothing to undo.
  if (!within_peer_limit(s, view_of(fields)) || send_state(s, id) > 0) return EngineError::H3Error;

  // Taken before encoding, so that either failure path below can cut the encoder's list back to
  // this size.
  const size_t sections = s.encoder.outstanding.size();
  e = open_control_stream(s);
  if (ok(e)) e = encode_headers_frame(s, id, view_of(fields));
  H3Stream* st = nullptr;
  // Inserted ahead of the write, so running out of memory here is noticed while the HEADERS frame
  // is still unsent.
  if (ok(e)) e = s.streams.insert(id, H3Stream{}, &st);
  if (!ok(e)) {
    forget_unsent_sections(s, sections);
    return e;
  }
  st->request_was_head = method.equals("HEAD");
  e = record_content_length(s, id, length, declared);
  if (ok(e)) e = write_stream(s, id, s.frame_scratch.slice(), false);
  if (ok(e)) e = set_send_state(s, id, 1);
  // next_request_id has not moved, so the next call will use this ID again; the recorded length
  // and the stream entry are removed so that they do not carry over to it.
  if (!ok(e)) {
    forget_content_length(s, id);
    drop_h3_stream(s, id);
    forget_unsent_sections(s, sections);
    return e == EngineError::OutOfMemory ? e : EngineError::H3Error;
  }
  // Client request IDs go up in steps of 4, which keeps the low two bits 0.
  s.next_request_id = id + 4;
  s.transport->flush();
  *stream_id = id;
  return EngineError::Ok;
}

EngineError send_response_h3(H3Session& s, uint64_t id, uint16_t status, FieldList headers, bool end_stream) {
  // The state test alone is not enough: finishing a stream erases its record, after which
  // send_state reads 0 again, and only h3_stream_finished still knows that the stream was used.
  if (s.client || status < 200 || status > 599 || !is_client_request_stream(id) || !peer_may_receive_on(s, id) ||
      send_state(s, id) > 0 || h3_stream_finished(s, id))
    return EngineError::H3Error;
  uint64_t length;
  bool declared;
  EngineError e = check_response_fields(headers, &length, &declared);
  if (!ok(e)) return e;
  // A 204 may not declare a length at all. A 304 may, but the bodyless mark below keeps it from
  // being enforced.
  if (declared && status == 204) return EngineError::H3Error;
  uint8_t digits[3];
  status_digits(status, digits);
  e = build_status_fields(s, digits, headers);
  if (!ok(e)) return e;
  if (!within_peer_limit(s, view_of(s.field_scratch))) return EngineError::H3Error;

  const size_t sections = s.encoder.outstanding.size();
  e = open_control_stream(s);
  if (ok(e)) e = encode_headers_frame(s, id, view_of(s.field_scratch));
  // The mark makes send_data_h3 refuse payload and end_message_h3 refuse trailers. It is set
  // before the write so that a failed allocation stops the head from going out.
  if (ok(e) && (status == 204 || status == 304)) {
    H3SendRecord* rec;
    e = send_record(s, id, &rec);
    if (ok(e)) rec->bodyless = true;
  }
  if (ok(e)) e = record_content_length(s, id, length, declared);
  if (ok(e)) e = write_stream(s, id, s.frame_scratch.slice(), false);
  if (!ok(e)) {
    forget_content_length(s, id);
    forget_unsent_sections(s, sections);
    return e;
  }
  // The head is already queued at this point, so later errors are returned without undoing
  // anything.
  e = set_send_state(s, id, 1);
  if (!ok(e)) return e;
  s.transport->flush();
  if (!end_stream) return EngineError::Ok;
  // A 200 that declares 5 bytes with end_stream set has its head flushed above and then fails
  // here, since 0 bytes were sent; the stream stays in state 1.
  e = finish_request_stream(s, id);
  if (!ok(e)) return e;
  s.transport->flush();
  return EngineError::Ok;
}

EngineError send_informational_h3(H3Session& s, uint64_t id, uint16_t status, FieldList headers) {
  // Nothing in this function raises the send state, so several interim heads can precede the final
  // one. Once send_response_h3 sets state 1, further interim heads are refused.
  if (s.client || !is_client_request_stream(id) || !peer_may_receive_on(s, id) || status < 100 || status > 199 ||
      status == 101 || send_state(s, id) > 0 || h3_stream_finished(s, id))
    return EngineError::H3Error;
  uint64_t length;
  bool declared;
  EngineError e = check_response_fields(headers, &length, &declared);
  if (!ok(e)) return e;
  // An interim head has no body to measure, so even a content-length of 0 is refused.
  if (declared) return EngineError::H3Error;
  uint8_t digits[3];
  status_digits(status, digits);
  e = build_status_fields(s, digits, headers);
  if (!ok(e)) return e;
  if (!within_peer_limit(s, view_of(s.field_scratch))) return EngineError::H3Error;
  const size_t sections = s.encoder.outstanding.size();
  e = open_control_stream(s);
  if (ok(e)) e = encode_headers_frame(s, id, view_of(s.field_scratch));
  if (ok(e)) e = write_stream(s, id, s.frame_scratch.slice(), false);
  if (!ok(e)) {
    forget_unsent_sections(s, sections);
    return e;
  }
  s.transport->flush();
  return EngineError::Ok;
}

EngineError send_data_h3(H3Session& s, uint64_t id, ByteSlice payload) {
  H3SendRecord* rec = s.sends.find(id);
  if (!rec || rec->state != 1) return EngineError::H3Error;
  if (rec->bodyless && !payload.empty()) return EngineError::H3Error;
  uint64_t sum = 0;
  if (rec->has_declared_length) {
    // With 10 declared and 6 sent, 4 more bytes make 10 and pass, while 5 make 11 and are refused.
    // The new total is stored only after the write, so a failure leaves the count at 6.
    if (__builtin_add_overflow(rec->data_sent, uint64_t(payload.len), &sum) || sum > rec->declared_length)
      return EngineError::H3Error;
  }
  s.frame_scratch.clear();
  EngineError e = append_h3_frame(s.frame_scratch, h3_frame::kData, payload);
  if (ok(e)) e = write_stream(s, id, s.frame_scratch.slice(), false);
  if (!ok(e)) return e;
  // Looked up afresh so that no pointer into s.sends is kept across the transport call.
  rec = s.sends.find(id);
  if (rec->has_declared_length) rec->data_sent = sum;
  s.transport->flush();
  return EngineError::Ok;
}

EngineError end_message_h3(H3Session& s, uint64_t id, FieldList trailers) {
  EngineError e;
  if (trailers.empty()) {
    e = finish_request_stream(s, id);
    if (!ok(e)) return e;
    s.transport->flush();
    return EngineError::Ok;
  }
  if (send_state(s, id) != 1 || is_bodyless(s, id)) return EngineError::H3Error;
  // The trailer frame carries the FIN, so no DATA could follow to make up a shortfall; the length
  // must already match.
  e = check_content_length_at_fin(s, id);
  if (!ok(e)) return e;
  for (const Field& f : trailers) {
    const ByteSlice name = f.name_slice(), value = f.value_slice();
    if (!is_h3_field_name(name) || !is_sendable_value(value)) return EngineError::H3Error;
    if (is_connection_specific(name) || !is_trailer_field_allowed(name)) return EngineError::H3Error;
  }
  if (!within_peer_limit(s, trailers)) return EngineError::H3Error;
  const size_t sections = s.encoder.outstanding.size();
  // The control stream needs no opening here, because state 1 is reached only after a head that
  // opened it.
  e = encode_headers_frame(s, id, trailers);
  if (ok(e)) e = write_stream(s, id, s.frame_scratch.slice(), true);
  if (!ok(e)) {
    forget_unsent_sections(s, sections);
    return e;
  }
  e = set_send_state(s, id, 2);
  if (!ok(e)) return e;
  s.transport->flush();
  return EngineError::Ok;
}

namespace {

// Stops the receive side of a stream being reset: the peer is asked to stop
// sending, a QPACK section still owed is cancelled, everything received is
// credited, and later data is discarded without events.
EngineError stop_receiving(H3Session& s, uint64_t id, uint64_t code) {
  H3Transport* t = s.transport;
  EngineError e = t->stop_sending(id, code);
  if (!ok(e)) return e == EngineError::OutOfMemory ? e : EngineError::H3Error;
  H3Stream* st = s.streams.find(id);
  if (!st) return EngineError::Ok;
  // Clearing the flag first means this section is cancelled once and no longer counts as owed.
  if (st->qpack_ack_owed) {
    st->qpack_ack_owed = false;
    s.instruction_scratch.clear();
    e = qpack_cancel_stream(s.instruction_scratch, id);
    if (ok(e)) e = write_qpack_decoder_stream(s, s.instruction_scratch.slice());
    if (!ok(e)) return e;
    st = s.streams.find(id);
  }
  t->credit_all_received(id);
  // With nothing left unconsumed, consume_data_h3 refuses any later non-zero length, so bytes
  // credited here are not credited a second time.
  st->unconsumed = 0;
  clear_parked_block(s, *st);
  st->state = h3_stream_state::Aborted;
  return EngineError::Ok;
}

}  // namespace

EngineError reset_stream_h3(H3Session& s, uint64_t id, uint64_t code) {
  if (code >= kMaxStreamId || !is_client_request_stream(id) || !peer_may_receive_on(s, id)) return EngineError::H3Error;
  H3Transport* t = s.transport;
  EngineError e;
  if (send_state(s, id) == 2 || h3_stream_finished(s, id)) {
    // Our side has ended: only a receive side still open is left to stop.
    const H3Stream* st = s.streams.find(id);
    // Ended and Aborted streams have nothing left to stop, so repeating a reset sends no second
    // STOP_SENDING and just flushes.
    if (st && st->state != h3_stream_state::Ended && st->state != h3_stream_state::Aborted) {
      e = stop_receiving(s, id, code);
      if (!ok(e)) return e;
    }
    t->flush();
    return EngineError::Ok;
  }
  e = t->reset_stream(id, code);
  if (!ok(e)) return e == EngineError::OutOfMemory ? e : EngineError::H3Error;
  e = stop_receiving(s, id, code);
  // State 2 comes last and discards the declared length, so a reset message is not held to its
  // content-length.
  if (ok(e)) e = set_send_state(s, id, 2);
  if (!ok(e)) return e;
  t->flush();
  return EngineError::Ok;
}

EngineError initiate_connection_h3(H3Session& s) {
  EngineError e = open_control_stream(s);
  if (!ok(e)) return e;
  s.transport->flush();
  return EngineError::Ok;
}

EngineError shutdown_h3(H3Session& s, uint64_t id) {
  // Only a server's ID has to be a request stream ID. Repeating the earlier GOAWAY value is
  // allowed and lowering it too: after 8, both 8 and 4 pass but 12 is refused.
  if (id >= kMaxStreamId || (!s.client && (id & 3) != 0) || (s.goaway_sent && id > s.goaway_sent_id))
    return EngineError::H3Error;
  EngineError e = open_control_stream(s);
  if (!ok(e)) return e;
  s.frame_scratch.clear();
  e = append_h3_goaway(s.frame_scratch, id);
  if (ok(e)) e = write_stream(s, h3_control_stream_id(s.client), s.frame_scratch.slice(), false);
  if (!ok(e)) return e;
  // Recorded only once the frame is queued, so a failed attempt does not tighten the limit for the
  // next call.
  s.goaway_sent = true;
  s.goaway_sent_id = id;
  s.transport->flush();
  return EngineError::Ok;
}

EngineError consume_data_h3(H3Session& s, uint64_t id, uint64_t length) {
  H3Stream* st = s.streams.find(id);
  if (!st || length > st->unconsumed) return EngineError::H3Error;
  s.transport->credit(id, length);
  st->unconsumed -= length;
  // A zero-length call never retires a stream, even one that has ended with nothing unconsumed.
  if (st->state == h3_stream_state::Ended && st->unconsumed == 0 && length > 0) {
    // The entry goes only if the transport agrees to retire the stream. `st` must not be used
    // after the drop.
    if (s.transport->retire(id)) drop_h3_stream(s, id);
  }
  s.transport->flush();
  return EngineError::Ok;
}

}  // namespace vask::http3
