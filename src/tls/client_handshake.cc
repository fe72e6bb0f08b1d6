/*
 * The client side of the handshake runs here, one state at a time, with client_handshake_receive
 * choosing the handler for the current state. ServerHello yields the handshake secrets, the
 * server's flight is then checked as a unit and yields the application secrets, and later tickets
 * use the resumption secret stored at that point. Handlers work on a local copy of the running
 * transcript and write to the shared ClientHandshake after their checks pass. The state must come
 * from begin_client_handshake, which supplies the key share, the pin and the transcript of the
 * ClientHello.
 */
#include "tls/client_handshake.h"

#include <cstring>

#include "crypto/constant_time.h"
#include "crypto/secure_wipe.h"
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

// Parse, pin, signature and Finished failures all collapse to this one code, so callers can't tell
// them apart.
constexpr EngineError kRefused = EngineError::ProtocolViolation;

bool is(const HandshakeMessage& m, HandshakeType t) { return m.type == static_cast<uint8_t>(t); }

// Rebuilds the struct that the key schedule takes from the copies on_server_hello stored in hs.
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
  // Registered before the secret is computed, so each return path below clears it.
  crypto::WipeOnExit wipe(shared, sizeof shared);
  if (!ok(crypto::x25519_shared_secret(hs.key_share.private_key, sh.key_share, shared))) return kRefused;
  // The ClientHello carries a single identity, so index 0 is the only valid choice, and only if a
  // PSK was offered at all.
  if (sh.psk_selected && (sh.selected_identity != 0 || !hs.psk_offered)) return kRefused;
  // Hashing goes into a copy; hs is untouched until the secrets exist.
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
  hs.psk_accepted = sh.psk_selected ? 1 : 0;
  hs.state = ClientHandshakeState::WaitServerFlight;
  // The server secret goes first and the client secret second, as with the application keys later.
  host.install_handshake_keys(s.server_handshake_traffic_secret, s.client_handshake_traffic_secret);
  return EngineError::Ok;
}

// The server's encrypted flight: EncryptedExtensions, Certificate,
// CertificateVerify, Finished; a PSK handshake has no Certificate and no
// CertificateVerify (RFC 8446 2.2).
struct ServerFlight {
  HandshakeMessage encrypted_extensions;
  HandshakeMessage certificate;         // absent in a PSK handshake
  HandshakeMessage certificate_verify;  // absent in a PSK handshake
  HandshakeMessage finished;
};

// Takes the flight once all of it is buffered: false while a message is
// still incomplete. Every message is checked against the one expected at its
// place as soon as its type byte is there, so a flight that can never be
// used (a message missing, one too many, a Certificate after a PSK, bytes
// after the Finished) ends with *error set instead of a wait.
bool take_flight(ByteSlice available, bool psk, ServerFlight* out, EngineError* error) {
  *error = EngineError::Ok;
  const HandshakeType full[] = {HandshakeType::EncryptedExtensions, HandshakeType::Certificate,
                                HandshakeType::CertificateVerify, HandshakeType::Finished};
  const HandshakeType resumed[] = {HandshakeType::EncryptedExtensions, HandshakeType::Finished};
  const HandshakeType* expected = psk ? resumed : full;
  const size_t count = psk ? 2 : 4;
  HandshakeMessage m[4];
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const ByteSlice rest = available.from(at);
    // One byte is enough to judge the type, so a wrong message is refused before its length or
    // body has arrived.
    if (!rest.empty() && rest.ptr[0] != static_cast<uint8_t>(expected[i])) {
      *error = kRefused;
      return false;
    }
    // False with *error still Ok tells the caller to wait for more bytes; the next call starts
    // again from the first message.
    if (!tls_next_message(rest, &m[i])) return false;
    at += m[i].whole.len;
  }
  // Reached once the last expected message is complete, so surplus bytes can't belong to this
  // flight.
  if (at != available.len) {
    *error = kRefused;
    return false;
  }
  out->encrypted_extensions = m[0];
  if (psk) {
    out->finished = m[1];
  } else {
    out->certificate = m[1];
    out->certificate_verify = m[2];
    out->finished = m[3];
  }
  return true;
}

