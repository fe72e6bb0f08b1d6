#include "http1/h1_parser.h"

#include <cstring>
#include <new>

#include "common/invariant.h"
#include "http1/body_framing.h"
#include "http1/head_parser.h"
#include "http1/line_reader.h"
#include "http1/receive_buffer.h"

namespace vask {
namespace {

enum class Step : uint8_t { Yield, Continue };

EngineError fail(H1Engine& e, EngineError err) {
  e.state = H1ReceiveState::Failed;
  e.error = err;
  return err;
}

const uint8_t* unread(const H1Engine& e) { return e.recv_buf.data() + e.consumed; }
uint64_t avail(const H1Engine& e) { return e.recv_buf.size() - e.consumed; }

void set_kind(EngineEvent* out, uint8_t kind) {
  new (out) EngineEvent();  // zeroed in place, without a temporary to copy
  out->kind = kind;
}

void enter_body(H1Engine& e, const BodyFraming& fr) {
  switch (fr.kind) {
    case BodyFramingKind::None:
      e.state = e.is_client ? H1ReceiveState::EndOfMessage : H1ReceiveState::Done;
      break;
    case BodyFramingKind::ContentLength:
      e.state = H1ReceiveState::ContentLength;
      e.body_remaining = fr.length;
      break;
    case BodyFramingKind::Chunked:
      e.state = H1ReceiveState::Chunked;
      reset_chunk_decoder(e.chunk, e.max_line, e.strict);
      break;
    case BodyFramingKind::UntilClose:
      e.state = H1ReceiveState::UntilClose;
      break;
  }
}

bool version_is_1_0(ByteSlice v) { return v.equals("1.0"); }

EngineError finish_request(H1Engine& e, const RequestLine& rl, const HeadFacts& facts, EngineEvent* out) {
  // One Host at most in any version, and exactly one from HTTP/1.1 on: two
  // Hosts let the parties disagree on which authority a request is for.
  if (facts.host_count > 1) return EngineError::InvalidHeader;
  bool from_1_1 = rl.version[2] >= '1';
  if (from_1_1 && facts.host_count == 0) return EngineError::InvalidHeader;
  // HTTP/1.0 has no chunked coding: a 1.0 request with Transfer-Encoding
  // cannot be framed reliably (a 1.0 intermediary would ignore it).
  if (version_is_1_0(rl.version) && facts.framing.has_transfer_encoding) return EngineError::InvalidFraming;
  BodyFraming fr;
  EngineError err = decide_body_framing(facts.framing, FramingFlags{}, &fr);
  if (!ok(err)) return err;
  enter_body(e, fr);
  bool end_stream = fr.kind == BodyFramingKind::None;

  e.message_close = facts.conn_close || (version_is_1_0(rl.version) && !facts.conn_keep_alive);
  e.request_http10 = version_is_1_0(rl.version);
  e.upgrade_value = facts.conn_upgrade ? facts.upgrade : ByteSlice();
  e.head_pending = true;

  set_kind(out, h1_kind::Request);
  RequestPayload& p = out->request;
  p.method = rl.method;
  p.target = rl.target;
  const void* q = std::memchr(rl.target.ptr, '?', rl.target.len);
  if (q) {
    size_t qi = static_cast<const uint8_t*>(q) - rl.target.ptr;
    p.path = rl.target.sub(0, qi);
    p.query = rl.target.from(qi + 1);
  } else {
    p.path = rl.target;
    p.query = ByteSlice(rl.target.ptr + rl.target.len, 0);
  }
  p.protocol = ByteSlice();
  p.has_protocol = false;
  p.version = rl.version;
  p.fields = view_of(e.headers);
  p.stream_id = 0;
  // HTTP/1.0 has no interim responses: its 100-continue expectation is ignored.
  p.expect_continue = facts.expect_continue && from_1_1;
  p.end_stream = end_stream;
  return EngineError::Ok;
}

EngineError finish_response(H1Engine& e, const StatusLine& sl, const HeadFacts& facts, EngineEvent* out) {
  bool interim = sl.status < 200 && sl.status != 101;
  if (interim) {
    if (facts.framing.has_content_length || facts.framing.has_transfer_encoding) return EngineError::InvalidFraming;
  } else {
    take_h1_response_method(e);
    ByteSlice m = e.sent_method_slice();
    FramingFlags flags;
    flags.bodyless = response_has_no_body(m, sl.status);
    flags.forbids_transfer_encoding = response_forbids_transfer_encoding(m, sl.status);
    flags.is_response = true;
    BodyFraming fr;
    EngineError err = decide_body_framing(facts.framing, flags, &fr);
    if (!ok(err)) return err;
    enter_body(e, fr);
    // Transfer-Encoding from an HTTP/1.0 peer is suspect framing: the
    // message is read as declared, but the connection is not reused.
    bool v1_0 = version_is_1_0(sl.version);
    e.message_close = facts.conn_close || (v1_0 && !facts.conn_keep_alive) ||
                      (v1_0 && facts.framing.has_transfer_encoding) || fr.kind == BodyFramingKind::UntilClose;
    e.upgrade_value = ByteSlice();
    e.head_pending = true;
  }
  set_kind(out, h1_kind::Response);
  ResponsePayload& p = out->response;
  p.reason = sl.reason;
  p.version = sl.version;
  p.fields = view_of(e.headers);
  p.stream_id = 0;
  p.status = sl.status;
  return EngineError::Ok;
}

// Collects a head line by line: the start line, then the field lines with
// the facts the engine acts on. The first error is kept and later lines are
// ignored, so that the caller can go on checking the limits of the head.
struct HeadBuilder {
  RequestLine rl;
  StatusLine sl;
  HeadFacts facts;
  EngineError err = EngineError::Ok;

