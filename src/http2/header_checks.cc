/*
 * Decodes complete header blocks and decides what each one means for its stream: a request head, a
 * response head, trailers, or something to drop. Field rules are applied first, then the result is
 * stored on the stream record and reported through the event ring. A malformed message ends only
 * its stream, whereas decoder and memory errors are returned to the caller. Accepted regular
 * fields are collected in event_fields with a parallel list of origins, and both are cleared when
 * the next head is validated.
 */
#include "http2/header_checks.h"

#include <string_view>

#include <array>

#include "common/field_syntax.h"
#include "http2/frame.h"
#include "http2/hpack_static_table.h"

namespace vask {

namespace {

// What a received field name is to the head checks. Bad is an empty name,
// an unknown pseudo-header is OtherPseudo, and a regular name that is not a
// lower-case token or is connection-specific is Bad too.
enum class NameKind : uint8_t {
  Regular, Bad, Te, Host, ContentLength, Method, Path, Scheme, Authority, Protocol, Status, OtherPseudo,
};

NameKind kind_of(ByteSlice name) {
  if (name.empty()) return NameKind::Bad;
  // Pseudo-headers are sorted out before the token check below, because a colon is not a token
  // character.
  if (name[0] == ':') {
    if (name.equals(":method")) return NameKind::Method;
    if (name.equals(":path")) return NameKind::Path;
    if (name.equals(":scheme")) return NameKind::Scheme;
    if (name.equals(":authority")) return NameKind::Authority;
    if (name.equals(":protocol")) return NameKind::Protocol;
    if (name.equals(":status")) return NameKind::Status;
    return NameKind::OtherPseudo;
  }
  if (!is_lower_token(name) || is_connection_specific(name)) return NameKind::Bad;
  if (name.equals("te")) return NameKind::Te;
  if (name.equals("host")) return NameKind::Host;
  if (name.equals("content-length")) return NameKind::ContentLength;
  return NameKind::Regular;
}

// A name from the static table is known by its index: its kind is read
// from a table made once from the same rules.
NameKind kind_of(ByteSlice name, HpackOrigin origin) {
  // Built on the first call. HPACK counts static entries from 1 and the array holding them counts
  // from 0, hence the i - 1.
  static const std::array<NameKind, kHpackStaticCount + 1> kStaticKinds = [] {
    std::array<NameKind, kHpackStaticCount + 1> kinds{};
    for (size_t i = 1; i <= kHpackStaticCount; ++i) kinds[i] = kind_of(ByteSlice(kHpackStaticTable[i - 1].name));
    return kinds;
  }();
  // Only static indices have a fixed name; a literal or a higher index is classified by its bytes.
  if (origin != kHpackLiteral && origin <= kHpackStaticCount) return kStaticKinds[origin];
  return kind_of(name);
}


bool is_valid_value(ByteSlice v) {
  if (v.empty()) return true;
  auto ws = [](uint8_t c) { return c == ' ' || c == '\t'; };
  // The last test holds only if the run of permitted bytes reaches the end of the value.
  return !ws(v[0]) && !ws(v[v.len - 1]) && span_of(kFieldValueByte, v.ptr, v.len) == v.len;
}

// Decimal digits fitting 64 bits, equal to any earlier declaration.
bool read_content_length(ByteSlice v, bool* has, uint64_t* value) {
  uint64_t n = 0;
  if (!parse_content_length(v, &n)) return false;
  // Repeated equal lengths are accepted: 5 then 5 passes, 5 then 7 fails and leaves the first
  // number in place.
  if (*has && *value != n) return false;
  *has = true;
  *value = n;
  return true;
}

bool starts_with_colon(ByteSlice name) { return name.len != 0 && name[0] == ':'; }

EngineError queue_response(H2Engine& e, uint32_t id, uint16_t status) {
  EngineEvent ev;
  ev.kind = h2_kind::Response;
  ev.response = ResponsePayload{};
  ev.response.version = ByteSlice("2", 1);
  // The event borrows the list instead of copying it, so event_fields must stay unchanged until
  // the event has been used.
  ev.response.fields = view_of(e.event_fields);
  ev.response.stream_id = id;
  ev.response.status = status;
  push_h2_event(e, ev);
  return EngineError::Ok;
}

// Checks a response head; on success `e.event_fields` holds its regular
// fields and `*status` the status.
bool validate_response(H2Engine& e, FieldList fields, const HpackFieldOrigin* origins, uint16_t* status,
                       bool* has_cl, uint64_t* cl, bool* oom) {
  // Both lists are cleared and filled together, so that event_origins[i] describes
  // event_fields[i].
  e.event_fields.clear();
  e.event_origins.clear();
  bool seen_status = false, seen_regular = false;
  for (size_t i = 0; i < fields.count; ++i) {
    const Field& f = fields[i];
    ByteSlice name = f.name_slice(), value = f.value_slice();
    const NameKind kind = kind_of(name, origins[i].name);
    if (starts_with_colon(name)) {
      // :status must come once, ahead of the regular fields, and no other pseudo-header is
      // accepted in a response.
      if (seen_regular || seen_status || kind != NameKind::Status) return false;
      if (value.len != 3) return false;
      uint16_t code = 0;
      for (uint8_t c : value) {
        if (c < '0' || c > '9') return false;
        // "204" builds up as 2, 20, 204; the length check above keeps the number within three
        // digits.
        code = uint16_t(code * 10 + (c - '0'));
      }
      // 101 is excluded because HTTP/2 has no Switching Protocols response.
      if (code < 100 || code > 599 || code == 101) return false;
      *status = code;
      seen_status = true;
      continue;
    }
    seen_regular = true;
    if (kind == NameKind::Bad || !is_valid_value(value)) return false;
    if (kind == NameKind::ContentLength && !read_content_length(value, has_cl, cl)) return false;
    if (!ok(e.event_fields.push_back(f)) || !ok(e.event_origins.push_back(origins[i]))) {
      *oom = true;
      // The separate flag lets the caller tell a memory failure, which it returns as an error,
      // from a malformed head, which ends only the stream.
      return false;
    }
  }
  // A block without :status, including an empty one, is malformed.
  return seen_status;
}

// The peer ended its side with this header block.
EngineError finish_end_stream(H2Engine& e, H2Stream& s, FieldList trailers, bool emit) {
  // The state has to advance first, because check_end_of_stream drops the record once both sides
  // are closed. The caller must not use `s` after this call.
  advance_on_end_stream_received(s);
  return check_end_of_stream(e, s, trailers, emit);
}

}  // namespace

// Checks a single field by its bytes alone, without origins; process_header_block uses it for
// trailers. The two output arguments carry the content length from one field to the next, so
// conflicting repeats are caught.
bool check_received_field(const Field& f, bool* has_content_length, uint64_t* content_length) {
  ByteSlice name = f.name_slice(), value = f.value_slice();
  if (!is_lower_token(name) || !is_valid_value(value) || is_connection_specific(name)) return false;
  if (name.equals("content-length") && !read_content_length(value, has_content_length, content_length)) return false;
  return true;
}

// Makes one pass over the fields, saving pseudo-headers and host aside and copying the other
// regular fields to event_fields, then checks the combinations and adds a single host field at the
// end. Method, target and the other slices in `*out` still point at the caller's bytes, which must
// outlive the event.
EngineError validate_h2_request_fields(H2Engine& e, FieldList fields, const HpackFieldOrigin* origins,
                                       uint32_t stream_id, RequestPayload* out, bool* has_cl, uint64_t* cl) {
  constexpr HpackFieldOrigin kLiteral{kHpackLiteral, kHpackLiteral, kHpackLiteral};
  e.event_fields.clear();
  e.event_origins.clear();
  *has_cl = false;
  *cl = 0;
  if (fields.empty()) return EngineError::Malformed;
  ByteSlice method, scheme, path, authority, protocol, host;
  HpackOrigin authority_origin = kHpackLiteral, host_origin = kHpackLiteral;
  bool has_method = false, has_scheme = false, has_path = false, has_authority = false, has_protocol = false,
       has_host = false, seen_regular = false;
  for (size_t i = 0; i < fields.count; ++i) {
    const Field& f = fields[i];
    const HpackFieldOrigin& origin = origins != nullptr ? origins[i] : kLiteral;
    ByteSlice name = f.name_slice(), value = f.value_slice();
    const NameKind kind = kind_of(name, origin.name);
    if (kind == NameKind::Bad || !is_valid_value(value)) return EngineError::Malformed;
    // Reading the first byte is fine here, since an empty name was classified as Bad and rejected
    // above.
    if (name[0] == ':') {
      if (seen_regular) return EngineError::Malformed;
      // Stores a pseudo-header's value and fails on its second appearance, even when both values
      // are equal.
      auto take = [&](bool* seen, ByteSlice* slot) {
        if (*seen) return false;
        *seen = true;
        *slot = value;
        return true;
      };
      switch (kind) {
        case NameKind::Method:
          if (!take(&has_method, &method) || !is_token(value)) return EngineError::Malformed;
          break;
        case NameKind::Path:
          if (!take(&has_path, &path)) return EngineError::Malformed;
          break;
        case NameKind::Scheme:
          if (!take(&has_scheme, &scheme) || value.empty()) return EngineError::Malformed;
          break;
        case NameKind::Authority:
          if (!take(&has_authority, &authority)) return EngineError::Malformed;
          authority_origin = origin.value;
          break;
        case NameKind::Protocol:
          if (!take(&has_protocol, &protocol) || !is_token(value)) return EngineError::Malformed;
          break;
        // :status and unknown pseudo-headers end up here.
        default: return EngineError::Malformed;
      }
      continue;
    }
    seen_regular = true;
    // The TE token is case-insensitive; "trailers" is the one allowed.
    if (kind == NameKind::Te && !equals_ignore_case(value, "trailers")) return EngineError::Malformed;
    if (kind == NameKind::Host) {
      // Repeated host fields must match byte for byte. They are not copied to the list here, so
      // the application sees one host field however many arrived.
      if (has_host && !host.equals(value)) return EngineError::Malformed;
      if (!has_host) {
        host = value;
        host_origin = origin.value;
      }
      has_host = true;
      continue;
    }
    if (kind == NameKind::ContentLength && !read_content_length(value, has_cl, cl)) return EngineError::Malformed;
    if (!ok(e.event_fields.push_back(f)) || !ok(e.event_origins.push_back(origin))) return EngineError::OutOfMemory;
  }
  if (!has_method || !has_scheme || !has_path || path.empty()) return EngineError::Malformed;
  // :protocol belongs to extended CONNECT, which also needs a non-empty :authority.
  if (has_protocol && (!method.equals("CONNECT") || !has_authority || authority.empty())) return EngineError::Malformed;
  if (has_authority && has_host && !authority.equals(host)) return EngineError::Malformed;
  if (has_authority || has_host) {
    // When both are present they are equal at this point, so the choice only affects which origin
    // is recorded.
    ByteSlice a = has_authority ? authority : host;
    e.authority_bytes.clear();
    if (!ok(e.authority_bytes.append(a))) return EngineError::OutOfMemory;
    // The copy has the bytes of the field it came from: its value may share
    // that field's objects. The name is written here, a literal.
    HpackFieldOrigin host_field{kHpackLiteral, has_authority ? authority_origin : host_origin, kHpackLiteral};
    if (!ok(e.event_fields.push_back(Field::of(ByteSlice("host", 4), e.authority_bytes.slice()))) ||
        !ok(e.event_origins.push_back(host_field)))
      return EngineError::OutOfMemory;
  }
  // "/a?b=1" gives q = 2, path "/a" and query "b=1". Without a question mark q equals the length
  // and the query is empty.
  size_t q = 0;
  while (q < path.len && path[q] != '?') ++q;
  *out = RequestPayload{};
  out->method = method;
  out->target = path;
  out->path = path.sub(0, q);
  out->query = q < path.len ? path.from(q + 1) : ByteSlice();
  out->protocol = has_protocol ? protocol : ByteSlice();
  out->has_protocol = has_protocol;
  out->version = ByteSlice("2", 1);
  // The view is taken after the last push_back, as growing the list may move its storage.
  out->fields = view_of(e.event_fields);
  out->stream_id = stream_id;
  out->expect_continue = false;
  out->end_stream = false;
  return EngineError::Ok;
}

void push_rst_stream_event(H2Engine& e, uint32_t id, uint32_t code) {
  EngineEvent ev;
  ev.kind = h2_kind::RstStream;
  ev.rst_stream = RstStreamPayload{id, code};
  push_h2_event(e, ev);
}

// Ends a stream because of an error: its record goes, its ID is remembered as silently closed, and
// the application gets an RstStream event. Any H2Stream pointer or reference the caller holds for
// this ID is dangling afterwards. Ok means the connection carries on, not that the stream
// survived.
EngineError fail_h2_stream(H2Engine& e, uint32_t id, uint32_t code) {
  drop_h2_stream(e, id);
  note_silently_closed(e, id);
  e.resets_counted += 1;
  // With a limit of 256, the 257th counted reset returns an error for the connection and queues no
  // event.
  if (e.max_resets != 0 && e.resets_counted > e.max_resets) return EngineError::EnhanceYourCalm;
  push_rst_stream_event(e, id, code);
  return EngineError::Ok;
}

EngineError check_end_of_stream(H2Engine& e, H2Stream& s, FieldList trailers, bool emit) {
  // A bodyless response may declare a length, as a 304 can, so only received bytes count against
  // it. Otherwise a declared 10 with 7 received is a violation, and a missing declaration allows
  // any size.
  bool violation = s.bodyless ? s.body_received != 0 : (s.has_content_length && s.content_length != s.body_received);
  if (violation) return fail_h2_stream(e, s.id, kH2ProtocolError);
  if (emit) {
    EngineEvent ev;
    ev.kind = h2_kind::EndOfMessage;
    ev.end_of_message = EndOfMessagePayload{trailers, s.id};
    push_h2_event(e, ev);
  }
  // Both sides are done: nothing more can happen on this stream.
  if (s.state == H2StreamState::Closed && s.nothing_parked()) drop_h2_stream(e, s.id);
  return EngineError::Ok;
}

EngineError process_header_block(H2Engine& e) {
  const uint32_t id = e.block_stream_id;
  const bool end_stream = e.block_end_stream;
  e.block_open = false;
  // Decoding comes before the discard and refuse checks because the HPACK dynamic table is shared
  // by the whole connection. Skipping a block would leave the table out of step with the peer's
  // and corrupt later headers.
  EngineError err = hpack_decode_block(e.hpack, e.header_fragment.slice());
  if (!ok(err)) return err == EngineError::CompressionError ? err : EngineError::MessageTooLong;
  if (e.block_discard) return EngineError::Ok;
  // A refused stream is remembered and reported, but unlike a failed one it does not add to
  // resets_counted.
  if (e.block_refuse) {
    note_silently_closed(e, id);
    push_rst_stream_event(e, id, kH2RefusedStream);
    return EngineError::Ok;
  }
  H2Stream* s = e.streams.find(id);
  if (!s) return EngineError::Ok;
  FieldList fields = hpack_decoded_fields(e.hpack);

  if (e.block_trailers) {
    // Trailers are the last thing a peer sends on a stream, so they must carry END_STREAM.
    if (!end_stream) return fail_h2_stream(e, id, kH2ProtocolError);
    // These stay local: a length among the trailers does not replace the one stored from the head.
    bool has_cl = false;
    uint64_t cl = 0;
    for (const Field& f : fields) {
      if (starts_with_colon(f.name_slice()) || !check_received_field(f, &has_cl, &cl) ||
          !is_trailer_field_allowed(f.name_slice()))
        return fail_h2_stream(e, id, kH2ProtocolError);
    }
    return finish_end_stream(e, *s, fields, true);
  }

  if (e.is_client) {
    uint16_t status = 0;
    bool has_cl = false, oom = false;
    uint64_t cl = 0;
    if (!validate_response(e, fields, hpack_decoded_origins(e.hpack), &status, &has_cl, &cl, &oom)) {
      if (oom) return EngineError::MessageTooLong;
      return fail_h2_stream(e, id, kH2ProtocolError);
    }
    if (status < 200) {
      // An interim response such as 103 has to be followed by a final one, so it cannot end the
      // stream. The stream record is left untouched for that final head.
      if (end_stream) return fail_h2_stream(e, id, kH2ProtocolError);
      return queue_response(e, id, status);
    }
    s->head_received = true;
    s->has_content_length = has_cl;
    s->content_length = cl;
    // These statuses have no body, so check_end_of_stream will require zero received bytes
    // whatever length was declared.
    if (status == 204 || status == 304) s->bodyless = true;
    queue_response(e, id, status);
    // This can queue a second event, EndOfMessage, right after the Response.
    if (end_stream) return finish_end_stream(e, *s, FieldList{}, true);
    return EngineError::Ok;
  }

  RequestPayload req;
  bool has_cl = false;
  uint64_t cl = 0;
  err = validate_h2_request_fields(e, fields, hpack_decoded_origins(e.hpack), id, &req, &has_cl, &cl);
  if (err == EngineError::OutOfMemory) return EngineError::MessageTooLong;
  if (!ok(err)) return fail_h2_stream(e, id, kH2ProtocolError);
  s->head_received = true;
  s->has_content_length = has_cl;
  s->content_length = cl;
  EngineEvent ev;
  ev.kind = h2_kind::Request;
  ev.request = req;
  if (end_stream) {
    // Tested before the Request is queued, so the application does not get a request whose stream
    // has already failed.
    if (has_cl && cl != 0) return fail_h2_stream(e, id, kH2ProtocolError);
    ev.request.end_stream = true;
    push_h2_event(e, ev);
    // No EndOfMessage follows, because the Request event itself says that the message has ended.
    return finish_end_stream(e, *s, FieldList{}, false);
  }
  push_h2_event(e, ev);
  return EngineError::Ok;
}

}  // namespace vask
