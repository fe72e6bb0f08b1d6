/*
 * Pins the opening bytes each side of an HTTP/2 connection sends through write_preface. The flag
 * given to H2Writer picks the role: a client writes the fixed preface string before its SETTINGS
 * frame, a server writes the frame alone. Other tests apply the client's settings as a peer would
 * and check that the preface is appended to output already in the writer.
 */
#include "http2/preface.h"

#include <gtest/gtest.h>

#include <string>

#include "http2/settings.h"

namespace vask {
namespace {

TEST(H2Preface, ClientBytes) {
  H2Writer w(true);
  ASSERT_EQ(write_preface(w, H2LocalLimits{}), EngineError::Ok);
  // The frame is a 9-byte header plus five settings of 6 bytes each, so the length field is 30
  // (0x1e) and the literal 39 bytes. Setting order is part of the comparison.
  const std::string want = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                           std::string("\x00\x00\x1e\x04\x00\x00\x00\x00\x00"  // SETTINGS, 30 bytes
                                       "\x00\x03\x00\x00\x00\x80"              // MAX_CONCURRENT_STREAMS 128
                                       "\x00\x06\x00\x01\x00\x00"              // MAX_HEADER_LIST_SIZE 65536
                                       "\x00\x01\x00\x00\x10\x00"              // HEADER_TABLE_SIZE 4096
                                       "\x00\x05\x00\x00\x40\x00"              // MAX_FRAME_SIZE 16384
                                       "\x00\x02\x00\x00\x00\x00",             // ENABLE_PUSH 0
                                       39);
  EXPECT_EQ(std::string(w.out.slice().view()), want);
}

TEST(H2Preface, ServerBytes) {
  H2Writer w(false);
  ASSERT_EQ(write_preface(w, H2LocalLimits{}), EngineError::Ok);
  // Same size as the client's frame, but the fifth setting is ENABLE_CONNECT_PROTOCOL in place of
  // ENABLE_PUSH.
  const std::string want("\x00\x00\x1e\x04\x00\x00\x00\x00\x00"
                         "\x00\x03\x00\x00\x00\x80"
                         "\x00\x06\x00\x01\x00\x00"
                         "\x00\x01\x00\x00\x10\x00"
                         "\x00\x05\x00\x00\x40\x00"
                         "\x00\x08\x00\x00\x00\x01",  // ENABLE_CONNECT_PROTOCOL 1
                         39);
  EXPECT_EQ(std::string(w.out.slice().view()), want);
}

TEST(H2Preface, ClientSettingsForbidPushWhenApplied) {
  // What a server reads from our client SETTINGS: push disabled, no window
  // change (INITIAL_WINDOW_SIZE is never sent).
  H2Writer w(true);
  // Non-default limits, so that a value left at its default shows up below; the zero table size
  // must be sent too, not treated as unset.
  ASSERT_EQ(write_preface(w, H2LocalLimits{100, 2000, 0, 20000}), EngineError::Ok);
  // Skips the client preface string, which is not a frame and would be misread as a header.
  ByteSlice frame = w.out.slice().from(kH2ClientPreface.size());
  H2FrameHeader h = parse_h2_frame_header(frame.ptr);
  ASSERT_EQ(h.type, kH2Settings);
  H2Settings peer;
  H2SettingsResult r = apply_settings_payload(peer, frame.sub(kH2FrameHeaderSize, h.length));
  ASSERT_EQ(r.error, EngineError::Ok);
  EXPECT_FALSE(peer.enable_push);
  EXPECT_FALSE(r.window_delta_present);
  EXPECT_EQ(peer.max_concurrent_streams, 100u);
  EXPECT_EQ(peer.max_header_list_size, 2000u);
  EXPECT_EQ(peer.header_table_size, 0u);
  EXPECT_EQ(peer.max_frame_size, 20000u);
}

TEST(H2Preface, AppendsAfterExistingOutput) {
  H2Writer w(false);
  ASSERT_EQ(write_goaway(w, 0, 0), EngineError::Ok);
  ASSERT_EQ(write_preface(w, H2LocalLimits{}), EngineError::Ok);
  // GOAWAY is a 9-byte header plus a 4-byte stream id and a 4-byte error code, 17 in all.
  EXPECT_EQ(w.out.size(), 17u + 39u);
}

}  // namespace
}  // namespace vask
