// How received stream-related frames (STREAM, RESET_STREAM, STOP_SENDING,
// STREAM_DATA_BLOCKED, MAX_STREAM_DATA, MAX_STREAMS, STREAMS_BLOCKED) drive
// the stream layer and flow control: direction and existence rules, implicit
// opening of peer streams, limit checks, then the stream operation. The
// frame handler decodes the frame and calls one of these.
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "quic/connection.h"
#include "quic/streams.h"

namespace vask::quic {

// Distinct streams the peer may report with STREAM_DATA_BLOCKED.
inline constexpr size_t kMaxPeerBlockedReports = 256;
// Largest stream count MAX_STREAMS and STREAMS_BLOCKED may carry.
inline constexpr uint64_t kMaxStreamCount = uint64_t(1) << 60;

// STREAM: data for id at offset. Ignored on a retired stream.
// StreamStateError on a local unidirectional stream or a local stream not
// opened yet; StreamLimitError beyond the local stream limit;
// FlowControlError past the stream's or the connection's limit (or an end
// past 2^64); FinalSizeError, StreamBufferExceeded, OutOfMemory from the
// stream. The stream is recorded as touched.
EngineError apply_stream_frame(QuicConnection& c, StreamTable& t, uint64_t id, uint64_t offset, ByteSlice data,
                               bool fin);

// RESET_STREAM: the peer abandons its sending half of id. The same rules as
// STREAM, with the final size counted against flow control; a final size
// that contradicts what was received is FinalSizeError.
EngineError apply_reset_stream_frame(QuicConnection& c, StreamTable& t, uint64_t id, uint64_t error_code,
                                     uint64_t final_size);

// STOP_SENDING: the peer asks this endpoint to stop sending on id; the send
// half is reset with the code now or when it is created. Only
// client-initiated bidirectional streams are acted upon, and one whose send
// half was already reset, or finished and was freed, is left alone (nothing
// is recorded for it). StreamStateError
// on a peer unidirectional stream or a local stream not opened yet;
// StreamLimitError beyond the local stream limit or (with a requested
// close) when the stopped-streams history is full; OutOfMemory.
EngineError apply_stop_sending_frame(QuicConnection& c, StreamTable& t, uint64_t id, uint64_t error_code,
                                     TransportCloseRequest* close);

// STREAM_DATA_BLOCKED: remembers the reporting stream. Ignored on a retired
// stream. StreamStateError and StreamLimitError as for STREAM;
// StreamLimitError with a requested CONNECTION_CLOSE 0x1 "peer stream
// blocked limit" for a new stream beyond kMaxPeerBlockedReports; OutOfMemory.
EngineError apply_stream_data_blocked_frame(QuicConnection& c, StreamTable& t, uint64_t id,
                                            TransportCloseRequest* close);

// MAX_STREAM_DATA: raises the send limit of id. StreamStateError on a peer
// unidirectional stream or a local stream not opened yet; StreamLimitError
// for a peer stream beyond the local stream limit (it opens one within it);
// ignored for a retired stream or a local one without a send half;
// OutOfMemory.
EngineError apply_max_stream_data_frame(QuicConnection& c, StreamTable& t, uint64_t id, uint64_t limit);

// MAX_STREAMS: raises the count of streams of one direction this endpoint
// may open. ProtocolViolation above 2^60.
EngineError apply_max_streams_frame(QuicConnection& c, bool bidirectional, uint64_t limit);

// STREAMS_BLOCKED: no effect; StreamLimitError above 2^60.
EngineError apply_streams_blocked_frame(uint64_t limit);

}  // namespace vask::quic
