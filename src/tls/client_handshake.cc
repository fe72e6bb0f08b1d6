#include "tls/client_handshake.h"

#include <cstring>

#include "crypto/constant_time.h"
#include "crypto/sha256.h"
#include "crypto/x25519.h"
#include "tls/certificate_verify.h"
#include "tls/key_schedule.h"
#include "tls/server_flight.h"
#include "tls/server_flight_reader.h"
#include "tls/session_ticket.h"
#include "tls/tls_reader.h"

namespace vask::tls {
namespace {

constexpr EngineError kRefused = EngineError::ProtocolViolation;

bool is(const HandshakeMessage& m, HandshakeType t) { return m.type == static_cast<uint8_t>(t); }

HandshakeSecrets secrets_of(const ClientHandshake& hs) {
  HandshakeSecrets s;
  std::memcpy(s.handshake_secret, hs.handshake_secret, kSecretSize);
  std::memcpy(s.master_secret, hs.master_secret, kSecretSize);
  std::memcpy(s.client_handshake_traffic_secret, hs.client_handshake_traffic_secret, kSecretSize);
  std::memcpy(s.server_handshake_traffic_secret, hs.server_handshake_traffic_secret, kSecretSize);
  return s;
}

EngineError on_server_hello(ClientHandshake& hs, HandshakeHost& host, const HandshakeMessage& m) {
  ParsedServerHello sh;
  if (!ok(parse_server_hello(m.body, &sh))) return kRefused;
  uint8_t shared[kSecretSize];
  if (!ok(crypto::x25519_shared_secret(hs.key_share.private_key, sh.key_share, shared))) return kRefused;
  if (sh.psk_selected && (sh.selected_identity != 0 || !hs.psk_offered)) return kRefused;
  crypto::Sha256 transcript = hs.transcript;
  transcript.update(m.whole);
  uint8_t hash[kSecretSize];
  transcript_hash(transcript, hash);
  const HandshakeSecrets s = sh.psk_selected ? derive_handshake_secrets_with_psk(shared, hash, hs.resumption_psk)
                                             : derive_handshake_secrets_without_psk(shared, hash);
  hs.transcript = transcript;
  std::memcpy(hs.handshake_secret, s.handshake_secret, kSecretSize);
  std::memcpy(hs.master_secret, s.master_secret, kSecretSize);
  std::memcpy(hs.client_handshake_traffic_secret, s.client_handshake_traffic_secret, kSecretSize);
  std::memcpy(hs.server_handshake_traffic_secret, s.server_handshake_traffic_secret, kSecretSize);
  hs.state = ClientHandshakeState::WaitServerFlight;
  host.install_handshake_keys(s.server_handshake_traffic_secret, s.client_handshake_traffic_secret);
  return EngineError::Ok;
}

// The four flight messages, each complete. Returns false while they are not
// all buffered yet; *error is set when what is buffered can never be a flight.
bool take_flight(ByteSlice available, HandshakeMessage out[4], EngineError* error) {
  *error = EngineError::Ok;
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (!tls_next_message(available.from(at), &out[i])) return false;
    if (i == 0 && !is(out[0], HandshakeType::EncryptedExtensions)) {
      *error = kRefused;
      return false;
    }
    at += out[i].whole.len;
  }
  if (!is(out[1], HandshakeType::Certificate) || !is(out[2], HandshakeType::CertificateVerify) ||
      !is(out[3], HandshakeType::Finished) || at != available.len) {
    *error = kRefused;
    return false;
  }
  return true;
}

EngineError on_server_flight(ClientHandshake& hs, HandshakeHost& host, const HandshakeMessage f[4]) {
  ParsedEncryptedExtensions ee;
  if (!ok(parse_encrypted_extensions(f[0].body, &ee))) return kRefused;
  if (hs.alpn_len != 0 && (!ee.has_alpn || !ee.alpn.equals(ByteSlice(hs.alpn, hs.alpn_len)))) return kRefused;
  ByteSlice leaf;
  if (!ok(parse_certificate_leaf(f[1].body, &leaf))) return kRefused;
  uint8_t leaf_hash[kSecretSize];
  crypto::sha256(leaf, leaf_hash);
  if (!hs.pin_present || !crypto::constant_time_equal(leaf_hash, hs.pinned_certificate_hash, kSecretSize))
    return kRefused;

  crypto::Sha256 transcript = hs.transcript;
  uint8_t hash[kSecretSize];
  transcript.update(f[0].whole);
  transcript.update(f[1].whole);
  transcript_hash(transcript, hash);
  const ParsedCertificateVerify cv = parse_certificate_verify(f[2].body);
  if (!ok(cv.error)) return kRefused;
  const LeafPublicKey key = extract_leaf_public_key(leaf);
  if (!ok(key.error) || !ok(verify_certificate_verify(key.key, hash, cv.signature))) return kRefused;
  transcript.update(f[2].whole);
  transcript_hash(transcript, hash);
  if (f[3].body.len != kSecretSize || !ok(verify_finished(hs.server_handshake_traffic_secret, hash, f[3].body)))
    return kRefused;
  transcript.update(f[3].whole);
  transcript_hash(transcript, hash);
  const HandshakeSecrets s = secrets_of(hs);
  const ApplicationTrafficSecrets app = derive_application_traffic_secrets(s, hash);
  uint8_t verify_data[kSecretSize];
  compute_finished_verify_data(hs.client_handshake_traffic_secret, hash, verify_data);
  ByteBuffer finished;
  EngineError e = write_finished(finished, verify_data);
  if (!ok(e)) return e;
  transcript.update(finished.slice());
  transcript_hash(transcript, hash);
  uint8_t rms[kSecretSize];
  derive_resumption_master_secret(s, hash, rms);

  // The server's parameters are applied before anything is committed, so a
  // refusal leaves the handshake where it was.
  e = host.apply_peer_transport_params(ee.transport_params, ee.early_data);
  if (!ok(e)) return e;
  hs.transcript = transcript;
  std::memcpy(hs.resumption_master_secret, rms, kSecretSize);
  hs.resumption_master_secret_present = 1;
  hs.state = ClientHandshakeState::Connected;
  host.install_application_keys(app.server, app.client);
  e = host.queue_crypto(CryptoEpoch::Handshake, finished.slice());
  if (!ok(e)) return EngineError::OutOfMemory;
  return host.send_crypto(CryptoEpoch::Handshake);
}

EngineError on_session_ticket(ClientHandshake& hs, HandshakeHost& host, const HandshakeMessage& m) {
  ParsedNewSessionTicket t;
  if (!ok(parse_new_session_ticket(m.body, &t))) return kRefused;
  if (!hs.resumption_master_secret_present) return kRefused;
  ReceivedTicket r;
  EngineError e = received_ticket_make(t, hs.resumption_master_secret, &r);
  if (!ok(e)) return e;
  host.keep_received_ticket(r);
  return EngineError::Ok;
}

}  // namespace

