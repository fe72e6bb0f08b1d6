// The QUIC transport error codes this endpoint closes connections with
// (RFC 9000 20.1), carried in CONNECTION_CLOSE frames of type 0x1c.
#pragma once

#include <cstdint>

namespace vask::quic {

inline constexpr uint64_t kInternalError = 0x1;
inline constexpr uint64_t kFlowControlError = 0x3;
inline constexpr uint64_t kStreamLimitError = 0x4;
inline constexpr uint64_t kStreamStateError = 0x5;
inline constexpr uint64_t kFinalSizeError = 0x6;
inline constexpr uint64_t kProtocolViolation = 0xa;

}  // namespace vask::quic
