// The peer's unidirectional streams: its control stream (SETTINGS, GOAWAY,
// MAX_PUSH_ID, CANCEL_PUSH), its QPACK encoder and decoder streams, push
// streams and streams of unknown types.
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "http3/h3_session.h"

namespace vask::http3 {

// Reads what arrived on one peer-initiated unidirectional stream. Every
// violation is a connection error: H3Error after the CONNECTION_CLOSE was
// sent. Incomplete frames and instructions stay in the transport's buffer
// until the rest arrives. Queues Settings and GoAway events. OutOfMemory.
EngineError process_h3_uni_stream(H3Session& s, uint64_t stream_id);

}  // namespace vask::http3
