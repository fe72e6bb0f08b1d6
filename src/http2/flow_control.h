// Sending under the HTTP/2 flow-control windows (RFC 9113 section 5.2):
// body bytes are parked on their stream and leave in DATA frames as far as
// the stream and connection send windows allow; the rest waits for the
// WINDOW_UPDATE or SETTINGS that the receive engine reports.
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "http2/frame.h"
#include "http2/h2_engine.h"

namespace vask {

// Parks `body` (copied) and, with `fin`, this side's END_STREAM on stream
// `id`, then flush_stream. An absent ID above both highest stream IDs is
// opened first (and becomes highest_local_stream_id). Errors: LocalProtocol
// for an absent stream that cannot be opened, a stream whose FIN is already
// parked, or one that is half-closed (local) or closed (nothing changes);
// OutOfMemory; the errors of flush_stream.
EngineError queue_stream_body(H2Engine& e, H2Writer& w, uint32_t id, ByteSlice body, bool fin);

// flush_stream_data on stream `id` if it exists; a stream that is then
// closed with nothing parked is dropped. Errors: as flush_stream_data.
EngineError flush_stream(H2Engine& e, H2Writer& w, uint32_t id);

// Writes as much of the stream's parked body as both send windows allow,
// in DATA frames of at most the writer's frame size, debiting the windows;
// once the body has drained, a parked FIN leaves on the last DATA frame, on
// parked trailers (HEADERS with END_STREAM, not flow-controlled) or on an
// empty DATA frame. Errors: OutOfMemory or LocalProtocol from the writer;
// then exactly the unwritten bytes stay parked and the windows are debited
// only for what was written.
EngineError flush_stream_data(H2Engine& e, H2Writer& w, H2Stream& s);

// The largest payload of a frame this side writes (a peer_max_frame_size of
// 0 counts as 1).
inline uint32_t h2_frame_limit(const H2Writer& w) { return w.peer_max_frame_size == 0 ? 1 : w.peer_max_frame_size; }

// Writes an encoded header block as one HEADERS frame (END_STREAM when
// `end_stream`) and as many CONTINUATION frames as the writer's frame size
// needs, END_HEADERS on the last. Errors: OutOfMemory or LocalProtocol,
// with the output cut back so that no partial block remains.
EngineError write_header_block_frames(H2Writer& w, uint32_t id, ByteSlice block, bool end_stream);

// Writes RST_STREAM(id, code) and forgets the stream (note_local_reset),
// so frames the peer already sent on it are ignored. Does not count toward
// the received-reset limit. Errors: OutOfMemory, with nothing changed.
EngineError reset_stream_locally(H2Engine& e, H2Writer& w, uint32_t id, uint32_t code);

// Writes a GOAWAY with `code`, naming `last_stream_id` but never a higher
// ID than an earlier GOAWAY of this connection. Errors: OutOfMemory.
EngineError write_engine_goaway(H2Engine& e, H2Writer& w, uint32_t last_stream_id, uint32_t code);

}  // namespace vask
