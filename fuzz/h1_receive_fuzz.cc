// Feeds arbitrary bytes to an HTTP/1.1 connection record in both roles, cut
// into pieces chosen by the input, and checks that every event borrows only
// live engine memory (or the input piece it holds), that held input is
// released exactly once, and that neither the cuts nor holding change the
// events.
//
// Input layout: byte 0 picks the role (bit 0) and the sent method (bits 1-2);
// byte 1 seeds the cut pattern and whether the pieces are offered to be held
// by reference, as the binding offers a caller's bytes object; the rest is
// the received byte stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/engine_event.h"
#include "common/invariant.h"
#include "http1/h1_connection.h"
#include "http1/h1_engine.h"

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

// References the record holds on the fuzz input; one token stands for it.
int g_held_refs = 0;
void retain(void*) { ++g_held_refs; }
void release(void*) { --g_held_refs; }

struct Runner {
  H1Connection* c;
  H1Engine& e;
  ByteSlice input;  // the whole received stream, which held slices point into
  std::string log;
  bool stopped = false;
  bool last_was_data = false;
  const char* method;

  Runner(bool is_client, const char* m, ByteSlice in)
      : c(create_h1_connection(is_client, H1InputHooks{retain, release})), e(c->engine), input(in), method(m) {
    record_h1_sent_method(e, ByteSlice(std::string_view(method)));
  }
  ~Runner() { destroy_h1_connection(c); }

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
        VASK_INVARIANT(ev.data.bytes.len > 0 &&
                       (in_engine(e, ev.data.bytes) || inside(ev.data.bytes, input.ptr, input.len)));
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
      H1EventResult r = h1_next_event(*c);
      if (r.release_after != nullptr) release(r.release_after);
      const EngineEvent& ev = r.event;
      EngineError err = r.error;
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
        // The next cycle, in which the client sends its next request.
        VASK_INVARIANT(h1_start_next_cycle(*c));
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

  // `held` offers the piece to be held by reference instead of copied.
  void feed(const uint8_t* p, size_t n, bool held = false) {
    if (stopped) return;
    EngineError err = h1_receive(*c, ByteSlice(p, n), held ? &g_held_refs : nullptr);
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

  Runner whole(is_client, method, ByteSlice(in, n));
  whole.feed(in, n);
  whole.feed(nullptr, 0);

  Runner pieces(is_client, method, ByteSlice(in, n));
  uint32_t state = seed * 2654435761u + 1;
  size_t pos = 0;
  while (pos < n) {
    state = state * 1103515245u + 12345u;
    size_t len = 1 + (state >> 16) % (seed % 4 == 0 ? 3 : 64);
    if (len > n - pos) len = n - pos;
    pieces.feed(in + pos, len, (seed & 2) != 0);
    pos += len;
  }
  pieces.feed(nullptr, 0);

  VASK_INVARIANT(whole.log == pieces.log);
  destroy_h1_connection(pieces.c);
  pieces.c = nullptr;
  VASK_INVARIANT(g_held_refs == 0);
  return 0;
}
