// What the handshake state machines need from the QUIC connection that
// carries them. The QUIC side implements this interface over its connection
// record; the machines themselves only read CRYPTO bytes and call these.
#pragma once

#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/slice.h"
#include "tls/session_ticket.h"
#include "tls/tls_wire.h"

namespace vask::tls {

// CRYPTO epochs, numbered as the QUIC packet-number spaces.
enum class CryptoEpoch : uint8_t { Initial = 0, Handshake = 1, Application = 2 };

class HandshakeHost {
 public:
  // Parses the peer's transport parameters and applies them to the
  // connection. A client whose early data the server accepted first checks
  // that none of the remembered limits went down. ProtocolViolation for
  // unparsable bytes or a lowered limit; the apply step's own error
  // unchanged.
  virtual EngineError apply_peer_transport_params(ByteSlice params, bool early_data_accepted) = 0;

  // Server only: writes the transport-parameter bytes for EncryptedExtensions
  // into *out: the configured local bytes, then original_destination_
  // connection_id, initial_source_connection_id and, after a Retry,
  // retry_source_connection_id. ProtocolViolation when a Retry left no
  // source ID; OutOfMemory.
  virtual EngineError server_transport_params(ByteBuffer* out) = 0;

  // Server only: 0-RTT read keys of the application space from the client's
  // early traffic secret.
  virtual void install_early_read_keys(const uint8_t secret[kSecretSize]) = 0;

  // Handshake-space packet keys, both marked ready.
  virtual void install_handshake_keys(const uint8_t read_secret[kSecretSize],
                                      const uint8_t write_secret[kSecretSize]) = 0;

  // Application-space packet keys from the two application traffic secrets,
  // which the connection also keeps (peer's as receive secret, own as send
  // secret) for key updates; both key-phase bits 0; the early-data send keys
  // and the previous read keys cleared.
  virtual void install_application_keys(const uint8_t read_secret[kSecretSize],
                                        const uint8_t write_secret[kSecretSize]) = 0;

  // Appends handshake bytes to the epoch's CRYPTO send buffer. OutOfMemory.
  virtual EngineError queue_crypto(CryptoEpoch epoch, ByteSlice bytes) = 0;

  // Packs the epoch's pending CRYPTO data into packets; errors unchanged.
  virtual EngineError send_crypto(CryptoEpoch epoch) = 0;

  // Server only, after the client Finished: unless already confirmed, sends
  // HANDSHAKE_DONE (padded to 20 bytes, ack-eliciting), marks the handshake
  // confirmed, clears the 0-RTT read keys and discards the Initial and then
  // the Handshake space. The send error unchanged.
  virtual EngineError confirm_handshake() = 0;

  // Client only, once the server's flight shows that the early data offered
  // was declined: everything sent in 0-RTT is to be sent again in 1-RTT
  // (RFC 9001 4.6.2). OutOfMemory.
  virtual EngineError early_data_declined() = 0;

  // Client only: keeps a received ticket (ownership passes; the list keeps
  // the last 8).
  virtual void keep_received_ticket(ReceivedTicket ticket) = 0;

 protected:
  ~HandshakeHost() = default;
};

}  // namespace vask::tls
