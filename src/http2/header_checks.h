// Received HTTP/2 header blocks and stream errors: decoding a completed
// block, checking it as a request head (server), a response head (client)
// or a trailer block, queueing the events it yields, and the stream-error
// operations that report a broken stream as a RstStream event (the peer is
// not told; the application may answer with a reset).
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "common/engine_event.h"
#include "common/field.h"
#include "http2/h2_engine.h"

namespace vask {

// The rules every received regular field follows: a non-empty token name
// without upper case, a value of HTAB, SP..~ and 0x80..0xFF without
// leading or trailing SP/HTAB, none of the connection-specific names, and
// a content-length of decimal digits that fits 64 bits and agrees with
// `*content_length` when `*has_content_length` (both are updated).
bool check_received_field(const Field& f, bool* has_content_length, uint64_t* content_length);

// Checks a request head and builds its field list in `e.event_fields` (host
// and :authority become one trailing "host" field copied to
// `e.authority_bytes`), with `e.event_origins` taken from `origins` (one
// per field; nullptr when the fields were not decoded). On success fills
// `*out` (end_stream false), and `*has_cl`/`*cl` with the declared
// content-length. Errors: Malformed for a head that breaks the request
// rules; OutOfMemory.
EngineError validate_h2_request_fields(H2Engine& e, FieldList fields, const HpackFieldOrigin* origins,
                                       uint32_t stream_id, RequestPayload* out, bool* has_cl, uint64_t* cl);

// Queues RstStream(id, code) and touches no stream or counter.
void push_rst_stream_event(H2Engine& e, uint32_t id, uint32_t code);

// A counted stream error: closes and drops stream `id`, counts it toward
// max_resets and queues RstStream(id, code). Errors: EnhanceYourCalm past
// the reset limit (a connection error; no event is queued then).
EngineError fail_h2_stream(H2Engine& e, uint32_t id, uint32_t code);

// The body-length check at the peer's END_STREAM: a bodyless stream that
// received body bytes, or a declared content-length other than the bytes
// received, is fail_h2_stream with PROTOCOL_ERROR. Otherwise, with `emit`,
// queues EndOfMessage carrying `trailers`. A stream that is closed with
// nothing of ours parked is then dropped: `s` must not be used afterwards.
// Errors: those of fail_h2_stream.
EngineError check_end_of_stream(H2Engine& e, H2Stream& s, FieldList trailers, bool emit);

// Decodes the header block just completed (`e.header_fragment`, with the
// block_* facts) and queues its events. Errors (all connection errors):
// CompressionError and MessageTooLong from decoding or exhausted memory;
// EnhanceYourCalm from the reset limit.
EngineError process_header_block(H2Engine& e);

}  // namespace vask
