// A client's 0-RTT packets that the server declined (RFC 9001 4.6.2): the
// server dropped them unread, so what they carried is sent again in 1-RTT.
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "quic/connection.h"

namespace vask::quic {

// Called once the client learns that early data was declined, before it
// sends anything in 1-RTT, so every packet still outstanding in the
// application space is a 0-RTT packet. Those packets leave the sent list
// and bytes in flight (they will never be acknowledged) and their stream
// data, resets and control frames are queued again as if lost; the next
// flush sends them with the 1-RTT keys. OutOfMemory.
EngineError resend_declined_early_data(QuicConnection& c, uint64_t now);

}  // namespace vask::quic
