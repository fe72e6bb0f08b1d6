/*
 * Checks the decoding of unpadded base64url text into a raw SETTINGS payload, and which error each
 * kind of bad input gives. Every case goes through the decode helper, which copies the payload out
 * only on success.
 */
#include "http2/http2_settings_header.h"

#include <gtest/gtest.h>

#include <string>

namespace vask {
namespace {

struct Decoded {
  EngineError error;
  std::string bytes;
};

Decoded decode(const std::string& text) {
  Http2SettingsHeaderPayload p;
  EngineError e = decode_http2_settings_header(ByteSlice(text), &p);
  return {e, ok(e) ? std::string(p.slice().view()) : std::string()};
}

TEST(Http2SettingsHeader, Decoding) {
  struct Case {
    const char* what;
    std::string text;
    EngineError want;
    std::string bytes;
  };
  // Leftover bits in a short tail must be zero: "_w" is 111111 110000, giving 0xff and four zero
  // bits, while "AB" leaves 0001 and is refused. The payload limit is 256 bytes: 342 characters
  // are 85 groups of four plus two, so 85 * 3 + 1 = 256. The last rows fix the order of checks:
  // length modulo 4 first, then size, then characters. 345 is 1 modulo 4 and so reports
  // InvalidEncoding although it is also too long.
  const Case cases[] = {
      {"empty", "", EngineError::Ok, ""},
      {"MAX_CONCURRENT_STREAMS 100, INITIAL_WINDOW_SIZE 65535", "AAMAAABkAAQAAP__", EngineError::Ok,
       std::string("\x00\x03\x00\x00\x00\x64\x00\x04\x00\x00\xff\xff", 12)},
      {"two characters, one byte", "_w", EngineError::Ok, "\xff"},
      {"three characters, two bytes", "-_8", EngineError::Ok, "\xfb\xff"},
      {"all alphabet ranges", "AZaz09-_", EngineError::Ok, std::string("\x01\x96\xb3\xd3\xdf\xbf", 6)},
      {"length 1 mod 4", "AAAAA", EngineError::InvalidEncoding, ""},
      {"single character", "A", EngineError::InvalidEncoding, ""},
      {"padding character", "AA==", EngineError::InvalidEncoding, ""},
      {"standard alphabet +", "AA+A", EngineError::InvalidEncoding, ""},
      {"standard alphabet /", "AA/A", EngineError::InvalidEncoding, ""},
      {"space", "AA A", EngineError::InvalidEncoding, ""},
      {"leftover bits in 2-char tail", "AB", EngineError::InvalidEncoding, ""},
      {"leftover bits in 3-char tail", "AAB", EngineError::InvalidEncoding, ""},
      {"342 characters decode to 256 bytes", std::string(342, 'A'), EngineError::Ok, std::string(256, '\0')},
      {"343 characters would be 257 bytes", std::string(343, 'A'), EngineError::TooLarge, ""},
      {"344 characters", std::string(344, 'A'), EngineError::TooLarge, ""},
      {"too large wins over bad characters", std::string(344, '='), EngineError::TooLarge, ""},
      {"length check wins over size", std::string(345, 'A'), EngineError::InvalidEncoding, ""},
  };
  for (const Case& c : cases) {
    Decoded d = decode(c.text);
    EXPECT_EQ(d.error, c.want) << c.what;
    if (ok(c.want)) { EXPECT_EQ(d.bytes, c.bytes) << c.what; }
  }
}

}  // namespace
}  // namespace vask
