/*
 * Joins the TLS handshake to a QUIC connection. receive_handshake_data hands unread CRYPTO bytes
 * to the client or server handshake, which calls back through ConnectionHandshakeHost to install
 * keys, send its own CRYPTO data, exchange transport parameters and confirm the handshake. The
 * functions that build a connection store it in *out only when every step has succeeded; on
 * failure they free it and *out stays null. issue_session_ticket comes later, on a server whose
 * handshake is confirmed.
 */
#include "quic/tls_host.h"

#include <cstring>
#include <new>
#include <utility>

#include "quic/declined_early_data.h"
#include "quic/frame_handler.h"
#include "quic/packet_assembly.h"
#include "quic/send_flush.h"
#include "quic/send_stream.h"
#include "quic/transport_parameters.h"
#include "tls/client_handshake.h"
#include "tls/client_hello.h"
#include "tls/psk_selection.h"
#include "tls/server_handshake.h"
#include "tls/session_ticket.h"
#include "tls/ticket_store.h"

namespace vask::quic {
namespace {

// These parameters carry connection IDs, which differ per connection, so they are appended to the
// configured bytes here and not accepted as configuration.
constexpr uint64_t kParamOriginalDcid = 0x00;
constexpr uint64_t kParamInitialScid = 0x0f;
constexpr uint64_t kParamRetryScid = 0x10;

// One lowered field is enough for true; equal or higher values pass.
bool limits_lowered(const TransportParameters& now, const TransportParameters& before) {
  return now.initial_max_data < before.initial_max_data ||
         now.initial_max_stream_data_bidi_local < before.initial_max_stream_data_bidi_local ||
         now.initial_max_stream_data_bidi_remote < before.initial_max_stream_data_bidi_remote ||
         now.initial_max_stream_data_uni < before.initial_max_stream_data_uni ||
         now.initial_max_streams_bidi < before.initial_max_streams_bidi ||
         now.initial_max_streams_uni < before.initial_max_streams_uni;
}

void install_keys(PacketKeys& keys, const uint8_t secret[tls::kSecretSize]) {
  // A key that cannot be made stays not ready: its packets are dropped and
  // nothing can be sent with it, which ends the handshake by timeout.
  if (ok(derive_packet_keys(secret, &keys)))
    keys.ready = true;
  else
    keys.clear();
}

// Parses the local transport-parameter bytes into the record and the
// limits that follow from them.
EngineError configure_local_params(QuicConnection& c, ByteSlice bytes) {
  TransportParameters p = parse_transport_params(bytes);
  // server_transport_params and start_client_connection append connection ID parameters
  // themselves, and a copy in the configured bytes would send a parameter twice, which RFC 9000
  // forbids.
  if (!ok(p.error) || p.original_destination_connection_id.present || p.initial_source_connection_id.present ||
      p.retry_source_connection_id.present)
    return EngineError::ProtocolViolation;
  c.local_params = p;
  c.receive_limit = c.receive_window = p.initial_max_data;
  // Limit and window start equal. The window is the yardstick maybe_owe_max_streams uses to judge
  // when the peer has too few streams left.
  c.local_stream_limit_bidi.limit = c.local_stream_limit_bidi.window = p.initial_max_streams_bidi;
  c.local_stream_limit_uni.limit = c.local_stream_limit_uni.window = p.initial_max_streams_uni;
  return EngineError::Ok;
}

// For a connection whose quic_connection_init succeeded; after a failed init only the storage is
// destroyed. Callers write "release(c), e" so that one return statement frees the connection and
// yields the error.
void release(QuicConnection* c) {
  quic_connection_deinit(c);
  destroy_quic_connection_storage(c);
}

}  // namespace

EngineError ConnectionHandshakeHost::apply_peer_transport_params(ByteSlice params, bool early_data_accepted) {
  TransportParameters p = parse_transport_params(params);
  if (!ok(p.error)) return EngineError::ProtocolViolation;
  // Accepted early data was sent under the remembered limits, so a lowered limit could already be
  // exceeded. With a remembered initial_max_data of 1000, a new value of 999 is a violation and
  // 1000 passes. When early data was not accepted, lower values are allowed here.
  if (c_.is_client && early_data_accepted && c_.remembered_params_present &&
      limits_lowered(p, c_.remembered_params))
    return EngineError::ProtocolViolation;
  return quic::apply_peer_transport_params(c_, p);
}

EngineError ConnectionHandshakeHost::server_transport_params(ByteBuffer* out) {
  EngineError e = out->append(c_.tls.server.config.local_transport_params);
  if (ok(e)) e = append_transport_param(*out, kParamOriginalDcid, c_.original_destination_cid.slice());
  if (ok(e)) e = append_transport_param(*out, kParamInitialScid, c_.local_initial_cid.slice());
  // Present on a connection from create_server_connection_after_retry; the client needs the
  // parameter to check that the Retry came from this server.
  if (ok(e) && c_.retry_source_cid.present)
    e = append_transport_param(*out, kParamRetryScid, c_.retry_source_cid.slice());
  return e;
}

void ConnectionHandshakeHost::install_early_read_keys(const uint8_t secret[tls::kSecretSize]) {
  install_keys(c_.spaces[kApplicationSpace].zero_rtt_read_keys, secret);
}

void ConnectionHandshakeHost::install_handshake_keys(const uint8_t read_secret[tls::kSecretSize],
                                                     const uint8_t write_secret[tls::kSecretSize]) {
  install_keys(c_.spaces[kHandshakeSpace].read_keys, read_secret);
  install_keys(c_.spaces[kHandshakeSpace].write_keys, write_secret);
}

void ConnectionHandshakeHost::install_application_keys(const uint8_t read_secret[tls::kSecretSize],
                                                       const uint8_t write_secret[tls::kSecretSize]) {
  PacketSpace& s = c_.spaces[kApplicationSpace];
  install_keys(s.read_keys, read_secret);
  install_keys(s.write_keys, write_secret);
  // The secrets are kept beside the packet keys because a key update derives the next secret from
  // the current one.
  std::memcpy(s.receive_secret.bytes, read_secret, kTrafficSecretSize);
  s.receive_secret.present = true;
  std::memcpy(s.send_secret.bytes, write_secret, kTrafficSecretSize);
  s.send_secret.present = true;
  s.receive_key_phase = 0;
  s.send_key_phase = 0;
  // 0-RTT and 1-RTT packets share one packet number space: if 0-RTT packets 0 to 4 were sent, key
  // phase 0 starts at packet 5.
  s.key_phase_first_packet = s.next_packet_number;
  s.send_keys_updated = false;
  s.key_phase_acked_time = OptionalU64{};
  // A client must not send 0-RTT packets once it has 1-RTT keys. The 0-RTT read keys stay until
  // confirm_handshake, so delayed early packets can still be opened.
  s.zero_rtt_write_keys.clear();
  s.previous_read_keys.clear();
  s.previous_read_keys_present = false;
}

EngineError ConnectionHandshakeHost::queue_crypto(tls::CryptoEpoch epoch, ByteSlice bytes) {
  // The epoch serves directly as the packet space index, and receive_handshake_data casts the
  // other way, so CryptoEpoch and the spaces must keep the same numbering.
  return queue_stream_data(c_.spaces[size_t(epoch)].crypto_send, bytes, false);
}

EngineError ConnectionHandshakeHost::send_crypto(tls::CryptoEpoch epoch) {
  return send_crypto_data(c_, size_t(epoch), now_);
}

EngineError ConnectionHandshakeHost::confirm_handshake() {
  if (c_.handshake_confirmed) return EngineError::Ok;
  c_.handshake_done_owed = true;
  EngineError e = send_handshake_done(c_, now_);
  // The frame is marked owed before the attempt, so being held back by the amplification limit
  // does not stop confirmation. Any other error returns before handshake_confirmed is set and
  // before keys or spaces are discarded, so a later call runs the steps again.
  if (!ok(e) && e != EngineError::AmplificationLimited) return e;
  c_.handshake_confirmed = true;
  c_.spaces[kApplicationSpace].zero_rtt_read_keys.clear();
  discard_packet_space(c_, kInitialSpace);
  discard_packet_space(c_, kHandshakeSpace);
  return EngineError::Ok;
}

EngineError ConnectionHandshakeHost::early_data_declined() { return resend_declined_early_data(c_, now_); }

void ConnectionHandshakeHost::keep_received_ticket(tls::ReceivedTicket ticket) {
  c_.received_tickets.push(ticket);
}

EngineError receive_handshake_data(QuicConnection& c, size_t space, uint64_t now) {
  PacketSpace& s = c.spaces[space];
  // Only bytes past crypto_tls_read_offset are offered. With 300 bytes received and an offset of
  // 120, TLS sees 180; if it consumes 100, the offset becomes 220 and the other 80 are offered
  // again on the next call.
  const ByteSlice available = s.crypto_received.slice().from(size_t(s.crypto_tls_read_offset));
  ConnectionHandshakeHost host(c, now);
  size_t consumed = 0;
  EngineError e;
  if (c.tls.server_present) {
    e = tls::server_handshake_receive(c.tls.server, host, available, &consumed);
  } else if (c.tls.client_present) {
    e = tls::client_handshake_receive(c.tls.client, host, tls::CryptoEpoch(space), available, &consumed);
  } else {
    // Without a handshake object, bytes in the application space are an error, while those in the
    // other spaces stay unread and are not.
    return space == kApplicationSpace ? EngineError::ProtocolViolation : EngineError::Ok;
  }
  // Applied before the result is returned, so the offset moves by whatever was consumed even when
  // TLS reports an error.
  c.spaces[space].crypto_tls_read_offset += consumed;
  return e;
}

EngineError start_client_connection(const QuicClientConfig& config, QuicConnection** out) {
  *out = nullptr;
  QuicConnection* c = create_quic_connection();
  if (!c) return EngineError::OutOfMemory;
  EngineError e = quic_connection_init(c, true, config.connection_id);
  if (!ok(e)) {
    destroy_quic_connection_storage(c);
    return e;
  }
  ByteBuffer tp, hello;
  if (!ok(e = configure_local_params(*c, config.tls.local_transport_params))) return release(c), e;
  e = tp.append(config.tls.local_transport_params);
  if (ok(e)) e = append_transport_param(tp, kParamInitialScid, c->local_initial_cid.slice());
  if (ok(e)) e = tls::begin_client_handshake(config.tls, tp.slice(), &c->tls.client, &hello);
  if (!ok(e)) return release(c), e;
  if (c->tls.client.client_early_traffic_secret_present)
    install_keys(c->spaces[kApplicationSpace].zero_rtt_write_keys, c->tls.client.client_early_traffic_secret);
  const tls::OptionalBytes& token = config.tls.validation_token;
  if (token.present) {
    // A token marked present must have bytes; to send none, leave present unset.
    if (token.bytes.empty()) return release(c), EngineError::ProtocolViolation;
    if (!ok(e = c->initial_token.assign(token.bytes))) return release(c), e;
  }
  c->tls.client_present = 1;
  if (config.remembered_transport_params_present &&
      !ok(e = apply_remembered_transport_params(*c, config.remembered_transport_params)))
    return release(c), e;
  e = queue_stream_data(c->spaces[kInitialSpace].crypto_send, hello.slice(), false);
  if (ok(e)) e = send_crypto_data(*c, kInitialSpace, 0);
  if (!ok(e)) return release(c), e;
  *out = c;
  return EngineError::Ok;
}

EngineError create_server_connection(ByteSlice client_dcid, ByteSlice server_cid,
                                     const tls::ServerHandshakeConfig& config, QuicConnection** out) {
  *out = nullptr;
  if (server_cid.len > kMaxConnectionIdLength) return EngineError::ProtocolViolation;
  QuicConnection* c = create_quic_connection();
  if (!c) return EngineError::OutOfMemory;
  EngineError e = quic_connection_init(c, false, client_dcid);
  if (!ok(e)) {
    destroy_quic_connection_storage(c);
    return e;
  }
  if (!ok(e = configure_local_params(*c, config.local_transport_params))) return release(c), e;
  tls::ServerHandshakeConfig copy = config;
  // The default goes into a copy because config is const. Only the default store supplies its own
  // horizon; a config that names a store keeps the horizon it came with.
  if (!copy.ticket_store) {
    copy.ticket_store = &tls::process_ticket_store();
    copy.ticket_store_horizon = copy.ticket_store->horizon();
  }
  tls::init_server_handshake(&c->tls.server, copy);
  c->tls.server_present = 1;
  // An empty server_cid leaves local_initial_cid as quic_connection_init set it.
  if (!server_cid.empty() && !ok(e = c->local_initial_cid.assign(server_cid))) return release(c), e;
  *out = c;
  return EngineError::Ok;
}

EngineError create_server_connection_after_retry(ByteSlice original_dcid, ByteSlice server_cid,
                                                 const tls::ServerHandshakeConfig& config, QuicConnection** out) {
  *out = nullptr;
  // RFC 9000 requires a client's first destination connection ID to have at least 8 bytes. The
  // upper bound of server_cid is checked in create_server_connection.
  if (original_dcid.len < 8 || original_dcid.len > kMaxConnectionIdLength || server_cid.empty())
    return EngineError::ProtocolViolation;
  QuicConnection* c = nullptr;
  // After a Retry the client addresses its Initial packets to the ID the Retry gave it, so
  // server_cid is passed both as the client's destination ID and as the server's own. The ID from
  // before the Retry is then put in original_destination_cid, which server_transport_params
  // reports.
  EngineError e = create_server_connection(server_cid, server_cid, config, &c);
  if (!ok(e)) return e;
  e = c->original_destination_cid.assign(original_dcid);
  if (ok(e)) e = c->retry_source_cid.assign(server_cid);
  if (!ok(e)) return release(c), e;
  // Returning a Retry token proves the client's address, but no token is seen here: the caller
  // must have checked it before this call.
  c->address_validated = true;
  *out = c;
  return EngineError::Ok;
}

IssuedTicket issue_session_ticket(QuicConnection& c, const SessionTicketFields& fields) {
  IssuedTicket r;
  if (c.is_client || !c.tls.server_present || !c.handshake_confirmed) return r.error = EngineError::LocalProtocol, r;
  tls::NewSessionTicketFields f;
  f.lifetime = fields.lifetime;
  f.age_add = fields.age_add;
  f.nonce = fields.nonce;
  f.ticket = fields.ticket;
  f.extensions = fields.extensions;
  f.max_early_data_size = fields.max_early_data_size;
  f.max_early_data_size_present = fields.max_early_data_size_present;
  ByteBuffer message;
  EngineError e = tls::write_new_session_ticket(message, f);
  // Fields that cannot be encoded count as misuse of this function, the same error as calling it
  // before the handshake is confirmed.
  if (e == EngineError::EncodingError) return r.error = EngineError::LocalProtocol, r;
  if (!ok(e)) return r.error = e, r;
  const tls::ServerHandshake& hs = c.tls.server;
  tls::IssuedTicketPsk psk =
      tls::issued_ticket_psk(hs.resumption_master_secret, hs.resumption_master_secret_present, f.nonce);
  e = queue_stream_data(c.spaces[kApplicationSpace].crypto_send, message.slice(), false);
  // This function takes no current time, so last_time is used both for sending and for the entry
  // in the ticket store.
  if (ok(e)) e = send_crypto_data(c, kApplicationSpace, c.last_time);
  if (!ok(e)) return r.error = e == EngineError::OutOfMemory ? e : EngineError::LocalProtocol, r;
  // The ticket message has already been handed to the send path, so a missing PSK is not reported
  // as an error: r returns without psk_present set, and nothing is recorded in the store.
  if (!psk.present) return r;
  if (hs.config.ticket_store) {
    uint8_t issuer[tls::kSecretSize];
    tls::ticket_issuer(hs.config, issuer);
    if (!ok(e = tls::record_issued_ticket(*hs.config.ticket_store, f, psk.psk, issuer, c.last_time)))
      return r.error = e, r;
  }
  std::memcpy(r.psk, psk.psk, sizeof r.psk);
  r.psk_present = true;
  return r;
}

}  // namespace vask::quic