  void start_line(H1Engine& e, const LineResult& lr) {
    if (lr.status == LineStatus::Error) {
      err = lr.error == EngineError::BareLf ? EngineError::InvalidLine : lr.error;
      return;
    }
    err = e.is_client ? parse_status_line(lr.line, &sl) : parse_request_line(lr.line, &rl);
  }

  void field_line(H1Engine& e, ByteSlice line) {
    if (e.headers.size() >= e.max_headers) {
      err = EngineError::MessageTooLong;
      return;
    }
    Field f;
    err = parse_field_line(line, &f);
    if (ok(err)) interpret(f);
    if (ok(err) && !ok(e.headers.push_back(f))) err = EngineError::MessageTooLong;
  }

  void interpret(const Field& f) {
    if (field_may_be_interpreted(f.name_slice())) err = interpret_field(f, &facts);
  }

  EngineError finish(H1Engine& e, EngineEvent* out) {
    if (!ok(err)) return err;
    return e.is_client ? finish_response(e, sl, facts, out) : finish_request(e, rl, facts, out);
  }
};

LineResult field_line_error(const LineResult& lr) {
  LineResult r = lr;
  if (r.error == EngineError::BareLf) r.error = EngineError::InvalidHeader;
  return r;
}

// Parses the complete head of h bytes at the front of the unconsumed input
// (a head that arrived over several calls).
EngineError parse_head(H1Engine& e, uint64_t h, EngineEvent* out) {
  const uint8_t* base = unread(e);
  uint64_t fields_expected = e.line_count - 1;
  e.scan_pos = e.line_start = e.line_count = 0;
  e.consumed += h;

  LineCursor c{base, h, 0};
  HeadBuilder b;
  // The start line is checked before the fields so that a stray line in
  // front of it reports as a bad start line, not as a bad field.
  b.start_line(e, read_crlf_line(c, e.max_line, e.strict));
  if (!ok(b.err)) return b.err;
  e.headers.clear();
  if (!ok(e.headers.reserve(fields_expected))) return EngineError::MessageTooLong;
  for (;;) {
    LineResult lr = read_crlf_line(c, e.max_line, e.strict);
    if (lr.status == LineStatus::Error) return field_line_error(lr).error;
    if (lr.status == LineStatus::NoLine || lr.line.len == 0) break;
    b.field_line(e, lr.line);
    if (!ok(b.err)) return b.err;
  }
  return b.finish(e, out);
}

// What read_crlf_line makes of the line [start, lf) of a buffer.
LineResult line_before(const H1Engine& e, const uint8_t* start, uint64_t len) {
  LineResult r;
  if (len > e.max_line) {
    r.status = LineStatus::Error;
    r.error = EngineError::MessageTooLong;
  } else if (len > 0 && start[len - 1] == '\r') {
    r.status = LineStatus::Line;
    r.line = ByteSlice(start, len - 1);
  } else if (e.strict) {
    r.status = LineStatus::Error;
    r.error = EngineError::BareLf;
  } else {
    r.status = LineStatus::Line;
    r.line = ByteSlice(start, len);
  }
  return r;
}

// Room for the fields of most heads at once, so that a head does not grow
// the field list several times.
constexpr size_t kFieldsReserved = 32;

// Scans the head for its end, checking the limits at every line. A head
// that starts in this call is parsed in the same pass; one that started in
// an earlier call is parsed again from its first byte once complete.
EngineError head_state(H1Engine& e, EngineEvent* out) {
  const uint8_t* base = unread(e);
  uint64_t n = avail(e);
  uint64_t pos = e.scan_pos;
  bool one_pass = pos == 0;
  HeadBuilder b;
  if (one_pass) {
    e.headers.clear();
    (void)e.headers.reserve(kFieldsReserved);  // a failure shows at the first field stored
  }
  while (pos < n) {
    // A well-formed field line is found and parsed in one pass, straight
    // into its place at the end of the list; anything else is taken out
    // again and goes the general way below, with the same outcome.
    if (one_pass && ok(b.err) && e.line_count > 0 && e.headers.size() < e.max_headers &&
        ok(e.headers.push_back(Field{}))) {
      Field& f = e.headers.back();
      size_t cr = parse_crlf_field_line(base + pos, n - pos, &f);
      // A line at the length limit takes the general path, which tells
      // the limit counted with and without the CR apart.
      if (cr != 0 && cr < e.max_line) {
        uint64_t p = pos + cr + 1;
        if (p + 1 > e.max_head) return EngineError::MessageTooLong;
        b.interpret(f);
        e.line_count += 1;
        if (e.line_count - 1 > e.max_headers) return EngineError::MessageTooLong;
        e.scan_pos = e.line_start = pos = p + 1;
        continue;
      }
      e.headers.pop_back();
    }
    const void* hit = std::memchr(base + pos, '\n', n - pos);
    if (!hit) break;
    uint64_t p = static_cast<const uint8_t*>(hit) - base;
    uint64_t len = p - e.line_start;
    if (len > 0 && base[p - 1] == '\r') --len;
    if (len > e.max_line) return EngineError::MessageTooLong;
    if (p + 1 > e.max_head) return EngineError::MessageTooLong;
    if (len == 0 && e.line_count > 0) {
      if (!one_pass) return parse_head(e, p + 1, out);
      if (ok(b.err)) {
        LineResult lr = line_before(e, base + e.line_start, p - e.line_start);
        if (lr.status == LineStatus::Error) b.err = field_line_error(lr).error;
      }
      e.scan_pos = e.line_start = e.line_count = 0;
      e.consumed += p + 1;
      return b.finish(e, out);
    }
    if (one_pass && ok(b.err)) {
      LineResult lr = line_before(e, base + e.line_start, p - e.line_start);
      if (e.line_count == 0) {
        b.start_line(e, lr);
      } else if (lr.status == LineStatus::Error) {
        b.err = field_line_error(lr).error;
      } else {
        b.field_line(e, lr.line);
      }
    }
    e.line_count += 1;
    if (e.line_count >= 2 && e.line_count - 1 > e.max_headers) return EngineError::MessageTooLong;
    e.scan_pos = e.line_start = p + 1;
    pos = p + 1;
  }
  if (one_pass) e.headers.clear();  // parsed again once the head is complete
  e.scan_pos = n;
  if (n > e.max_head) return EngineError::MessageTooLong;
  if (n - e.line_start > e.max_line) return EngineError::MessageTooLong;
  if (!e.eof) {
    set_kind(out, h1_kind::NeedData);
    return EngineError::Ok;
  }
  if (n == 0) {
    e.state = H1ReceiveState::ConnectionClosed;
    set_kind(out, h1_kind::ConnectionClosed);
    return EngineError::Ok;
  }
  return EngineError::ProtocolError;
}

void yield_data(H1Engine& e, uint64_t n, EngineEvent* out) {
  set_kind(out, h1_kind::Data);
  out->data.bytes = ByteSlice(unread(e), n);
  out->data.stream_id = 0;
  e.consumed += n;
}

EngineError take_trailer_line(H1Engine& e, ByteSlice line) {
  if (e.trailers.size() >= e.max_trailers) return EngineError::MessageTooLong;
  e.trailer_size += line.len;
  if (e.trailer_size > e.max_trailer_bytes) return EngineError::MessageTooLong;
  uint64_t offset = e.trailer_bytes.size();
  if (!ok(e.trailer_bytes.append(line))) return EngineError::MessageTooLong;
  Field f;
  if (!ok(parse_field_line(ByteSlice(e.trailer_bytes.data() + offset, line.len), &f))) return EngineError::InvalidHeader;
  if (!is_trailer_field_allowed(f.name_slice())) return EngineError::InvalidHeader;
  if (!ok(e.trailers.push_back(Field{})) || !ok(e.trailer_spans.push_back(TrailerSpan{offset, line.len})))
    return EngineError::MessageTooLong;
  return EngineError::Ok;
}

// The copies may have moved while lines were appended: point the trailer
// fields at their final place.
void settle_trailers(H1Engine& e) {
  for (size_t i = 0; i < e.trailer_spans.size(); ++i) {
    const TrailerSpan& s = e.trailer_spans[i];
    Field f;
    EngineError err = parse_field_line(ByteSlice(e.trailer_bytes.data() + s.offset, s.length), &f);
    VASK_INVARIANT(ok(err));
    e.trailers[i] = f;
  }
}

EngineError chunked_state(H1Engine& e, EngineEvent* out, Step* step) {
  for (;;) {
    LineCursor c{unread(e), avail(e), 0};
    ChunkResult r = decode_chunked_body(e.chunk, c);
    if (!ok(r.error)) return r.error;
    switch (r.kind) {
      case ChunkResultKind::DataPiece:
        e.consumed += c.pos;
        set_kind(out, h1_kind::Data);
        out->data.bytes = r.bytes;
        out->data.stream_id = 0;
        *step = Step::Yield;
        return EngineError::Ok;
      case ChunkResultKind::TrailerLine: {
        e.consumed += c.pos;
        EngineError err = take_trailer_line(e, r.bytes);
        if (!ok(err)) return err;
        break;
      }
      case ChunkResultKind::Done:
        e.consumed += c.pos;
        settle_trailers(e);
        e.state = H1ReceiveState::EndOfMessage;
        *step = Step::Continue;
        return EngineError::Ok;
      case ChunkResultKind::NeedMore:
        e.consumed += c.pos;
        if (e.eof) return EngineError::ProtocolError;
        set_kind(out, h1_kind::NeedData);
        *step = Step::Yield;
        return EngineError::Ok;
    }
  }
}

EngineError dispatch(H1Engine& e, EngineEvent* out) {
  for (;;) {
    switch (e.state) {
      case H1ReceiveState::Head:
        return head_state(e, out);
      case H1ReceiveState::ContentLength: {
        if (e.body_remaining == 0) {
          e.state = H1ReceiveState::EndOfMessage;
          continue;
        }
        uint64_t n = avail(e);
        if (n > 0) {
          yield_data(e, n < e.body_remaining ? n : e.body_remaining, out);
          e.body_remaining -= out->data.bytes.len;
          return EngineError::Ok;
        }
        if (e.eof) return EngineError::ProtocolError;
        set_kind(out, h1_kind::NeedData);
        return EngineError::Ok;
      }
      case H1ReceiveState::Chunked: {
        Step step = Step::Yield;
        EngineError err = chunked_state(e, out, &step);
        if (!ok(err) || step == Step::Yield) return err;
        continue;
      }
      case H1ReceiveState::UntilClose: {
        uint64_t n = avail(e);
        if (n > 0) {
          yield_data(e, n, out);
          return EngineError::Ok;
        }
        if (e.eof) {
          e.state = H1ReceiveState::EndOfMessage;
          continue;
        }
        set_kind(out, h1_kind::NeedData);
        return EngineError::Ok;
      }
      case H1ReceiveState::EndOfMessage:
        e.state = H1ReceiveState::Done;
        set_kind(out, h1_kind::EndOfMessage);
        out->end_of_message.trailers = view_of(e.trailers);
        out->end_of_message.stream_id = 0;
        return EngineError::Ok;
      case H1ReceiveState::Done:
        set_kind(out, h1_kind::NeedData);
        return EngineError::Ok;
      case H1ReceiveState::ConnectionClosed:
        set_kind(out, h1_kind::ConnectionClosed);
        return EngineError::Ok;
      case H1ReceiveState::Failed:
        return e.error;
    }
    return EngineError::ProtocolError;
  }
}

}  // namespace

EngineError next_h1_event(H1Engine& e, EngineEvent* out) {
  if (e.state == H1ReceiveState::Failed) return e.error;
  compact_h1_buffer(e);
  EngineError err = dispatch(e, out);
  if (!ok(err)) return fail(e, err);
  return EngineError::Ok;
}

}  // namespace vask
