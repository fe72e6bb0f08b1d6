// The connection IDs of a connection: the peer's IDs from NEW_CONNECTION_ID
// with their stateless reset tokens and Retire Prior To, the one in use as
// destination, and the retirement of this endpoint's own IDs.
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "quic/connection.h"

namespace vask::quic {

// Peer IDs retired whose RETIRE_CONNECTION_ID is not yet acknowledged; a
// peer that keeps retiring IDs without acknowledging would otherwise grow
// the owed set without bound.
inline constexpr size_t kMaxPendingRetirements = 256;

// Moves the destination CID to the peer ID of sequence s. ProtocolViolation
// when s is below the peer's Retire Prior To, unknown, or its ID is empty or
// longer than 20 bytes. OutOfMemory leaves the destination unchanged.
EngineError switch_peer_connection_id(QuicConnection& c, uint64_t sequence);

// A NEW_CONNECTION_ID frame. A higher Retire Prior To retires every held ID
// below it (and sequence 0 the first time), owing RETIRE_CONNECTION_ID for
// each. A known sequence must repeat its ID and token; a new one must differ
// from every held ID and the destination, and stay within the local
// active_connection_id_limit. ProtocolViolation for any breach (also a
// token that is not 16 bytes, Retire Prior To above the sequence, or more
// than kMaxPendingRetirements retirements owed); OutOfMemory. Nothing
// changes on a refusal before the retirement.
EngineError apply_new_connection_id(QuicConnection& c, uint64_t sequence, uint64_t retire_prior_to,
                                    ByteSlice cid, ByteSlice reset_token);

// A RETIRE_CONNECTION_ID frame for a local ID. ProtocolViolation when the
// sequence is the one the carrying packet was addressed to, above the
// largest issued, or (other than 0) unknown. The first retirement of an ID
// bumps the generation counter.
EngineError apply_retire_connection_id(QuicConnection& c, uint64_t sequence);

// True when token (16 bytes) is the stateless reset token of a peer ID held
// or of the peer's transport parameters. Compared without early exit.
bool is_peer_stateless_reset_token(const QuicConnection& c, const uint8_t token[16]);

}  // namespace vask::quic
