/*
 * Turns the bytes QUIC has buffered for each stream into queued session events, and answers bad
 * input with a stream abort or a connection close. A receive pass serves the peer's unidirectional
 * streams first, then request streams, whose frames are parsed in a loop over the readable bytes
 * and applied to a per-stream record. A header section that needs table entries not yet received
 * is copied into that record and stops its stream until a retry decodes it. Errors travel on two
 * channels: a returned EngineError ends the whole pass, while a nonzero stream error code comes
 * back with Ok and makes the caller abort just that stream. Record pointers are looked up again
 * after steps that may insert into or erase from the stream map.
 */
#include "http3/h3_stream_processor.h"

#include <cstdlib>
#include <cstring>

#include "common/invariant.h"
#include "http3/h3_control_streams.h"
#include "http3/h3_field_validation.h"
#include "http3/h3_frame.h"
#include "http3/h3_send.h"
#include "http3/qpack_decoder.h"

namespace vask::http3 {

namespace {

// Points at static storage, so events can carry it without an arena copy.
const ByteSlice kVersion3("3", 1);

// On a client PUSH_PROMISE is dealt with before this test is reached, so its entry here matters
// for servers.
bool is_control_frame(uint64_t type) {
  return type == h3_frame::kCancelPush || type == h3_frame::kSettings || type == h3_frame::kPushPromise ||
         type == h3_frame::kGoaway || type == h3_frame::kMaxPushId;
}

// An existing record is returned untouched; a new one starts zeroed, which means AwaitingHead with
// nothing received. The pointer lasts until the next insert or erase on s.streams.
EngineError get_or_create_stream(H3Session& s, uint64_t id, H3Stream** out) {
  return s.streams.insert(id, H3Stream{}, out);
}

// Sets the flag on the send record, creating one only to store true. Clearing the flag of an
// unknown stream does nothing, so that path cannot run out of memory.
EngineError mark_bodyless(H3Session& s, uint64_t id, bool value) {
  H3SendRecord* rec = s.sends.find(id);
  if (!rec && value) {
    EngineError e = s.sends.insert(id, H3SendRecord{}, &rec);
    if (!ok(e)) return e;
  }
  if (rec) rec->bodyless = value;
  return EngineError::Ok;
}

// Tells the peer's encoder that a section of this stream will not be acknowledged. The flag is
// cleared before anything is written, so a reset followed by an abort sends one cancellation, not
// two.
EngineError emit_cancel_if_owed(H3Session& s, uint64_t id) {
  H3Stream* st = s.streams.find(id);
  if (!st || !st->qpack_ack_owed) return EngineError::Ok;
  st->qpack_ack_owed = false;
  s.instruction_scratch.clear();
  EngineError e = qpack_cancel_stream(s.instruction_scratch, id);
  if (!ok(e)) return e;
  return write_qpack_decoder_stream(s, s.instruction_scratch.slice());
}

EngineError emit_section_ack(H3Session& s, uint64_t id) {
  s.instruction_scratch.clear();
  EngineError e = qpack_section_ack(s.instruction_scratch, id);
  if (!ok(e)) return e;
  return write_qpack_decoder_stream(s, s.instruction_scratch.slice());
}

// How one header section fared.
enum class SectionOutcome : uint8_t { Done, Parked, StillBlocked };

// Decodes a head or trailer section of stream `id` and applies it: events,
// stream state, acknowledgements. `ends_stream`: nothing follows the section
// on a complete stream. `retrying`: the section is the stream's parked block.
// A stream error comes back in *stream_error with Ok.
EngineError apply_section(H3Session& s, uint64_t id, ByteSlice section, bool trailers, bool ends_stream,
                          bool retrying, SectionOutcome* outcome, uint64_t* stream_error) {
  *outcome = SectionOutcome::Done;
  *stream_error = 0;
  EngineError e;
  FieldList trailer_fields;
  {
    H3Stream* st = s.streams.find(id);
    VASK_INVARIANT(st != nullptr);
    if (trailers) {
      e = decode_trailer_section(s.decoder, section, st->trailers != nullptr, &trailer_fields, stream_error);
    } else if (s.client) {
      e = decode_response_section(s.decoder, section, &s.response_head, stream_error);
    } else {
      e = decode_request_section(s.decoder, section, &s.request_head, stream_error);
    }
    // Blocked means the section refers to dynamic table entries that have not arrived. The first
    // attempt parks a copy; a retry leaves the existing copy in place for the next round.
    if (e == EngineError::Blocked) {
      if (retrying) {
        *outcome = SectionOutcome::StillBlocked;
        return EngineError::Ok;
      }
      *outcome = SectionOutcome::Parked;
      return park_blocked_section(s, *st, section, trailers);
    }
    // The decoder is shared by all streams of the connection, so a broken section is fatal to the
    // connection and not just to this stream.
    if (e == EngineError::H3Error)
      return h3_connection_error(s, h3_error::kQpackDecompressionFailed, "bad QPACK field section");
    if (!ok(e)) return e;
    // Recorded before the stream error check, so that when the caller aborts the stream,
    // emit_cancel_if_owed still finds the debt and sends a cancellation in place of the
    // acknowledgement.
    if (s.decoder.required_insert_count > 0) st->qpack_ack_owed = true;
    if (*stream_error != 0) return EngineError::Ok;
    // After a stream error this is not reached; abort_request_stream then frees the block.
    if (retrying) clear_parked_block(s, *st);
  }
  // A section that used no dynamic entries has a required insert count of 0 and must not be
  // acknowledged. Stream errors found further down come after the acknowledgement, so the abort
  // they cause sends no cancellation.
  const bool ack = s.decoder.required_insert_count > 0;
  if (ack) {
    s.streams.find(id)->qpack_ack_owed = false;
    e = emit_section_ack(s, id);
    if (!ok(e)) return e;
  }

  H3Stream* st = s.streams.find(id);
  if (trailers) {
    // The trailers are kept on the record and not queued here; finish_message hands them out with
    // EndOfMessage once the stream is complete.
    e = set_stream_trailers(*st, trailer_fields);
    if (!ok(e)) return e;
    st->state = h3_stream_state::TrailersSeen;
    return EngineError::Ok;
  }

  EngineEvent ev;
  if (s.client) {
    const H3ResponseHead& h = s.response_head;
    ev.kind = h3_kind::Response;
    ev.response.status = h.status;
    ev.response.version = kVersion3;
    ev.response.stream_id = id;
    e = dupe_event_fields(s, view_of(h.headers), &ev.response.fields);
    if (ok(e)) e = push_h3_event(s, ev);
    if (!ok(e)) return e;
    // An interim response leaves the state at AwaitingHead, so the next HEADERS frame is read as
    // another head and not as trailers. With 103 followed by 200, both give a Response event, but
    // only the 200 moves the stream to HeadSeen.
    if (h.status >= 200) {
      st->state = h3_stream_state::HeadSeen;
      st->content_length = h.content_length;
      st->has_content_length = h.has_content_length;
      if (h.status == 204 || h.status == 304 || st->request_was_head) st->bodyless = true;
    }
    return EngineError::Ok;
  }

  const H3RequestHead& h = s.request_head;
  // process_message_stream rejects late requests before parsing, but a retry decodes first, so the
  // limit is checked again here. A request parked before GOAWAY was sent is thus refused before
  // its event is queued.
  if (retrying && s.goaway_sent && id >= s.goaway_sent_id) {
    *stream_error = h3_error::kRequestRejected;
    return EngineError::Ok;
  }
  // The length mismatch is already certain, so the request is refused before the application sees
  // it. With content-length 5 and nothing after the head, no Request event is queued.
  if (ends_stream && h.has_content_length && h.content_length != 0) {
    *stream_error = h3_error::kMessageError;
    return EngineError::Ok;
  }
  ev.kind = h3_kind::Request;
  RequestPayload& r = ev.request;
  // The request head is session scratch that the next decode reuses, so each part is copied into
  // the arena before the event refers to it.
  e = dupe_event_bytes(s, h.method, &r.method);
  if (ok(e)) e = dupe_event_bytes(s, h.target, &r.target);
  if (ok(e)) e = dupe_event_bytes(s, h.path, &r.path);
  if (ok(e)) e = dupe_event_bytes(s, h.query, &r.query);
  if (ok(e)) e = dupe_event_fields(s, view_of(h.headers), &r.fields);
  if (!ok(e)) return e;
  r.version = kVersion3;
  r.has_protocol = false;
  r.stream_id = id;
  r.expect_continue = false;
  r.end_stream = ends_stream;
  e = push_h3_event(s, ev);
  if (!ok(e)) return e;
  // The answer to a HEAD request has no body. The note goes on the send record, which may not
  // exist yet because nothing has been sent.
  if (h.is_head) {
    e = mark_bodyless(s, id, true);
    if (!ok(e)) return e;
  }
  st = s.streams.find(id);
  st->content_length = h.content_length;
  st->has_content_length = h.has_content_length;
  // The Request event already carried end_stream, so finish_message must not queue an EndOfMessage
  // as well.
  st->end_in_head = ends_stream;
  st->state = h3_stream_state::HeadSeen;
  return EngineError::Ok;
}

// Outcome of one frame on a request/response stream.
struct FrameResult {
  // HTTP/3 error code to abort the stream with; 0 means no error.
  uint64_t stream_error = 0;
  // Stops the frame loop, since later frames must wait until the parked section is decoded.
  bool parked = false;
};

// Checks a DATA frame header of `length` payload bytes against the stream.
EngineError begin_data_frame(H3Session& s, uint64_t id, uint64_t length, FrameResult* res) {
  H3Stream* st = s.streams.find(id);
  // DATA after trailers ends up here as well as DATA before the head. On a client, an interim
  // response alone does not permit DATA.
  if (st->state != h3_stream_state::HeadSeen) {
    return h3_connection_error(s, h3_error::kFrameUnexpected,
                               s.client ? "DATA before response HEADERS" : "DATA before HEADERS");
  }
  uint64_t sum;
  // The whole frame is judged from its header, before any payload is delivered. With
  // content-length 10 and 6 bytes received, a 5-byte frame gives 11 and fails. data_received
  // itself is advanced in deliver_data, so a frame arriving in pieces is not counted twice.
  if ((s.client && st->bodyless && length > 0) || __builtin_add_overflow(st->data_received, length, &sum) ||
      (st->has_content_length && sum > st->content_length))
    res->stream_error = h3_error::kMessageError;
  return EngineError::Ok;
}

// Room kept behind a Data event that starts where the previous one of its
// DATA frame ran out of room: a frame arriving faster than it is read joins
// this many bytes into one event.
constexpr size_t kDataEventRoom = 64 * 1024;

// Hands DATA payload bytes (non-empty) to the application. A later piece of
// one DATA frame (piece_of_frame: an earlier piece was handed out) joins that
// piece's event while it is still the unread end of the queue: the same
// bytes in the same order, in fewer events, so a receiver that reads a batch
// of datagrams before its events gets one per batch, not one per datagram.
EngineError deliver_data(H3Session& s, uint64_t id, ByteSlice payload, bool piece_of_frame = false) {
  // Only an unread event may grow, because the application may already hold the length of one it
  // has taken.
  EngineEvent* last = piece_of_frame && h3_unread_events(s) > 0 ? &s.events[s.events.size() - 1] : nullptr;
  const bool continues = last && last->kind == h3_kind::Data && last->data.stream_id == id;
  // extend fails when something else was allocated since or the block is full. The piece then gets
  // its own event, this time with room behind it so that later pieces can join.
  if (continues && s.arena.extend(last->data.bytes.ptr, last->data.bytes.len, payload.len)) {
    uint8_t* at = const_cast<uint8_t*>(last->data.bytes.ptr);
    std::memcpy(at + last->data.bytes.len, payload.ptr, payload.len);
    last->data.bytes.len += payload.len;
  } else {
    EngineEvent ev;
    ev.kind = h3_kind::Data;
    ev.data.stream_id = id;
    EngineError e = dupe_event_bytes(s, payload, &ev.data.bytes, continues ? kDataEventRoom : 0);
    if (ok(e)) e = push_h3_event(s, ev);
    if (!ok(e)) return e;
  }
  // unconsumed holds back the stream's retirement until the application has given the payload
  // back.
  H3Stream* st = s.streams.find(id);
  st->data_received += payload.len;
  st->unconsumed += payload.len;
  return EngineError::Ok;
}

EngineError handle_data_frame(H3Session& s, uint64_t id, const H3Frame& f, FrameResult* res) {
  EngineError e = begin_data_frame(s, id, f.payload.len, res);
  if (!ok(e) || res->stream_error != 0 || f.payload.empty()) return e;
  return deliver_data(s, id, f.payload);
}

// The header of a DATA frame whose payload has not fully arrived, if the
// bytes start with one: its size and payload length.
bool partial_data_header(ByteSlice bytes, size_t* header_size, uint64_t* length) {
  uint64_t type;
  size_t tl, ll;
  if (read_quic_varint(bytes, &type, &tl) != EngineError::Ok || type != h3_frame::kData) return false;
  if (read_quic_varint(bytes.from(tl), length, &ll) != EngineError::Ok) return false;
  *header_size = tl + ll;
  return true;
}

// Applies one complete frame. HEADERS is taken as head or trailers from the stream state alone;
// frames that do not belong on a message stream close the connection.
EngineError handle_frame(H3Session& s, uint64_t id, const H3Frame& f, bool ends_stream, FrameResult* res) {
  if (f.type == h3_frame::kData) return handle_data_frame(s, id, f, res);
  if (f.type == h3_frame::kHeaders) {
    const uint8_t state = s.streams.find(id)->state;
    const bool bodyless = s.streams.find(id)->bodyless;
    bool trailers;
    if (state == h3_stream_state::AwaitingHead) {
      trailers = false;
    } else if (state == h3_stream_state::HeadSeen && !(s.client && bodyless)) {
      // A second section after the final head is the trailers. A third section, or any section
      // after the head of a bodyless response, is a stream error.
      trailers = true;
    } else {
      res->stream_error = h3_error::kMessageError;
      return EngineError::Ok;
    }
    SectionOutcome outcome;
    EngineError e = apply_section(s, id, f.payload, trailers, ends_stream, false, &outcome, &res->stream_error);
    res->parked = outcome == SectionOutcome::Parked;
    return e;
  }
  if (is_h2_only_frame_type(f.type))
    return h3_connection_error(s, h3_error::kFrameUnexpected, "HTTP/2-only frame type");
  if (s.client && f.type == h3_frame::kPushPromise) {
    uint64_t push_id;
    size_t n;
    // Either way the connection closes; parsing the push ID only decides which error code is
    // reported.
    if (read_quic_varint(f.payload, &push_id, &n) == EngineError::Ok)
      return h3_connection_error(s, h3_error::kIdError, "PUSH_PROMISE for disabled push");
    return h3_connection_error(s, h3_error::kFrameError, "malformed PUSH_PROMISE");
  }
  if (is_control_frame(f.type)) {
    return h3_connection_error(s, h3_error::kFrameUnexpected,
                               s.client ? "control frame on a response stream" : "control frame on a request stream");
  }
  return EngineError::Ok;  // unknown and reserved frame types are skipped
}

// End of a complete stream the peer did not reset: the message must be whole.
EngineError finish_message(H3Session& s, uint64_t id, uint64_t* stream_error) {
  H3Stream* st = s.streams.find(id);
  if (st->state == h3_stream_state::AwaitingHead) {
    *stream_error = s.client ? h3_error::kMessageError : h3_error::kRequestIncomplete;
    return EngineError::Ok;
  }
  // A stream that has already ended can be processed again, for instance while payload is
  // unconsumed; returning here prevents a second EndOfMessage.
  if (st->state != h3_stream_state::HeadSeen && st->state != h3_stream_state::TrailersSeen)
    return EngineError::Ok;
  // A response to HEAD may declare a length, say 500, and carry no bytes, so the comparison is
  // skipped for bodyless responses.
  const bool check_length = !(s.client && st->bodyless) && st->has_content_length;
  if (check_length && st->data_received != st->content_length) {
    *stream_error = h3_error::kMessageError;
    return EngineError::Ok;
  }
  if (!st->end_in_head) {
    EngineEvent ev;
    ev.kind = h3_kind::EndOfMessage;
    ev.end_of_message.stream_id = id;
    EngineError e = copy_field_list(s, *st, &ev.end_of_message.trailers);
    if (ok(e)) e = push_h3_event(s, ev);
    if (!ok(e)) return e;
  }
  st->state = h3_stream_state::Ended;
  return EngineError::Ok;
}

// Last step of each processing run: reports a peer reset once, then tries to free the stream. If
// the transport will not retire it yet, the record stays and a later run tries again.
EngineError report_reset_and_retire(H3Session& s, uint64_t id) {
  H3Transport* t = s.transport;
  uint64_t code = 0;
  const bool reset = t->reset_received(id, &code);
  H3Stream* st = s.streams.find(id);
  if (!st) return EngineError::Ok;
  if (reset && !st->reset_reported) {
    EngineError e = emit_cancel_if_owed(s, id);
    if (!ok(e)) return e;
    // The application is not expected to give back payload of a reset stream, so everything
    // received is credited at once and the outstanding count is cleared.
    st = s.streams.find(id);
    t->credit_all_received(id);
    st->unconsumed = 0;
    EngineEvent ev;
    ev.kind = h3_kind::RstStream;
    ev.rst_stream.stream_id = id;
    ev.rst_stream.error_code = code;
    e = push_h3_event(s, ev);
    if (!ok(e)) return e;
    st->reset_reported = true;
  }
  // A message that ended normally stays until its payload is given back; a reset stream does not
  // wait.
  if ((st->state == h3_stream_state::Ended && st->unconsumed == 0) || reset) {
    if (t->retire(id)) drop_h3_stream(s, id);
  }
  return EngineError::Ok;
}

EngineError process_message_stream(H3Session& s, uint64_t id) {
  H3Transport* t = s.transport;
  H3Stream* st = s.streams.find(id);
  // Requests at or above the announced ID are refused unless their head was already delivered.
  // With goaway_sent_id 8, stream 4 goes on, while stream 8 is rejected if still awaiting its
  // head.
  if (!s.client && s.goaway_sent && id >= s.goaway_sent_id && (!st || st->state == h3_stream_state::AwaitingHead))
    return abort_request_stream(s, id, h3_error::kRequestRejected);
  // Without this check, a notification for a stream the transport no longer has would create an
  // empty record.
  if (!st && !t->has_receive_stream(id)) return EngineError::Ok;
  EngineError e = get_or_create_stream(s, id, &st);
  if (!ok(e)) return e;

  uint64_t reset_code;
  const bool reset = t->reset_received(id, &reset_code);
  // Bytes that still arrive after an abort are thrown away; the record exists only until the
  // transport lets the stream go.
  if (st->state == h3_stream_state::Aborted) {
    t->release(id, t->readable(id).len);
    if ((t->receive_complete(id) || reset) && t->retire(id)) drop_h3_stream(s, id);
    return EngineError::Ok;
  }

  // While a section is parked, later bytes stay unread in the transport, which keeps frames in
  // order. A reset is still handled at the end of the function.
  if (!st->parked_block) {
    const ByteSlice buf = t->readable(id);
    const bool complete = t->receive_complete(id);
    size_t consumed = 0;
    // Bytes that never reach the application as DATA payload and so are credited right away. A
    // DATA frame of 103 bytes with 100 of payload adds 3; a HEADERS frame of 50 adds all 50.
    uint64_t overhead = 0;
    FrameResult res;
    for (;;) {
      // Payload of a DATA frame that arrived in pieces goes out as it comes,
      // so a frame larger than the stream's window cannot stall the stream.
      st = s.streams.find(id);
      // The count survives between calls. For a 1000-byte frame with 400 bytes here, 400 are
      // delivered and 600 remain; the next call starts with payload and must not look for a frame
      // header.
      if (st->data_remaining > 0) {
        const size_t avail = buf.len - consumed;
        if (avail == 0) break;
        const size_t n = avail < st->data_remaining ? avail : size_t(st->data_remaining);
        e = deliver_data(s, id, buf.sub(consumed, n), st->data_piece_sent);
        if (!ok(e)) return e;
        st = s.streams.find(id);
        st->data_remaining -= n;
        st->data_piece_sent = st->data_remaining > 0;
        consumed += n;
        continue;
      }
      if (consumed >= buf.len) break;
      H3Frame f;
      if (parse_h3_frame_header(buf.from(consumed), &f) != EngineError::Ok) {
        size_t header_size;
        uint64_t length;
        // An incomplete frame of another type is left unconsumed and parsed again from its start
        // when more bytes arrive.
        if (!partial_data_header(buf.from(consumed), &header_size, &length)) break;
        e = begin_data_frame(s, id, length, &res);
        if (!ok(e)) return e;
        if (res.stream_error != 0) return abort_request_stream(s, id, res.stream_error);
        st = s.streams.find(id);
        st->data_remaining = length;
        st->data_piece_sent = false;
        consumed += header_size;
        overhead += header_size;
        continue;
      }
      // True only if this frame uses up the last buffered byte of a finished stream, as when a
      // 120-byte HEADERS frame fills a complete 120-byte buffer.
      const bool ends_stream = complete && consumed + f.total_size == buf.len;
      e = handle_frame(s, id, f, ends_stream, &res);
      if (!ok(e)) return e;
      if (res.stream_error != 0) return abort_request_stream(s, id, res.stream_error);
      // A parked section counts as consumed too, because the record now owns a copy of it.
      consumed += f.total_size;
      overhead += f.type == h3_frame::kData ? f.total_size - f.payload.len : f.total_size;
      if (res.parked) break;
    }
    st = s.streams.find(id);
    // A reset stream is cancelled, not ended: whatever arrived before the
    // reset (even a whole-looking message) is reported as the reset only.
    if (complete && !reset && !st->parked_block) {
      if (consumed < buf.len || st->data_remaining > 0)
        return h3_connection_error(s, h3_error::kFrameError, "stream ended with a truncated HTTP/3 frame");
      uint64_t stream_error = 0;
      e = finish_message(s, id, &stream_error);
      if (!ok(e)) return e;
      if (stream_error != 0) return abort_request_stream(s, id, stream_error);
    }
    st = s.streams.find(id);
    if (consumed > 0 || (complete && st->state == h3_stream_state::Ended)) {
      t->consume(id, consumed);
      t->credit(id, overhead);
    }
  }
  return report_reset_and_retire(s, id);
}

}  // namespace

// Saves a section that the decoder could not finish, because its frame is about to be consumed
// from the transport. Does nothing if the stream already has a parked block.
EngineError park_blocked_section(H3Session& s, H3Stream& st, ByteSlice section, bool is_trailers) {
  if (st.parked_block) return EngineError::Ok;
  // The limit holds across the connection: with 16 streams parked, the next one closes it.
  if (s.parked_count >= kH3MaxParkedStreams)
    return h3_connection_error(s, h3_error::kQpackDecompressionFailed, "too many blocked QPACK streams");
  // At least one byte is requested, since a null parked_block means that nothing is parked.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(section.len ? section.len : 1));
  if (!copy) return EngineError::OutOfMemory;
  if (section.len) std::memcpy(copy, section.ptr, section.len);
  st.parked_block = copy;
  st.parked_len = section.len;
  st.parked_is_trailers = is_trailers;
  // Lets an abort or reset before the section is decoded send the stream cancellation.
  st.qpack_ack_owed = true;
  ++s.parked_count;
  return EngineError::Ok;
}

// Ends both directions with `code` and discards what was received. The cancellation goes first,
// while the record that says whether one is owed still exists. The record is dropped if the
// transport retires the stream, and otherwise stays as Aborted to swallow later bytes.
EngineError abort_request_stream(H3Session& s, uint64_t id, uint64_t code) {
  H3Transport* t = s.transport;
  EngineError e = emit_cancel_if_owed(s, id);
  if (!ok(e)) return e;
  mark_bodyless(s, id, false);  // clearing never allocates
  e = t->reset_stream(id, code);
  if (ok(e)) e = t->stop_sending(id, code);
  if (!ok(e)) return e;
  H3Stream* st = s.streams.find(id);
  if (st) {
    t->credit_all_received(id);
    st->unconsumed = 0;
    // A parked section of an aborted stream will never be decoded.
    clear_parked_block(s, *st);
  }
  t->release(id, t->readable(id).len);
  if (t->retire(id)) {
    drop_h3_stream(s, id);
    return EngineError::Ok;
  }
  // A request refused before it had a record needs one now, or its later bytes would be processed
  // as a new stream.
  if (!st) {
    e = get_or_create_stream(s, id, &st);
    if (!ok(e)) return e;
  }
  st->state = h3_stream_state::Aborted;
  return EngineError::Ok;
}

// Decodes parked sections again and resumes the streams that got through. IDs are collected first
// because processing a stream can add or remove map entries. The batch of 64 has space for all 16
// streams that may be parked.
EngineError retry_blocked_streams(H3Session& s) {
  s.retry_ids.clear();
  for (size_t i = 0; i < s.streams.size() && s.retry_ids.size() < kH3RetryBatch; ++i) {
    if (s.streams.at(i).value.parked_block) {
      EngineError e = s.retry_ids.push_back(s.streams.at(i).id);
      if (!ok(e)) return e;
    }
  }
  // The walk uses its own copy: processing a stream reuses session scratch.
  const size_t n = s.retry_ids.size();
  uint64_t ids[kH3RetryBatch];
  if (n > 0) std::memcpy(ids, s.retry_ids.data(), n * sizeof(uint64_t));
  for (size_t i = 0; i < n; ++i) {
    const uint64_t id = ids[i];
    H3Stream* st = s.streams.find(id);
    if (!st || !st->parked_block) continue;
    // Decoded straight from the parked copy; apply_section frees it only
    // once the decode no longer needs it.
    const ByteSlice section(st->parked_block, st->parked_len);
    const bool trailers = st->parked_is_trailers;
    // The parked frame was already consumed, so an empty buffer on a complete stream means the
    // section was the last thing sent.
    const bool ends = s.transport->receive_complete(id) && s.transport->readable(id).len == 0;
    SectionOutcome outcome;
    uint64_t stream_error = 0;
    EngineError e = apply_section(s, id, section, trailers, ends, true, &outcome, &stream_error);
    if (!ok(e)) return e;
    if (outcome == SectionOutcome::StillBlocked) continue;
    if (stream_error != 0) {
      e = abort_request_stream(s, id, stream_error);
      if (!ok(e)) return e;
      continue;
    }
    // Handles the frames that queued up behind the section, and the end of the stream if it is
    // complete.
    e = process_h3_stream(s, id);
    if (!ok(e)) return e;
  }
  return EngineError::Ok;
}

EngineError process_h3_stream(H3Session& s, uint64_t id) {
  switch (classify_h3_stream(s.client, id)) {
    case H3StreamClass::RequestResponse: return process_message_stream(s, id);
    case H3StreamClass::PeerUni: return process_h3_uni_stream(s, id);
    case H3StreamClass::Ignored: return EngineError::Ok;
  }
  return EngineError::Ok;
}

// Processes every stream that received something since the last pass. The order matters:
// unidirectional streams carry SETTINGS and the QPACK inserts that request streams may depend on,
// so they go first.
EngineError h3_receive_pass(H3Session& s) {
  H3Transport* t = s.transport;
  s.received_ids.clear();
  EngineError e = t->take_received_streams(s.received_ids);
  if (!ok(e)) return e;
  // Nothing below touches received_ids, so it is walked in place.
  const Vec<uint64_t>& ids = s.received_ids;
  for (uint64_t id : ids) {
    if (classify_h3_stream(s.client, id) != H3StreamClass::PeerUni) continue;
    e = process_h3_stream(s, id);
    if (!ok(e)) return e;
  }
  if (!s.peer_settings_received) {
    // A lost or reordered datagram can let request streams overtake the
    // SETTINGS; they wait, in order, in the QUIC buffers, whose stream limits
    // and windows bound them.
    for (uint64_t id : ids) {
      // Low bits 00 mark a client-initiated bidirectional stream, the kind that carries requests.
      if ((id & 3) != 0) continue;
      bool held = false;
      // A stream reported in several passes before SETTINGS arrives is held once, at its first
      // position.
      for (uint64_t h : s.held_streams) held = held || h == id;
      if (!held && !ok(e = s.held_streams.push_back(id))) return e;
    }
  } else if (!s.held_streams.empty()) {
    // Held streams go before the ones from this pass, keeping arrival order. The list is emptied
    // only after all of them were processed without error.
    for (uint64_t id : s.held_streams) {
      e = process_h3_stream(s, id);
      if (!ok(e)) return e;
    }
    s.held_streams.reset();
  }
  for (uint64_t id : ids) {
    if (classify_h3_stream(s.client, id) == H3StreamClass::PeerUni) continue;
    // These were put on the held list above and must not be processed before SETTINGS.
    if (!s.peer_settings_received && (id & 3) == 0) continue;
    e = process_h3_stream(s, id);
    if (!ok(e)) return e;
  }
  return EngineError::Ok;
}

}  // namespace vask::http3
