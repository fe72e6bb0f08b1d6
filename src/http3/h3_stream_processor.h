// Turns the bytes of request/response streams into HTTP/3 events: frame
// order and framing checks, header sections through QPACK and field
// validation, sections parked until the dynamic-table inserts they need
// arrive, stream errors (a reset both ways, no event) and connection errors
// (one CONNECTION_CLOSE). Results: Ok; H3Error once a connection error was
// sent (the caller stops); OutOfMemory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "http3/h3_session.h"

namespace vask::http3 {

// One receive pass over the streams the transport reports: the peer's
// unidirectional streams first; then the request streams held until the
// peer's SETTINGS arrived, in the order they first arrived (until then new
// ones are held too); then every other stream in the order reported. The
// first error ends the pass. The caller applies the event back-pressure.
EngineError h3_receive_pass(H3Session& s);

// Handles one stream by the kind of its ID: request stream (server),
// response stream (client), or a peer unidirectional stream; others ignored.
EngineError process_h3_stream(H3Session& s, uint64_t stream_id);

// Decodes parked sections again (up to 64 streams, lowest IDs first) and
// processes the frames that waited behind them.
EngineError retry_blocked_streams(H3Session& s);

// The stream error: cancels a QPACK section still owed, resets the stream and
// stops the peer sending with `code`, credits and discards what was received.
// The record stays (aborted) until the transport retires the stream.
EngineError abort_request_stream(H3Session& s, uint64_t stream_id, uint64_t code);

// Keeps a copy of a section that cannot be decoded yet. A stream already
// holding one is left as it is. H3Error (QPACK_DECOMPRESSION_FAILED) when 16
// streams are already parked; OutOfMemory.
EngineError park_blocked_section(H3Session& s, H3Stream& stream, ByteSlice section, bool is_trailers);

}  // namespace vask::http3
