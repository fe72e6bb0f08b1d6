// A server taking over a connection that began as HTTP/1.1 with a request
// to upgrade to h2c (RFC 7540 section 3.2): the already-parsed request
// becomes stream 1, half-closed (remote), and the client's HTTP2-Settings
// payload becomes the peer's settings.
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "common/field.h"
#include "common/slice.h"
#include "http2/h2_engine.h"
#include "http2/send_state.h"

namespace vask {

enum class H2UpgradeStage : uint8_t {
  SettingsEncoding,  // the HTTP2-Settings value is not unpadded base64url
  SettingsTooLarge,  // it decodes to more than 256 bytes
  ConflictingHost,   // host fields with different values
  WrongRole,         // a client connection: only a server takes over an upgrade
  Started,   // the engine has already accepted a peer stream
  Settings,  // the HTTP2-Settings payload is not a valid SETTINGS payload
  Request,   // the request is not a valid HTTP/2 request, or declares a body
  Memory,    // memory ran out
};

// The stream of the request carried by an HTTP/1.1 Upgrade (RFC 7540 3.2).
inline constexpr uint32_t kUpgradeStreamId = 1;

struct H2UpgradeResult {
  bool ok;
  H2UpgradeStage failed_at;  // meaningful when !ok
  uint32_t stream_id = 0;    // kUpgradeStreamId when ok
};

// Seeds the upgrade request on a server connection: checks that no peer
// stream was accepted yet,
// applies `settings_payload` to the peer settings (entries before a bad
// one stay applied; the window delta is ignored, no stream exists yet),
// builds :method, :path, :scheme "http", :authority (when not empty) and
// `fields` into e.upgrade_bytes / e.upgrade_fields, validates them as a
// request head, opens stream 1 as half-closed (remote) and queues its
// Request event with end_stream set. A HEAD request marks stream 1's
// response bodyless in `s`. Nothing is written to the output.
H2UpgradeResult seed_upgrade_request(H2Engine& e, H2SendState& s, ByteSlice method, ByteSlice target,
                                     ByteSlice authority, FieldList fields, ByteSlice settings_payload);

}  // namespace vask
