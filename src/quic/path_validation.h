// The datagrams of path validation (RFC 9000 8.2): PATH_CHALLENGE and
// PATH_RESPONSE frames expanded to 1200-byte datagrams where the
// anti-amplification limit allows, and the PATH_RESPONSE frames owed for
// challenges received, each sent on the path its challenge came from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "quic/connection.h"

namespace vask::quic {

// PATH_RESPONSE frames owed at one time; a further challenge drops the
// oldest, as only the latest ones still matter to the peer.
inline constexpr size_t kMaxPendingPathResponses = 16;

// The smallest datagram a path-validation frame travels in.
inline constexpr uint64_t kPathProbeDatagram = 1200;

// Pads the payload of a PATH_CHALLENGE or PATH_RESPONSE packet so that its
// 1-RTT datagram to the next destination (current datagram path, else the
// active path) is kPathProbeDatagram bytes (never above the peer's
// max_udp_payload_size) when the anti-amplification limit allows that much,
// and only to the 20-byte minimum otherwise. OutOfMemory.
EngineError pad_path_probe(const QuicConnection& c, ByteBuffer& payload);

// A PATH_CHALLENGE with these 8 bytes arrived: its PATH_RESPONSE is owed on
// the current datagram path (else the active path), sent by
// send_path_responses. OutOfMemory.
EngineError queue_path_response(QuicConnection& c, const uint8_t data[8]);

// Sends the owed PATH_RESPONSE frames, oldest first, each on its own path
// and expanded by pad_path_probe; they are not repaired when lost. One that
// the anti-amplification limit holds back stays owed, with those after it,
// and the call succeeds; without 1-RTT write keys nothing is sent.
// send_packet's other errors.
EngineError send_path_responses(QuicConnection& c, uint64_t now);

}  // namespace vask::quic