// The server's proof of its key: the pinned leaf and a CertificateVerify
// over the transcript through Certificate (which it extends by both).
EngineError check_server_certificate(const ClientHandshake& hs, const ServerFlight& f, crypto::Sha256& transcript) {
  ByteSlice leaf;
  if (!ok(parse_certificate_leaf(f.certificate.body, &leaf))) return kRefused;
  uint8_t leaf_hash[kSecretSize];
  crypto::sha256(leaf, leaf_hash);
  // Without a pin a full handshake is refused, so a client set up with no certificate can complete
  // only by PSK. The leaf must match the pin before its key is looked at.
  if (!hs.pin_present || !crypto::constant_time_equal(leaf_hash, hs.pinned_certificate_hash, kSecretSize))
    return kRefused;
  uint8_t hash[kSecretSize];
  transcript.update(f.certificate.whole);
  // The hash is taken between the two updates: the signature covers Certificate but can't cover
  // the message that carries it.
  transcript_hash(transcript, hash);
  const ParsedCertificateVerify cv = parse_certificate_verify(f.certificate_verify.body);
  if (!ok(cv.error)) return kRefused;
  const LeafPublicKey key = extract_leaf_public_key(leaf);
  if (!ok(key.error) || !ok(verify_certificate_verify(key.key, hash, cv.signature))) return kRefused;
  transcript.update(f.certificate_verify.whole);
  return EngineError::Ok;
}

EngineError on_server_flight(ClientHandshake& hs, HandshakeHost& host, const ServerFlight& f) {
  ParsedEncryptedExtensions ee;
  if (!ok(parse_encrypted_extensions(f.encrypted_extensions.body, &ee))) return kRefused;
  // If the client offered a protocol, the server must answer with exactly that one; if it offered
  // none, an answer is not examined.
  if (hs.alpn_len != 0 && (!ee.has_alpn || !ee.alpn.equals(ByteSlice(hs.alpn, hs.alpn_len)))) return kRefused;

  crypto::Sha256 transcript = hs.transcript;
  uint8_t hash[kSecretSize];
  transcript.update(f.encrypted_extensions.whole);
  if (!hs.psk_accepted) {
    EngineError e = check_server_certificate(hs, f, transcript);
    if (!ok(e)) return e;
  }
  // The server's Finished covers everything before itself: up to CertificateVerify in a full
  // handshake, up to EncryptedExtensions after a PSK.
  transcript_hash(transcript, hash);
  if (f.finished.body.len != kSecretSize ||
      !ok(verify_finished(hs.server_handshake_traffic_secret, hash, f.finished.body)))
    return kRefused;
  transcript.update(f.finished.whole);
  // This hash, through the server's Finished, feeds both the application secrets and the client's
  // verify data. Adding the client Finished before this point would change both.
  transcript_hash(transcript, hash);
  const HandshakeSecrets s = secrets_of(hs);
  const ApplicationTrafficSecrets app = derive_application_traffic_secrets(s, hash);
  uint8_t verify_data[kSecretSize];
  compute_finished_verify_data(hs.client_handshake_traffic_secret, hash, verify_data);
  ByteBuffer finished;
  EngineError e = write_finished(finished, verify_data);
  if (!ok(e)) return e;
  transcript.update(finished.slice());
  // The resumption secret needs the client's own Finished in the transcript, so the message is
  // built before it is sent.
  transcript_hash(transcript, hash);
  uint8_t rms[kSecretSize];
  crypto::WipeOnExit wipe(rms, sizeof rms);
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
  // Early data was prepared but not accepted, so the host is told. From here on an error is
  // returned with the state already Connected.
  if (hs.client_early_traffic_secret_present && !ee.early_data && !ok(e = host.early_data_declined())) return e;
  e = host.queue_crypto(CryptoEpoch::Handshake, finished.slice());
  if (!ok(e)) return EngineError::OutOfMemory;
  return host.send_crypto(CryptoEpoch::Handshake);
}

EngineError on_session_ticket(ClientHandshake& hs, HandshakeHost& host, const HandshakeMessage& m) {
  ParsedNewSessionTicket t;
  if (!ok(parse_new_session_ticket(m.body, &t))) return kRefused;
  // on_server_flight stores this secret just before entering Connected; without it no ticket PSK
  // can be derived.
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
        // An incomplete message is waited on whatever its epoch; the epoch is judged once the
        // message is whole.
        if (!tls_next_message(rest, &m)) return EngineError::Ok;
        if (epoch != CryptoEpoch::Initial || !is(m, HandshakeType::ServerHello)) return kRefused;
        EngineError e = on_server_hello(hs, host, m);
        if (!ok(e)) return e;
        *consumed += m.whole.len;
        break;
      }
      case ClientHandshakeState::WaitServerFlight: {
        // Bytes left over in the Initial epoch after the ServerHello end up here and stay unread.
        if (epoch != CryptoEpoch::Handshake) return EngineError::Ok;
        ServerFlight flight;
        EngineError e;
        if (!take_flight(rest, hs.psk_accepted != 0, &flight, &e)) return e;
        e = on_server_flight(hs, host, flight);
        // An error before the commit leaves the flight unread. After it, the flight has been used,
        // so its bytes are consumed even though the error is still returned.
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
