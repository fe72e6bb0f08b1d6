// Feeds arbitrary bytes to the HTTP/1.1 receive engine in both roles, cut
// into pieces chosen by the input, and checks that every event borrows only
// live engine memory and that the cuts never change the events.
//
// Input layout: byte 0 picks the role (bit 0) and the sent method (bits 1-2);
// byte 1 seeds the cut pattern and whether body bytes are delivered from
// the input as the binding does with held objects; the rest is the
// received byte stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/engine_event.h"
#include "common/invariant.h"
#include "http1/h1_engine.h"
#include "http1/h1_parser.h"
#include "http1/receive_buffer.h"

namespace {

using namespace vask;

const char* const kMethods[] = {"GET", "HEAD", "CONNECT", "POST"};

bool inside(ByteSlice s, const uint8_t* base, size_t len) {
  if (s.len == 0) return true;
  return base && s.ptr >= base && s.ptr + s.len <= base + len;
}

bool in_engine(const H1Engine& e, ByteSlice s) {
  return inside(s, e.recv_buf.data(), e.recv_buf.size()) || inside(s, e.trailer_bytes.data(), e.trailer_bytes.size());
}

void check_fields(const H1Engine& e, FieldList fl) {
  for (const Field& f : fl) {
    VASK_INVARIANT(in_engine(e, f.name_slice()));
    VASK_INVARIANT(in_engine(e, f.value_slice()));
  }
}

void check_engine(const H1Engine& e) {
  VASK_INVARIANT(e.consumed <= e.recv_buf.size());
  VASK_INVARIANT(e.line_start <= e.scan_pos);
  VASK_INVARIANT(e.trailers.size() == e.trailer_spans.size());
  VASK_INVARIANT(e.method_len <= 16 && e.sent_method_len <= 16);
}

void append_fields(std::string& out, FieldList fl) {
  for (const Field& f : fl) {
    out.append(f.name_slice().view());
    out += ':';
    out.append(f.value_slice().view());
    out += '\n';
  }
}

struct Runner {
  H1Engine e;
  std::string log;
  bool stopped = false;
  bool last_was_data = false;
  const char* method;

  Runner(bool is_client, const char* m) : method(m) {
    init_h1_engine(e, is_client);
    record_h1_sent_method(e, ByteSlice(std::string_view(method)));
  }
  ~Runner() { deinit_h1_engine(e); }

  void event(const EngineEvent& ev) {
    bool data = ev.kind == h1_kind::Data;
    if (!(data && last_was_data)) log += "\n#" + std::to_string(ev.kind) + " ";
    last_was_data = data;
    switch (ev.kind) {
      case h1_kind::Request: {
        const RequestPayload& r = ev.request;
        VASK_INVARIANT(in_engine(e, r.method) && in_engine(e, r.target) && in_engine(e, r.version));
        VASK_INVARIANT(r.path.ptr == r.target.ptr && r.path.len <= r.target.len);
        check_fields(e, r.fields);
        log.append(r.method.view());
        log += ' ';
        log.append(r.target.view());
        log += r.end_stream ? " end" : "";
        log += r.expect_continue ? " expect" : "";
        log += e.message_close ? " close\n" : "\n";
        append_fields(log, r.fields);
        break;
      }
      case h1_kind::Response: {
        const ResponsePayload& r = ev.response;
        VASK_INVARIANT(r.status >= 100 && r.status <= 599);
        VASK_INVARIANT(in_engine(e, r.reason) && in_engine(e, r.version));
        check_fields(e, r.fields);
        log += std::to_string(r.status) + (e.message_close ? " close\n" : "\n");
        append_fields(log, r.fields);
        break;
      }
      case h1_kind::Data:
        VASK_INVARIANT(ev.data.bytes.len > 0 && in_engine(e, ev.data.bytes));
        log.append(ev.data.bytes.view());
        break;
      case h1_kind::EndOfMessage:
        check_fields(e, ev.end_of_message.trailers);
        append_fields(log, ev.end_of_message.trailers);
        break;
      default:
        break;
    }
  }

  // Pulls events until the engine needs data, closes or fails.
  void drain() {
    for (int guard = 0; !stopped && guard < 1 << 20; ++guard) {
      EngineEvent ev;
      EngineError err = next_h1_event(e, &ev);
      check_engine(e);
      if (!ok(err)) {
        VASK_INVARIANT(e.state == H1ReceiveState::Failed && e.error == err);
        // Only the receive errors reach the caller (never BareLf or OutOfMemory).
        VASK_INVARIANT(uint16_t(err) >= 1 && uint16_t(err) <= 6);
        log += "\nERR " + std::to_string(int(err));
        stopped = true;
        return;
      }
      if (ev.kind == h1_kind::NeedData) {
        if (e.state != H1ReceiveState::Done) return;
        // What start_next_cycle does, then the client sends its next request.
        reset_h1_cycle(e);
        record_h1_sent_method(e, ByteSlice(std::string_view(method)));
        continue;
      }
      event(ev);
      if (ev.kind == h1_kind::ConnectionClosed) {
        stopped = true;
        return;
      }
    }
  }

  // Delivers Content-Length body bytes straight from the input, as the
  // binding does with a caller's bytes object, then buffers the rest.
  void feed_held(const uint8_t* p, size_t n) {
    if (stopped) return;
    if (n > 0 && e.consumed == e.recv_buf.size() && e.state == H1ReceiveState::ContentLength &&
        e.body_remaining > 0) {
      size_t take = n < e.body_remaining ? n : size_t(e.body_remaining);
      EngineEvent ev;
      ev.kind = h1_kind::Data;
      ev.data.bytes = ByteSlice(p, take);
      // Not in the engine's buffers: log it without the slice check.
      if (!last_was_data) log += "\n#" + std::to_string(h1_kind::Data) + " ";
      last_was_data = true;
      log.append(ev.data.bytes.view());
      consume_h1_body(e, take);
      check_engine(e);
      p += take;
      n -= take;
      if (n == 0) {
        drain();
        return;
      }
    }
    feed(p, n);
  }

  void feed(const uint8_t* p, size_t n) {
    if (stopped) return;
    EngineError err = buffer_h1_input(e, ByteSlice(p, n));
    if (!ok(err)) {
      log += "\nERR " + std::to_string(int(err));
      stopped = true;
      return;
    }
    check_engine(e);
    drain();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  bool is_client = data[0] & 1;
  const char* method = kMethods[(data[0] >> 1) & 3];
  uint32_t seed = data[1];
  const uint8_t* in = data + 2;
  size_t n = size - 2;

  Runner whole(is_client, method);
  whole.feed(in, n);
  whole.feed(nullptr, 0);

  Runner pieces(is_client, method);
  uint32_t state = seed * 2654435761u + 1;
  size_t pos = 0;
  while (pos < n) {
    state = state * 1103515245u + 12345u;
    size_t len = 1 + (state >> 16) % (seed % 4 == 0 ? 3 : 64);
    if (len > n - pos) len = n - pos;
    if (seed & 2)
      pieces.feed_held(in + pos, len);
    else
      pieces.feed(in + pos, len);
    pos += len;
  }
  pieces.feed(nullptr, 0);

  VASK_INVARIANT(whole.log == pieces.log);
  return 0;
}
