/*
 * Cuts one line off the front of a cursor's unread bytes without copying, so the returned slice
 * points into the cursor's own buffer.
 */
#include "http1/line_reader.h"

#include <cstring>

namespace vask {

LineResult read_crlf_line(LineCursor& c, uint64_t limit, bool strict) {
  LineResult r;
  const uint8_t* start = c.ptr + c.pos;
  uint64_t left = c.left();
  const void* lf = left ? std::memchr(start, '\n', left) : nullptr;
  if (!lf) {
    if (left > limit) {
      r.status = LineStatus::Error;
      r.error = EngineError::MessageTooLong;
    }
    return r;
  }
  uint64_t i = static_cast<const uint8_t*>(lf) - start;  // relative to pos
  // The index counts a CR: with limit 10, nine bytes plus CR give i = 10 and pass, ten plus CR
  // give 11 and fail.
  if (i > limit) {
    r.status = LineStatus::Error;
    r.error = EngineError::MessageTooLong;
    return r;
  }
  uint64_t n = i;
  if (i > 0 && start[i - 1] == '\r') {
    n = i - 1;
  } else if (strict) {
    r.status = LineStatus::Error;
    r.error = EngineError::BareLf;
    return r;
  }
  c.pos += i + 1;
  r.status = LineStatus::Line;
  r.line = ByteSlice(start, n);
  return r;
}

}  // namespace vask
