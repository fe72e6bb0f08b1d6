// HTTP/2 SETTINGS (RFC 9113 section 6.5): the record of one side's values
// and the validation that applies a received SETTINGS payload to it.
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"

namespace vask {

enum H2SettingId : uint16_t {
  kH2SettingHeaderTableSize = 0x1,
  kH2SettingEnablePush = 0x2,
  kH2SettingMaxConcurrentStreams = 0x3,
  kH2SettingInitialWindowSize = 0x4,
  kH2SettingMaxFrameSize = 0x5,
  kH2SettingMaxHeaderListSize = 0x6,
  kH2SettingEnableConnectProtocol = 0x8,
};

inline constexpr uint32_t kH2MaxWindowSize = 0x7fffffff;
inline constexpr uint32_t kH2MinMaxFrameSize = 16384;
inline constexpr uint32_t kH2MaxMaxFrameSize = 0xffffff;

// Protocol defaults; the *_set flags record whether the setting has been
// received at all (these two have no protocol default).
struct H2Settings {
  uint32_t header_table_size = 4096;
  uint32_t max_concurrent_streams = 0;
  bool max_concurrent_streams_set = false;
  uint32_t initial_window_size = 65535;
  uint32_t max_frame_size = 16384;
  uint32_t max_header_list_size = 0;
  bool max_header_list_size_set = false;
  bool enable_push = true;
  bool enable_connect_protocol = false;
};

struct H2SettingsResult {
  EngineError error;  // Ok, FrameSizeError, ProtocolError or FlowControlError
  // Present when SETTINGS_INITIAL_WINDOW_SIZE changed the value: new - old,
  // to be added to the send window of every open stream.
  bool window_delta_present;
  int32_t window_delta;
};

// Validates and applies one SETTINGS payload (without the frame header) to
// `s`, entries in order. Errors: FrameSizeError when the length is not a
// multiple of 6 (nothing applied); ProtocolError for ENABLE_PUSH other than
// 0 or 1, MAX_FRAME_SIZE outside 16384..16777215, ENABLE_CONNECT_PROTOCOL
// other than 0 or 1 or turned from 1 back to 0; FlowControlError for
// INITIAL_WINDOW_SIZE above 2^31 - 1. An error stops the walk with the
// earlier entries applied. Unknown identifiers are ignored.
H2SettingsResult apply_settings_payload(H2Settings& s, ByteSlice payload);

}  // namespace vask
