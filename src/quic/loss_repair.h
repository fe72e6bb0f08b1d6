// Repair of what lost packets carried: stream and CRYPTO ranges requeued,
// resets and control frames marked for sending again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/vec.h"
#include "quic/connection.h"

namespace vask::quic {

// Takes each lost packet's entries out of the space's sent-frame maps (and,
// in the application space, the connection's) and re-queues what they
// carried; lost CRYPTO data is sent again at once. OutOfMemory from a
// requeue; send_crypto_data's errors.
EngineError repair_lost_packets(QuicConnection& c, size_t space, const Vec<uint64_t>& lost, uint64_t now);

// Settles each newly acknowledged packet: acknowledged stream and CRYPTO
// ranges, resets, and owed control frames that no longer need sending.
// Finished send streams are released. OutOfMemory from a range set.
EngineError settle_acked_packets(QuicConnection& c, size_t space, const Vec<uint64_t>& acked);

// The credit frame (MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS) or
// HANDSHAKE_DONE that packet pn carried is owed again. Credit is resent as
// advertised (c.credit_resend), and only while the value it carried is
// still the latest: a newer frame has its own repair. With forget the
// packet's records are removed (a loss), without they stay (a probe).
// *owed (may be null): something became owed. OutOfMemory from the resend
// set.
EngineError owe_again(QuicConnection& c, uint64_t pn, bool forget, bool* owed);

// A client accepted a Retry: the server kept nothing of what was sent
// before, so every sent packet is forgotten (RFC 9002 6.3): the records and
// their timers go, congestion control starts over, and what the packets
// carried (0-RTT stream data among it) is re-queued as if lost.
// OutOfMemory from a requeue; send_crypto_data's errors.
EngineError forget_packets_before_retry(QuicConnection& c, uint64_t now);

// Runs loss detection for the space now and repairs what it found.
EngineError detect_and_repair(QuicConnection& c, size_t space, uint64_t now);

// The peer's max_ack_delay in microseconds for the application space, 0
// for the others.
uint64_t space_max_ack_delay_us(const QuicConnection& c, size_t space);

}  // namespace vask::quic