EngineError client_handshake_receive(ClientHandshake& hs, HandshakeHost& host, CryptoEpoch epoch,
                                     ByteSlice available, size_t* consumed) {
  *consumed = 0;
  for (;;) {
    const ByteSlice rest = available.from(*consumed);
    HandshakeMessage m;
    switch (hs.state) {
      case ClientHandshakeState::WaitServerHello: {
        if (!tls_next_message(rest, &m)) return EngineError::Ok;
        if (epoch != CryptoEpoch::Initial || !is(m, HandshakeType::ServerHello)) return kRefused;
        EngineError e = on_server_hello(hs, host, m);
        if (!ok(e)) return e;
        *consumed += m.whole.len;
        break;
      }
      case ClientHandshakeState::WaitServerFlight: {
        if (epoch != CryptoEpoch::Handshake) return EngineError::Ok;
        HandshakeMessage flight[4];
        EngineError e;
        if (!take_flight(rest, flight, &e)) return e;
        e = on_server_flight(hs, host, flight);
        if (!ok(e) && hs.state != ClientHandshakeState::Connected) return e;
        *consumed += rest.len;
        if (!ok(e)) return e;
        break;
      }
      case ClientHandshakeState::Connected: {
        if (!tls_next_message(rest, &m)) return EngineError::Ok;
        if (epoch != CryptoEpoch::Application || !is(m, HandshakeType::NewSessionTicket)) return kRefused;
        EngineError e = on_session_ticket(hs, host, m);
        if (!ok(e)) return e;
        *consumed += m.whole.len;
        break;
      }
      default:
        return kRefused;
    }
  }
}

}  // namespace vask::tls
