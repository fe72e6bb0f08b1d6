/*
 * Applies a SETTINGS payload to the stored settings, one six-byte entry at a time in wire order,
 * so a later duplicate wins. The first bad entry stops the loop, with earlier entries already
 * applied. On success the result also carries the net change of the initial window.
 */
#include "http2/settings.h"

#include "http2/frame.h"

namespace vask {

namespace {

EngineError apply_entry(H2Settings& s, uint16_t id, uint32_t value) {
  switch (id) {
    case kH2SettingHeaderTableSize:
      s.header_table_size = value;
      return EngineError::Ok;
    case kH2SettingEnablePush:
      if (value > 1) return EngineError::ProtocolError;
      s.enable_push = value == 1;
      return EngineError::Ok;
    case kH2SettingMaxConcurrentStreams:
      s.max_concurrent_streams = value;
      // Zero is a valid limit, so the flag separates an announced value from none.
      s.max_concurrent_streams_set = true;
      return EngineError::Ok;
    case kH2SettingInitialWindowSize:
      if (value > kH2MaxWindowSize) return EngineError::FlowControlError;
      s.initial_window_size = value;
      return EngineError::Ok;
    case kH2SettingMaxFrameSize:
      if (value < kH2MinMaxFrameSize || value > kH2MaxMaxFrameSize) return EngineError::ProtocolError;
      s.max_frame_size = value;
      return EngineError::Ok;
    case kH2SettingMaxHeaderListSize:
      s.max_header_list_size = value;
      s.max_header_list_size_set = true;
      return EngineError::Ok;
    case kH2SettingEnableConnectProtocol:
      // Once announced, extended CONNECT cannot be withdrawn.
      if (value > 1 || (value == 0 && s.enable_connect_protocol)) return EngineError::ProtocolError;
      s.enable_connect_protocol = value == 1;
      return EngineError::Ok;
    default:
      // Unknown identifiers are ignored, not refused.
      return EngineError::Ok;
  }
}

}  // namespace

H2SettingsResult apply_settings_payload(H2Settings& s, ByteSlice payload) {
  H2SettingsResult r{EngineError::Ok, false, 0};
  // Tested before the loop, so a misaligned payload changes nothing.
  if (payload.len % 6 != 0) {
    r.error = EngineError::FrameSizeError;
    return r;
  }
  bool window_seen = false;
  uint32_t old_window = 0;
  for (size_t off = 0; off < payload.len; off += 6) {
    uint16_t id = read_u16_be(payload.ptr + off);
    uint32_t value = read_u32_be(payload.ptr + off + 2);
    // Only the window before the first valid entry is kept: starting at 65535, entries 70000 then
    // 60000 give a delta of -5535. Oversized values are left for apply_entry to refuse.
    if (id == kH2SettingInitialWindowSize && !window_seen && value <= kH2MaxWindowSize) {
      window_seen = true;
      old_window = s.initial_window_size;
    }
    r.error = apply_entry(s, id, value);
    if (!ok(r.error)) return r;
  }
  if (window_seen && s.initial_window_size != old_window) {
    r.window_delta_present = true;
    // Subtracting in signed 64 bits lets a shrinking window come out negative instead of wrapping.
    r.window_delta = int32_t(int64_t(s.initial_window_size) - int64_t(old_window));
  }
  return r;
}

}  // namespace vask
