// The client's handshake state machine: ServerHello, the server's encrypted
// flight taken whole, then NewSessionTickets.
#pragma once

#include <cstddef>

#include "common/engine_error.h"
#include "common/slice.h"
#include "tls/handshake_host.h"
#include "tls/handshake_state.h"

namespace vask::tls {

// Takes every complete handshake message of `epoch` from `available` (the
// epoch's unread contiguous CRYPTO bytes) and runs the machine:
// WAIT_SERVER_HELLO takes one ServerHello from the Initial epoch and installs
// the handshake keys; WAIT_SERVER_FLIGHT leaves Initial and application
// data unread and, in the Handshake epoch, waits until EncryptedExtensions,
// Certificate, CertificateVerify and Finished (after a ServerHello that
// selected the PSK: EncryptedExtensions and Finished alone) are all buffered,
// ending the bytes exactly, then checks ALPN, the pinned leaf and the
// signature (full handshakes only) and the Finished, applies the server's
// transport parameters, installs the application keys and queues the
// client Finished; a complete message out of that order, or bytes after the
// Finished, is refused at once rather than waited on; CONNECTED takes
// NewSessionTickets from the application epoch. *consumed receives the
// bytes of the accepted messages; a refused message is not consumed and
// leaves the state as it was. Errors: ProtocolViolation for every refusal;
// OutOfMemory; the host's errors unchanged.
EngineError client_handshake_receive(ClientHandshake& hs, HandshakeHost& host, CryptoEpoch epoch,
                                     ByteSlice available, size_t* consumed);

}  // namespace vask::tls
