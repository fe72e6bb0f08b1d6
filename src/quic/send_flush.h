// The send flush and the senders other layers call directly: which frames
// go out and in which order, one frame per packet and one packet per
// datagram, each remembered under its packet number when its loss must be
// repaired.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "common/vec.h"
#include "quic/connection.h"
#include "quic/connection_close.h"  // send_connection_close

namespace vask::quic {

// Packs everything owed to the peer into application-data packets (1-RTT,
// or 0-RTT while only early keys exist), sent at c.last_time: ACK,
// HANDSHAKE_DONE, blocked signals, MAX_DATA, MAX_STREAMS, MAX_STREAM_DATA,
// PATH_CHALLENGE, stream resets and data (unidirectional streams first,
// ascending IDs), blocked signals again, STOP_SENDING, NEW_CONNECTION_ID,
// RETIRE_CONNECTION_ID. Every frame but the ACK is remembered under its
// packet number for repair.
// Ok also when closed, without keys, or stopped by the anti-amplification
// limit (what is left stays pending). Errors to raise: the sticky error,
// OutOfMemory, ProtocolViolation from send_packet.
EngineError send_pending_frames(QuicConnection& c);

// An ACK frame (type 0x02, ACK Delay 0) for every range the space received;
// not ack-eliciting. Ok without write keys (the Initial and Handshake
// spaces then forget the owed ACK), with nothing received, and when limited
// by amplification. Only a sent ACK clears the space's ACK-needed flag.
EngineError send_ack(QuicConnection& c, size_t space, uint64_t now);

// The HANDSHAKE_DONE a server owes (c.handshake_done_owed), in a 1-RTT
// packet remembered for repair; the flag clears once it is sent.
// send_packet's errors, the flag left set.
EngineError send_handshake_done(QuicConnection& c, uint64_t now);

// DATA_BLOCKED, STREAM_DATA_BLOCKED and both STREAMS_BLOCKED owed and not
// yet sent. send_packet's errors.
EngineError send_blocked_frames(QuicConnection& c, uint64_t now);

// Every pending PATH_CHALLENGE not yet sent, each to its own path.
// send_packet's errors.
EngineError send_path_challenges(QuicConnection& c, uint64_t now);

// The space's pending CRYPTO data, one CRYPTO frame per packet (a client's
// Initial packets padded to 1200-byte datagrams). Ok without write keys and
// when limited by amplification; ProtocolViolation with a zero budget;
// send_packet's other errors.
EngineError send_crypto_data(QuicConnection& c, size_t space, uint64_t now);

// Empties the outbound queue (keeping its storage), drops the provisional
// address and every path no longer needed.
void clear_outbound_datagrams(QuicConnection& c);

// Orders stream IDs: unidirectional before bidirectional, ascending within
// each.
void sort_stream_ids(uint64_t* ids, size_t count);

}  // namespace vask::quic
