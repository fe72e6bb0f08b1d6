// The anti-amplification limit: until a peer address is validated, a server
// sends at most three times the bytes it received from it.
#pragma once

#include <cstdint>

#include "quic/connection.h"
#include "quic/paths.h"

namespace vask::quic {

// True when n more bytes may be sent: always for a client; otherwise on the
// current datagram's path (else the active path), judged by its counters
// unless validated; without a path by the connection totals unless the
// address-validated flag is set. A key not in the table is judged by the
// provisional address under that key, else refused.
bool may_send_bytes(const QuicConnection& c, const PathState& paths, uint64_t n);

// True when `sent` + n stays within 3 x received (received capped so the
// product fits in 64 bits).
bool within_amplification_limit(uint64_t received, uint64_t sent, uint64_t n);

}  // namespace vask::quic
