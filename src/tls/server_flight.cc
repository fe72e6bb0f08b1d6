/*
 * Writes the server's first handshake flight into one buffer and runs the key schedule in step
 * with it. Each message is appended and then hashed into the transcript, and hashes taken between
 * messages feed the secrets, the signature and the Finished value, so the messages cannot be
 * reordered. The PSK path skips Certificate and CertificateVerify, and both paths end in
 * finish_flight. The caller must already have fed the ClientHello into the transcript.
 */
#include "tls/server_flight.h"

#include <cstring>

#include "crypto/secure_wipe.h"
#include "crypto/x25519.h"
#include "tls/certificate_verify.h"
#include "tls/tls_writer.h"

namespace vask::tls {
namespace {

// Feeds the bytes from `start` to the end of w into the transcript.
void absorb(crypto::Sha256& transcript, const ByteBuffer& w, size_t start) {
  // Only the newest message is hashed: if w held 90 bytes before it and holds 212 after, the last
  // 122 go in.
  transcript.update(w.data() + start, w.size() - start);
}

// The server Finished over `hash` (the transcript so far), then the
// application traffic secrets over the transcript through it.
void finish_flight(ServerFlightResult* result, ByteBuffer& w, crypto::Sha256& transcript,
                   const HandshakeSecrets& secrets, uint8_t hash[kSecretSize]) {
  // hash is input and scratch at once. It arrives as the hash up to the message before Finished,
  // which the verify_data covers, and is overwritten below with the hash that includes Finished,
  // which the application secrets need.
  uint8_t verify_data[kSecretSize];
  compute_finished_verify_data(secrets.server_handshake_traffic_secret, hash, verify_data);
  const size_t start = w.size();
  EngineError e = write_finished(w, verify_data);
  if (!ok(e)) {
    result->error = e;
    return;
  }
  absorb(transcript, w, start);
  transcript_hash(transcript, hash);

  const ApplicationTrafficSecrets app = derive_application_traffic_secrets(secrets, hash);
  std::memcpy(result->client_handshake_traffic_secret, secrets.client_handshake_traffic_secret, kSecretSize);
  std::memcpy(result->server_handshake_traffic_secret, secrets.server_handshake_traffic_secret, kSecretSize);
  std::memcpy(result->client_application_traffic_secret, app.client, kSecretSize);
  std::memcpy(result->server_application_traffic_secret, app.server, kSecretSize);
  std::memcpy(result->server_handshake_client_secret, secrets.client_handshake_traffic_secret, kSecretSize);
  std::memcpy(result->handshake_secret, secrets.handshake_secret, kSecretSize);
  std::memcpy(result->master_secret, secrets.master_secret, kSecretSize);
  result->error = EngineError::Ok;
}

}  // namespace

EngineError write_certificate_entry(ByteBuffer& w, ByteSlice cert_data) {
  MessageWriter x{w};
  // The length is reserved first and filled in by close once the content is there. A 1000-byte
  // certificate gives 00 03 E8, the data and 00 00, 1005 bytes in all.
  LengthSlot data = x.open(3);
  x.bytes(cert_data);
  x.close(data);
  x.u16(0);
  return x.e;
}

EngineError write_finished(ByteBuffer& w, const uint8_t verify_data[kSecretSize]) {
  MessageWriter x{w};
  LengthSlot body = x.message(static_cast<uint8_t>(HandshakeType::Finished));
  x.bytes(ByteSlice(verify_data, kSecretSize));
  x.close(body);
  return x.e;
}

void build_server_flight(ServerFlightResult* result, ByteBuffer& w, crypto::Sha256& transcript,
                         const ServerFlightInput& input, const ServerHandshakeConfig& config) {
  *result = ServerFlightResult();
  auto fail = [result](EngineError e) { result->error = e; };

  crypto::X25519KeyPair share;
  static const uint8_t kZeroKey[kKeyShareSize] = {};
  // A failed derivation and an all-zero public key are refused alike, before anything has been
  // written to w.
  if (!ok(crypto::x25519_key_pair(config.ephemeral_seed, &share)) ||
      std::memcmp(share.public_key, kZeroKey, kKeyShareSize) == 0)
    return fail(EngineError::IdentityElement);

  // ServerHello.
  MessageWriter x{w};
  // w may already hold bytes, so the length and the hash of the message are measured from this
  // offset.
  size_t start = w.size();
  LengthSlot body = x.message(static_cast<uint8_t>(HandshakeType::ServerHello));
  x.u16(kLegacyVersion);
  x.bytes(ByteSlice(config.random, kRandomSize));
  LengthSlot echo = x.open(1);
  x.bytes(input.legacy_session_id_echo);
  x.close(echo);
  x.u16(kCipherAes128GcmSha256);
  x.u8(0);
  LengthSlot exts = x.open(2);
  LengthSlot ext = x.extension(ext_code(TlsExtensionType::SupportedVersions));
  x.u16(kTls13Version);
  x.close(ext);
  ext = x.extension(ext_code(TlsExtensionType::KeyShare));
  x.u16(kGroupX25519);
  x.u16(kKeyShareSize);
  x.bytes(ByteSlice(share.public_key, kKeyShareSize));
  x.close(ext);
  if (input.psk_accepted) {
    ext = x.extension(ext_code(TlsExtensionType::PreSharedKey));
    // The client's PSK is named by its position in the offered list, not by its identity bytes.
    x.u16(input.selected_identity);
    x.close(ext);
  }
  x.close(exts);
  x.close(body);
  if (!ok(x.e)) return fail(x.e);
  // With an empty session id echo this is 90 bytes: 4 of header, 38 of fixed fields and 48 of
  // extensions with their length. An accepted PSK adds 6, giving 96.
  result->server_hello_length = w.size() - start;
  absorb(transcript, w, start);
  uint8_t hash[kSecretSize];
  // The handshake secrets are bound to the transcript from ClientHello through ServerHello, so
  // this hash must be taken before EncryptedExtensions is absorbed.
  transcript_hash(transcript, hash);

  uint8_t shared[kSecretSize];
  uint8_t early[kSecretSize];
  // Both buffers are wiped on each return below, including the error returns.
  crypto::WipeOnExit wipe_shared(shared, sizeof shared), wipe_early(early, sizeof early);
  if (!ok(crypto::x25519_shared_secret(config.ephemeral_seed, input.client_key_share, shared)))
    return fail(EngineError::IdentityElement);
  // Null stands for no PSK. The early secret is derived even then, because the handshake secrets
  // are built on it in both cases.
  derive_early_secret(input.psk_accepted ? input.psk : nullptr, early);
  const HandshakeSecrets secrets = derive_handshake_secrets(early, shared, hash);

  // EncryptedExtensions.
  start = w.size();
  body = x.message(static_cast<uint8_t>(HandshakeType::EncryptedExtensions));
  exts = x.open(2);
  ext = x.extension(ext_code(TlsExtensionType::QuicTransportParameters));
  x.bytes(config.local_transport_params);
  x.close(ext);
  if (config.alpn.present) {
    ext = x.extension(ext_code(TlsExtensionType::ApplicationLayerProtocolNegotiation));
    // Two nested lengths around a single name: "h3" is written as 00 03 02 68 33, a list of 3
    // bytes holding a name of 2.
    LengthSlot list = x.open(2);
    LengthSlot name = x.open(1);
    x.bytes(config.alpn.bytes);
    x.close(name);
    x.close(list);
    x.close(ext);
  }
  if (input.early_data_accepted) {
    // The extension has no content; its presence alone tells the client that early data was
    // accepted.
    ext = x.extension(ext_code(TlsExtensionType::EarlyData));
    x.close(ext);
  }
  x.close(exts);
  x.close(body);
  if (!ok(x.e)) return fail(x.e);
  absorb(transcript, w, start);

  // A PSK handshake is authenticated by the PSK: no Certificate and no
  // CertificateVerify (RFC 8446 2.2, 4.4.2), so Finished covers the
  // transcript through EncryptedExtensions.
  if (input.psk_accepted) {
    transcript_hash(transcript, hash);
    return finish_flight(result, w, transcript, secrets, hash);
  }

  // Certificate: every chain element, or the leaf alone.
  start = w.size();
  body = x.message(static_cast<uint8_t>(HandshakeType::Certificate));
  x.u8(0);  // empty certificate_request_context
  LengthSlot list = x.open(3);
  if (config.chain.count == 0) {
    // write_certificate_entry uses a writer of its own on the same buffer, so its error has to be
    // carried back into x by hand. The ok(x.e) tests here and in the loop keep an earlier error
    // from being overwritten by a later success.
    if (ok(x.e)) x.e = write_certificate_entry(w, config.leaf_certificate);
  } else {
    for (size_t i = 0; i < config.chain.count && ok(x.e); ++i) x.e = write_certificate_entry(w, config.chain.entries[i]);
  }
  x.close(list);
  x.close(body);
  if (!ok(x.e)) return fail(x.e);
  absorb(transcript, w, start);
  // The signature covers the transcript through Certificate, so the hash is taken before
  // CertificateVerify is written.
  transcript_hash(transcript, hash);

  // CertificateVerify.
  uint8_t sig[crypto::kEcdsaP256MaxDerSignature];
  size_t sig_len = 0;
  EngineError e = sign_certificate_verify(config.signing_key, hash, sig, &sig_len);
  if (!ok(e)) return fail(e);
  // The DER signature varies in length, so sig has room for the longest one and only sig_len bytes
  // are sent. start is set after signing, since nothing has been written to w in between.
  start = w.size();
  body = x.message(static_cast<uint8_t>(HandshakeType::CertificateVerify));
  x.u16(kSigEcdsaSecp256r1Sha256);
  LengthSlot sig_vec = x.open(2);
  x.bytes(ByteSlice(sig, sig_len));
  x.close(sig_vec);
  x.close(body);
  if (!ok(x.e)) return fail(x.e);
  absorb(transcript, w, start);
  // Finished must also cover CertificateVerify, so the hash that was signed cannot be reused here.
  transcript_hash(transcript, hash);

  return finish_flight(result, w, transcript, secrets, hash);
}

}  // namespace vask::tls
