// SETTINGS payloads, raw and as HTTP2-Settings header text, applied in
// sequence to one record. The first byte picks the route.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http2/http2_settings_header.h"
#include "http2/settings.h"

using namespace vask;

static void check(bool cond) {
  if (!cond) std::abort();
}

static void apply(H2Settings& s, ByteSlice payload) {
  uint32_t before = s.initial_window_size;
  H2SettingsResult r = apply_settings_payload(s, payload);
  check(r.error == EngineError::Ok || r.error == EngineError::FrameSizeError ||
        r.error == EngineError::ProtocolError || r.error == EngineError::FlowControlError);
  check(s.initial_window_size <= kH2MaxWindowSize);
  check(s.max_frame_size >= kH2MinMaxFrameSize && s.max_frame_size <= kH2MaxMaxFrameSize);
  if (ok(r.error) && r.window_delta_present)
    check(int64_t(before) + r.window_delta == int64_t(s.initial_window_size));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  H2Settings s;
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size));
  std::memcpy(copy, data + 1, size - 1);
  ByteSlice in(copy, size - 1);
  if (data[0] & 1) {
    Http2SettingsHeaderPayload p;
    EngineError e = decode_http2_settings_header(in, &p);
    check(e == EngineError::Ok || e == EngineError::InvalidEncoding || e == EngineError::TooLarge);
    if (ok(e)) {
      check(p.length <= kHttp2SettingsHeaderMaxBytes);
      apply(s, p.slice());
    }
  } else {
    // Two payloads from one input: the second sees the first's state.
    size_t half = (in.len / 2) / 6 * 6;
    apply(s, in.sub(0, half));
    apply(s, in.from(half));
  }
  std::free(copy);
  return 0;
}
