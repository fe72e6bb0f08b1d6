// The server's handshake state machine: ClientHello, then the client
// Finished, over the CRYPTO bytes of any epoch.
#pragma once

#include <cstddef>

#include "common/engine_error.h"
#include "common/slice.h"
#include "tls/handshake_host.h"
#include "tls/handshake_state.h"

namespace vask::tls {

// Starts the server half: fresh transcript, a copy of the configuration,
// WAIT_CLIENT_HELLO, no secrets. Tickets of the configuration's store that
// have expired by its time are dropped, so no PSK outlives its lifetime by
// more than the next connection, issue or lookup.
void init_server_handshake(ServerHandshake* hs, const ServerHandshakeConfig& config);

// Takes every complete handshake message from `available` (one epoch's
// unread contiguous CRYPTO bytes) and runs it through the machine:
// a ClientHello in WAIT_CLIENT_HELLO (checks, PSK choice, early data, the
// whole flight queued in the Initial and Handshake epochs, keys installed);
// a 32-byte Finished in WAIT_CLIENT_FINISHED (verified, resumption master
// secret kept, handshake confirmed); anything else is refused. *consumed
// receives the bytes of the accepted messages, also on failure; a refused
// message is not consumed. Incomplete data ends the call with success.
// Errors: ProtocolViolation for every refused message (including a failed
// binder, a bad Finished and a failed flight); OutOfMemory; the host's
// errors unchanged.
EngineError server_handshake_receive(ServerHandshake& hs, HandshakeHost& host, ByteSlice available,
                                     size_t* consumed);

}  // namespace vask::tls
