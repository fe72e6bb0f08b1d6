// The QUIC side of the TLS handshake: the HandshakeHost the state machines
// call back into, the driver that feeds them each space's CRYPTO bytes, the
// construction of client and server connections, and the server's session
// tickets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "quic/connection.h"
#include "tls/handshake_config.h"
#include "tls/handshake_host.h"

namespace vask::quic {

// The HandshakeHost over one connection; `now` is the time packets it sends
// are recorded at. Lives for one call into a state machine.
class ConnectionHandshakeHost final : public tls::HandshakeHost {
 public:
  ConnectionHandshakeHost(QuicConnection& c, uint64_t now) : c_(c), now_(now) {}

  EngineError apply_peer_transport_params(ByteSlice params, bool early_data_accepted) override;
  EngineError server_transport_params(ByteBuffer* out) override;
  void install_early_read_keys(const uint8_t secret[tls::kSecretSize]) override;
  void install_handshake_keys(const uint8_t read_secret[tls::kSecretSize],
                              const uint8_t write_secret[tls::kSecretSize]) override;
  void install_application_keys(const uint8_t read_secret[tls::kSecretSize],
                                const uint8_t write_secret[tls::kSecretSize]) override;
  EngineError queue_crypto(tls::CryptoEpoch epoch, ByteSlice bytes) override;
  EngineError send_crypto(tls::CryptoEpoch epoch) override;
  EngineError confirm_handshake() override;
  EngineError early_data_declined() override;
  void keep_received_ticket(tls::ReceivedTicket ticket) override;

 private:
  QuicConnection& c_;
  uint64_t now_;
};

// Runs the role's state machine over the space's unread contiguous CRYPTO
// bytes and advances the read offset by what it consumed (also on error).
// Without a handshake half, application-space data is ProtocolViolation and
// the other spaces are ignored. The machine's errors unchanged.
EngineError receive_handshake_data(QuicConnection& c, size_t space, uint64_t now);

// What a client connection is built from. Slices are borrowed for the call.
struct QuicClientConfig {
  ByteSlice connection_id;  // 1..20 bytes: the first Destination Connection ID
  tls::ClientHandshakeConfig tls;
  // The transport parameters remembered with a resumed session, whose
  // limits 0-RTT data may use until the server's arrive.
  ByteSlice remembered_transport_params;
  bool remembered_transport_params_present = false;
};

// Builds a client connection and queues its first Initial datagram (padded
// to 1200 bytes, counted as sent at time 0): local transport parameters,
// ClientHello, 0-RTT write keys when resuming with early data, the
// validation token. *out receives the connection (the caller frees it with
// quic_connection_deinit and destroy_quic_connection_storage).
// ProtocolViolation for unparsable local parameters or ones carrying a
// connection-ID parameter, a refused ClientHello input, an empty validation
// token, or remembered parameters that do not parse; OutOfMemory. On error
// nothing is kept.
EngineError start_client_connection(const QuicClientConfig& config, QuicConnection** out);

// Builds a server connection for a client's first Initial addressed to
// client_dcid. server_cid (1..20 bytes) becomes the connection's own
// initial Source Connection ID; empty keeps client_dcid. The config is
// copied into the server half (its borrowed bytes must outlive the
// connection); a null ticket_store is replaced by the process-wide store,
// whose horizon is read now. ProtocolViolation for bad local parameters or a
// server_cid over 20 bytes; OutOfMemory. On error nothing is kept.
EngineError create_server_connection(ByteSlice client_dcid, ByteSlice server_cid,
                                     const tls::ServerHandshakeConfig& config, QuicConnection** out);

// As create_server_connection for a client that answered a Retry: its
// Initial is addressed to server_cid (the Retry's Source Connection ID);
// original_dcid (8..20 bytes, else ProtocolViolation) is what the client
// first used. The path counts as validated.
EngineError create_server_connection_after_retry(ByteSlice original_dcid, ByteSlice server_cid,
                                                 const tls::ServerHandshakeConfig& config, QuicConnection** out);

// The fields of a session ticket a server issues.
struct SessionTicketFields {
  ByteSlice ticket;
  uint32_t lifetime = 0;
  uint32_t age_add = 0;
  ByteSlice nonce;
  ByteSlice extensions;
  uint32_t max_early_data_size = 0;
  bool max_early_data_size_present = false;
};

// What issuing a ticket gave: its PSK when the server holds a resumption
// master secret.
struct IssuedTicket {
  uint8_t psk[32] = {};
  bool psk_present = false;
  EngineError error = EngineError::Ok;
};

// Sends a NewSessionTicket in the application space (at c.last_time) and
// records it in the server's ticket store when it has a PSK and a non-zero
// lifetime. LocalProtocol for a client, an unconfirmed handshake or invalid
// fields (nothing sent); OutOfMemory; another send error as LocalProtocol.
IssuedTicket issue_session_ticket(QuicConnection& c, const SessionTicketFields& fields);

}  // namespace vask::quic
