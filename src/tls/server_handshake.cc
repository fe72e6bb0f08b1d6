/*
 * Drives the server side of the handshake through two client messages, with the ServerHandshake
 * record holding state, transcript and secrets between calls. server_handshake_receive cuts
 * complete messages from the input and dispatches them by type: on_client_hello answers with the
 * flight, and on_client_finished verifies the client and ends the handshake. Keys, transport
 * parameters and CRYPTO data pass through the HandshakeHost. init_server_handshake must run first,
 * and the caller keeps unconsumed bytes, as none are stored here.
 */
#include "tls/server_handshake.h"

#include <cstring>

#include "crypto/secure_wipe.h"
#include "tls/client_hello.h"
#include "tls/key_schedule.h"
#include "tls/psk_selection.h"
#include "tls/server_flight.h"
#include "tls/tls_reader.h"

namespace vask::tls {
namespace {

constexpr EngineError kRefused = EngineError::ProtocolViolation;

// Adds the ClientHello to *consumed once the handshake has moved on, before
// the flight is queued and sent.
EngineError on_client_hello(ServerHandshake& hs, HandshakeHost& host, const HandshakeMessage& m,
                            size_t* consumed) {
  ParsedClientHello ch;
  if (!ok(parse_client_hello(m.whole, &ch))) return kRefused;
  EngineError e = host.apply_peer_transport_params(ch.transport_params, false);
  if (!ok(e)) return e;
  ByteBuffer params;
  e = host.server_transport_params(&params);
  if (!ok(e)) return e;
  if (hs.state != ServerHandshakeState::WaitClientHello) return kRefused;
  // With ALPN configured, a client that offers none, or a list without this name, is refused
  // rather than served without a protocol.
  if (hs.config.alpn.present && (!ch.has_alpn || !alpn_list_contains(ch.alpn_list, hs.config.alpn.bytes)))
    return kRefused;

  // The flight and the PSK check work on a copy, so a refused ClientHello
  // leaves the handshake record as it was.
  crypto::Sha256 transcript = hs.transcript;
  transcript.update(m.whole);
  PskSelection psk;
  if (ch.pre_shared_key.present) {
    psk = select_resumption_psk(hs.config, ch.pre_shared_key, m.whole, ch.early_data);
    // Only an error is a refusal. When no offered PSK is usable, found stays false and the
    // handshake goes on with the certificate.
    if (!ok(psk.error)) return kRefused;
  }
  ServerFlightInput in;
  in.selected_identity = psk.selected_identity;
  std::memcpy(in.psk, psk.psk, kSecretSize);
  in.psk_accepted = psk.found;
  // A client protects early data with the first PSK it offers. If the identity at index 1 is
  // selected, the PSK is still accepted but the early data is not.
  in.early_data_accepted = psk.found && psk.selected_identity == 0 && ch.early_data && psk.early_data_accepted;
  in.early_secret_present = in.early_data_accepted;
  std::memcpy(in.client_key_share, ch.key_share, kKeyShareSize);
  uint8_t early_secret[kSecretSize];
  crypto::WipeOnExit wipe(early_secret, sizeof early_secret);
  if (in.early_data_accepted) {
    uint8_t hash[kSecretSize];
    // The early traffic secret is bound to the transcript ending at the ClientHello, so it must be
    // derived before build_server_flight adds its own messages to the same object.
    transcript_hash(transcript, hash);
    client_early_traffic_secret(psk.psk, hash, early_secret);
  }

  // local_transport_params borrows from params, which dies with this call. Setting it on a copy
  // keeps the dangling slice out of hs.config.
  ServerHandshakeConfig config = hs.config;
  config.local_transport_params = params.slice();
  ByteBuffer flight;
  ServerFlightResult r;
  build_server_flight(&r, flight, transcript, in, config);
  HandshakeMessage first;
  // The first message is read back from the flight to find where to split it between the two
  // epochs: if it is 90 bytes long, bytes 0 to 89 go to Initial and the rest to Handshake.
  if (!ok(r.error) || !tls_next_message(flight.slice(), &first) ||
      first.type != static_cast<uint8_t>(HandshakeType::ServerHello))
    return kRefused;

  // The record is committed from here on. A later queue or send error is returned, but neither the
  // new state nor the count in *consumed is undone.
  hs.transcript = transcript;
  std::memcpy(hs.client_handshake_traffic_secret, r.client_handshake_traffic_secret, kSecretSize);
  std::memcpy(hs.handshake_secret, r.handshake_secret, kSecretSize);
  std::memcpy(hs.master_secret, r.master_secret, kSecretSize);
  hs.state = ServerHandshakeState::WaitClientFinished;
  if (in.early_data_accepted) host.install_early_read_keys(early_secret);
  // Keys go in before anything is sent, because the Handshake part of the flight is protected with
  // them.
  host.install_handshake_keys(r.client_handshake_traffic_secret, r.server_handshake_traffic_secret);
  host.install_application_keys(r.client_application_traffic_secret, r.server_application_traffic_secret);
  *consumed += m.whole.len;

  const ByteSlice all = flight.slice();
  e = host.queue_crypto(CryptoEpoch::Initial, all.sub(0, first.whole.len));
  if (ok(e)) e = host.queue_crypto(CryptoEpoch::Handshake, all.from(first.whole.len));
  if (!ok(e)) return EngineError::OutOfMemory;
  e = host.send_crypto(CryptoEpoch::Initial);
  if (ok(e)) e = host.send_crypto(CryptoEpoch::Handshake);
  return e;
}

EngineError on_client_finished(ServerHandshake& hs, HandshakeHost& /*host*/, const HandshakeMessage& m) {
  if (hs.state != ServerHandshakeState::WaitClientFinished) return kRefused;
  uint8_t hash[kSecretSize];
  // The client's Finished covers the transcript through the server's Finished, so the hash is
  // taken before this message is added.
  transcript_hash(hs.transcript, hash);
  if (!ok(verify_finished(hs.client_handshake_traffic_secret, hash, m.body))) return kRefused;
  hs.transcript.update(m.whole);
  // The resumption master secret also covers the client's Finished, hence a second hash after the
  // update.
  transcript_hash(hs.transcript, hash);
  HandshakeSecrets s;
  std::memcpy(s.master_secret, hs.master_secret, kSecretSize);
  derive_resumption_master_secret(s, hash, hs.resumption_master_secret);
  hs.resumption_master_secret_present = 1;
  hs.state = ServerHandshakeState::Done;
  return EngineError::Ok;
}

}  // namespace

void init_server_handshake(ServerHandshake* hs, const ServerHandshakeConfig& config) {
  if (config.ticket_store) config.ticket_store->drop_expired(config.now_ms);
  *hs = ServerHandshake();
  hs->config = config;
  hs->state = ServerHandshakeState::WaitClientHello;
}

EngineError server_handshake_receive(ServerHandshake& hs, HandshakeHost& host, ByteSlice available,
                                     size_t* consumed) {
  *consumed = 0;
  HandshakeMessage m;
  // Each pass starts after the last accepted message. If 100 bytes hold a 60-byte message and part
  // of the next, the loop ends with *consumed at 60.
  while (tls_next_message(available.from(*consumed), &m)) {
    EngineError e;
    if (m.type == static_cast<uint8_t>(HandshakeType::ClientHello)) {
      e = on_client_hello(hs, host, m, consumed);
      if (!ok(e)) return e;
    } else if (m.type == static_cast<uint8_t>(HandshakeType::Finished) && m.body.len == kSecretSize) {
      e = on_client_finished(hs, host, m);
      if (!ok(e)) return e;
      *consumed += m.whole.len;
      // The Finished is already counted at this point, so a failing host does not cause it to be
      // offered again.
      e = host.confirm_handshake();
      if (!ok(e)) return e;
    } else {
      // Reached by other message types and also by a Finished whose body is not 32 bytes long.
      return kRefused;
    }
  }
  return EngineError::Ok;
}

}  // namespace vask::tls
