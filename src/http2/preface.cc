#include "http2/preface.h"

#include "http2/settings.h"

namespace vask {

namespace {

uint8_t* put_setting(uint8_t* p, uint16_t id, uint32_t value) {
  write_u16_be(p, id);
  write_u32_be(p + 2, value);
  return p + 6;
}

}  // namespace

EngineError write_preface(H2Writer& w, const H2LocalLimits& limits) {
  uint8_t payload[30];
  uint8_t* p = payload;
  p = put_setting(p, kH2SettingMaxConcurrentStreams, limits.max_concurrent_streams);
  p = put_setting(p, kH2SettingMaxHeaderListSize, limits.max_header_list_size);
  p = put_setting(p, kH2SettingHeaderTableSize, limits.header_table_size);
  p = put_setting(p, kH2SettingMaxFrameSize, limits.max_frame_size);
  // A server would otherwise be free to push: the client states it takes none.
  if (w.is_client) p = put_setting(p, kH2SettingEnablePush, 0);
  else p = put_setting(p, kH2SettingEnableConnectProtocol, 1);

  const size_t before = w.out.size();
  const size_t preface_len = w.is_client ? kH2ClientPreface.size() : 0;
  // One growth for everything, so a failure leaves the output untouched.
  if (!ok(w.out.reserve_extra(preface_len + kH2FrameHeaderSize + sizeof payload)))
    return EngineError::OutOfMemory;
  if (preface_len) w.out.append(kH2ClientPreface.data(), preface_len);
  EngineError e = write_frame(w, kH2Settings, 0, 0, ByteSlice(payload, size_t(p - payload)));
  if (!ok(e)) w.out.truncate(before);
  return e;
}

}  // namespace vask
