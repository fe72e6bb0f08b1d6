// Feeds arbitrary bytes to the HTTP/2 receive engine in either role, split
// into pieces at input-chosen points, pulling every event after each piece
// and answering some of them, so that the send windows and the stream
// table are exercised too.
//
// Input: byte 0 bit 0 = client role, bit 1 = drain output after each
// piece, bit 2 = answer requests; byte 1 = piece length seed; the rest is
// the peer's byte stream (a server also gets the client preface first
// when bit 3 is set, so mutations reach past it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http2/flow_control.h"
#include "http2/h2_engine.h"
#include "http2/preface.h"
#include "http2/receive_engine.h"

using namespace vask;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool client = data[0] & 1;
  const bool drain = data[0] & 2;
  const bool answer = data[0] & 4;
  const bool add_preface = data[0] & 8;
  size_t piece = size_t(data[1] % 64) + 1;
  data += 2;
  size_t n = size - 2;

  H2Engine* e = create_h2_engine(client);
  if (!e) return 0;
  H2Writer w(client);
  uint8_t preface_sent = 0;
  if (client) {
    // Streams the peer may answer.
    for (uint32_t id = 1; id <= 7; id += 2) open_h2_stream(*e, id);
    e->highest_local_stream_id = 7;
  } else if (add_preface) {
    receive_h2_data(*e, w, &preface_sent, ByteSlice(kH2ClientPreface));
  }

  size_t off = 0;
  bool failed = false;
  while (off < n && !failed) {
    size_t len = piece < n - off ? piece : n - off;
    if (!ok(receive_h2_data(*e, w, &preface_sent, ByteSlice(data + off, len)))) failed = true;
    off += len;
    for (int i = 0; i < 10000 && !failed; ++i) {
      H2EventResult r = next_h2_event(*e, w, &preface_sent);
      if (!ok(r.error)) {
        failed = true;
        break;
      }
      if (r.event.kind == h2_kind::NeedData) break;
      if (e->event_count > kH2EventRingSlots) std::abort();
      if (answer && r.event.kind == h2_kind::Request) {
        static const uint8_t body[40000] = {};
        uint32_t id = uint32_t(r.event.request.stream_id);
        if (id % 3 == 0)
          (void)reset_stream_locally(*e, w, id, kH2Cancel);
        else
          (void)queue_stream_body(*e, w, id, ByteSlice(body, id % 7 == 0 ? sizeof body : 10), true);
      }
    }
    piece = (piece * 7 + 3) % 61 + 1;
    if (drain) w.out.clear();
  }
  // A failed connection keeps failing the same way.
  if (failed) {
    EngineError first = e->error;
    if (next_h2_event(*e, w, &preface_sent).error == EngineError::Ok) std::abort();
    if (e->error != first) std::abort();
  }
  destroy_h2_engine(e);
  return 0;
}
