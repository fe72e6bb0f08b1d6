// Feeds arbitrary bytes to the HTTP/2 receive engine in either role, split
// into pieces at input-chosen points, pulling events and answering some of
// them through the send operations, so that the send windows, the parked
// bodies and the stream table are exercised too. Every byte of every event
// is read, so a slice left pointing into a moved or freed buffer is caught
// by the sanitizer.
//
// Input: byte 0 bit 0 = client role, bit 1 = drain output after each
// piece, bit 2 = answer requests and responses, bit 3 = a server gets the
// client preface first (so mutations reach past it), bit 4 = feed the
// next piece after every event instead of only at NEED_DATA (events left
// in the ring then outlive a receive); byte 1 = piece length seed; the
// rest is the peer's byte stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http2/flow_control.h"
#include "http2/h2_engine.h"
#include "http2/preface.h"
#include "http2/receive_engine.h"
#include "http2/send_operations.h"
#include "http2/send_state.h"

using namespace vask;

namespace {

volatile uint8_t g_sink;

void touch(ByteSlice s) {
  uint8_t x = 0;
  for (size_t i = 0; i < s.len; ++i) x ^= s.ptr[i];
  g_sink = x;
}

void touch(FieldList fields) {
  for (const Field& f : fields) {
    touch(f.name_slice());
    touch(f.value_slice());
  }
}

void touch_event(const EngineEvent& ev) {
  switch (ev.kind) {
    case h2_kind::Request:
      touch(ev.request.method);
      touch(ev.request.target);
      touch(ev.request.path);
      touch(ev.request.query);
      touch(ev.request.protocol);
      touch(ev.request.fields);
      break;
    case h2_kind::Response: touch(ev.response.fields); break;
    case h2_kind::Data:
      if (ev.data.bytes.empty()) std::abort();  // a Data event always carries bytes
      touch(ev.data.bytes);
      break;
    case h2_kind::EndOfMessage: touch(ev.end_of_message.trailers); break;
    case h2_kind::GoAway: touch(ev.goaway.debug); break;
    case h2_kind::Settings:
      for (size_t i = 0; i < ev.settings.count; ++i) g_sink = uint8_t(ev.settings.pairs[i].value);
      break;
    default: break;
  }
}

// Answers a request (server) or a response (client) the way an application
// would, through the send operations the binding calls; an odd PING
// payload makes it close the connection with GOAWAY.
void answer(H2Engine& e, H2Writer& w, H2SendState& s, const EngineEvent& ev) {
  static const uint8_t body[40000] = {};
  static const Field trailer = Field::of(ByteSlice("x-checksum"), ByteSlice("1"));
  if (ev.kind == h2_kind::Request) {
    uint32_t id = uint32_t(ev.request.stream_id);
    switch (id % 5) {
      case 0: (void)reset_h2_stream(e, w, s, id, kH2Cancel); break;
      case 1: (void)send_response_h2(e, w, s, id, 204, FieldList{}, true); break;
      default:
        (void)send_response_h2(e, w, s, id, 200, FieldList{}, false);
        (void)send_data_h2(e, w, s, id, ByteSlice(body, id % 7 == 0 ? sizeof body : 10));
        (void)end_message_h2(e, w, s, id, id % 3 == 0 ? FieldList{&trailer, 1} : FieldList{});
        break;
    }
  } else if (ev.kind == h2_kind::Response && ev.response.stream_id % 3 == 0) {
    (void)reset_h2_stream(e, w, s, uint32_t(ev.response.stream_id), kH2Cancel);
  } else if (ev.kind == h2_kind::Ping && (ev.ping.data[0] & 1)) {
    // The application shuts down: later peer streams are refused.
    (void)write_engine_goaway(e, w, e.highest_peer_stream_id, kH2NoError);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool client = data[0] & 1;
  const bool drain = data[0] & 2;
  const bool answering = data[0] & 4;
  const bool add_preface = data[0] & 8;
  const bool feed_between_events = data[0] & 16;
  size_t piece = size_t(data[1] % 64) + 1;
  data += 2;
  size_t n = size - 2;

  H2Engine* e = create_h2_engine(client);
  H2SendState* sent = create_h2_send_state();
  if (!e || !sent) {
    destroy_h2_engine(e);
    destroy_h2_send_state(sent);
    return 0;
  }
  H2Writer w(client);
  uint8_t preface_sent = 0;
  if (client) {
    // Streams the peer may answer; the second one is a HEAD request.
    static const Field host = Field::of(ByteSlice("host"), ByteSlice("a"));
    for (int i = 0; i < 4; ++i)
      (void)send_request_h2(*e, w, *sent, ByteSlice(i == 1 ? "HEAD" : "GET"), ByteSlice("/"), ByteSlice("a"),
                            FieldList{&host, 1});
  } else if (add_preface) {
    receive_h2_data(*e, w, &preface_sent, ByteSlice(kH2ClientPreface));
  }

  size_t off = 0;
  bool failed = false;
  auto feed = [&]() {
    size_t len = piece < n - off ? piece : n - off;
    if (!ok(receive_h2_data(*e, w, &preface_sent, ByteSlice(data + off, len)))) failed = true;
    off += len;
    piece = (piece * 7 + 3) % 61 + 1;
    if (drain) w.out.clear();
  };
  while (off < n && !failed) {
    feed();
    for (int i = 0; i < 10000 && !failed; ++i) {
      H2EventResult r = next_h2_event(*e, w, &preface_sent);
      if (!ok(r.error)) {
        failed = true;
        break;
      }
      if (r.event.kind == h2_kind::NeedData) break;
      if (e->event_count > kH2EventRingSlots) std::abort();
      touch_event(r.event);
      if (answering) answer(*e, w, *sent, r.event);
      if (feed_between_events && off < n) feed();
    }
  }
  // A failed connection keeps failing the same way.
  if (failed) {
    EngineError first = e->error;
    if (next_h2_event(*e, w, &preface_sent).error == EngineError::Ok) std::abort();
    if (e->error != first) std::abort();
  }
  destroy_h2_send_state(sent);
  destroy_h2_engine(e);
  return 0;
}
