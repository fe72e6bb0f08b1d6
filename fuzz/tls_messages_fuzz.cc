// Feeds one TLS message reader, chosen by the first byte, with the rest of
// the input. Whatever a reader accepts must borrow only bytes of the input,
// and the follow-up steps a driver takes on an accepted message (PSK check,
// key extraction, signature check, ticket copy) must not fault either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tls/certificate_verify.h"
#include "tls/client_handshake.h"
#include "tls/client_hello.h"
#include "tls/server_handshake.h"
#include "tls/psk_selection.h"
#include "tls/server_flight_reader.h"
#include "tls/session_ticket.h"
#include "tls/tls_reader.h"

using namespace vask;
using namespace vask::tls;

// A connection that accepts whatever the machines ask of it.
class NullHost final : public HandshakeHost {
 public:
  EngineError apply_peer_transport_params(ByteSlice, bool) override { return EngineError::Ok; }
  // One byte is enough to give the server a block that is not empty; a failed append is passed on
  // to the handshake.
  EngineError server_transport_params(ByteBuffer* out) override { return out->append_byte(0x01); }
  void install_early_read_keys(const uint8_t*) override {}
  void install_handshake_keys(const uint8_t*, const uint8_t*) override {}
  void install_application_keys(const uint8_t*, const uint8_t*) override {}
  EngineError queue_crypto(CryptoEpoch, ByteSlice) override { return EngineError::Ok; }
  EngineError send_crypto(CryptoEpoch) override { return EngineError::Ok; }
  EngineError confirm_handshake() override { return EngineError::Ok; }
  EngineError early_data_declined() override { return EngineError::Ok; }
  // The ticket arrives by value and nothing else here keeps it, so the host has to free it or each
  // accepted ticket would leak.
  void keep_received_ticket(ReceivedTicket t) override { received_ticket_free(&t); }
};

static void require_inside(ByteSlice part, ByteSlice whole) {
  // An empty part passes whatever its pointer is, as an absent field need not point into the
  // input.
  if (part.len == 0) return;
  // A part may end exactly where the whole ends: in 10 bytes, a part at 6 may have length 4 but
  // not 5.
  if (part.ptr < whole.ptr || part.ptr + part.len > whole.ptr + whole.len) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte is the selector and has to exist; the message after it may be empty.
  if (size == 0) return 0;
  const ByteSlice in(data + 1, size - 1);
  // The modulus must equal the number of cases, or the last ones are never reached. A first byte
  // of 255 gives 255 % 11 = 2.
  switch (data[0] % 11) {
    case 0: {
      ParsedClientHello h;
      if (!ok(parse_client_hello(in, &h))) break;
      require_inside(h.transport_params, in);
      require_inside(h.alpn_list, in);
      (void)alpn_list_contains(h.alpn_list, ByteSlice("h3"));
      if (h.pre_shared_key.present) {
        require_inside(h.pre_shared_key.data, in);
        // This length counts a prefix of the message, so it may equal the message length but not
        // pass it.
        if (h.pre_shared_key.binder_transcript_length > in.len) std::abort();
        StoredTicket t;
        uint8_t id[3] = {'a', 'b', 'c'};
        // The ticket points at the array on the stack, so t is usable only inside this block.
        t.ticket = id;
        t.ticket_len = 3;
        (void)check_psk_ticket(h.pre_shared_key, in, t, 0, h.early_data, true);
      }
      break;
    }
    case 1: {
      ParsedServerHello h;
      (void)parse_server_hello(in, &h);
      break;
    }
    case 2: {
      ParsedEncryptedExtensions e;
      if (ok(parse_encrypted_extensions(in, &e))) {
        require_inside(e.alpn, in);
        require_inside(e.transport_params, in);
      }
      break;
    }
    case 3: {
      ByteSlice leaf;
      if (ok(parse_certificate_leaf(in, &leaf))) {
        require_inside(leaf, in);
        LeafPublicKey k = extract_leaf_public_key(leaf);
        // An accepted key is an uncompressed P-256 point: one byte 0x04 and two 32-byte
        // coordinates, 65 in all. The length is tested first so that key[0] is read only when it
        // exists.
        if (ok(k.error) && (k.key.len != 65 || k.key[0] != 0x04)) std::abort();
        // Checked against leaf, which is tighter than the input; leaf itself was checked against
        // the input above.
        if (ok(k.error)) require_inside(k.key, leaf);
      }
      break;
    }
    case 4: {
      // The input is taken as the certificate itself, so the extractor is reached without a valid
      // Certificate message around it.
      LeafPublicKey k = extract_leaf_public_key(in);
      if (ok(k.error)) require_inside(k.key, in);
      break;
    }
    case 5: {
      ParsedCertificateVerify cv = parse_certificate_verify(in);
      if (!ok(cv.error)) break;
      require_inside(cv.signature, in);
      // Key and hash are fixed, so only the signature varies with the input. The verdict is
      // ignored because a refused signature is a normal outcome.
      static const uint8_t kGenerator[65] = {
          0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2,
          0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96, 0x4f,
          0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16, 0x2b, 0xce,
          0x33, 0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};
      const uint8_t hash[32] = {};
      (void)verify_certificate_verify(ByteSlice(kGenerator, 65), hash, cv.signature);
      break;
    }
    case 6: {
      ParsedNewSessionTicket t;
      if (!ok(parse_new_session_ticket(in, &t))) break;
      // These bounds must hold before the ticket is handed on to be copied.
      if (t.ticket.len == 0 || t.ticket.len > kMaxTicketSize) std::abort();
      const uint8_t rms[32] = {};
      ReceivedTicket r;
      // Only a ticket that was made successfully is freed.
      if (ok(received_ticket_make(t, rms, &r))) received_ticket_free(&r);
      break;
    }
    case 7: {
      PskIdentityLookup l = find_psk_identity(in, ByteSlice("abc"));
      // The binder and identity are looked at only when the lookup reports a match.
      if (l.found) {
        require_inside(l.binder, in);
        require_inside(l.identity, in);
      }
      break;
    }
    case 8: {
      // A CRYPTO buffer holding messages back to back.
      ByteSlice rest = in;
      HandshakeMessage m;
      while (tls_next_message(rest, &m)) {
        // A handshake message has a 4-byte header, one byte of type and three of length, so a
        // 10-byte body makes a whole of 14. This also means every step below moves on by at least
        // 4 bytes and the loop ends.
        if (m.whole.len != m.body.len + 4 || m.whole.len > rest.len) std::abort();
        NewSessionTicketFields f;
        f.ticket = ByteSlice("t");
        // The message body serves as the extension block, whatever the message type, while the
        // ticket stays a fixed single byte.
        f.extensions = m.body;
        (void)check_new_session_ticket_fields(f);
        rest = rest.from(m.whole.len);
      }
      break;
    }
    case 9: {
      // A server handshake fed arbitrary CRYPTO bytes.
      static ServerHandshake hs;
      ServerHandshakeConfig config;
      const uint8_t seed[32] = {1};
      if (!ok(crypto::ecdsa_p256_key_pair_from_seed(seed, &config.signing_key))) break;
      // The raw public key serves as the certificate. The slice points into config, so config has
      // to stay in place until the receive call is done.
      config.leaf_certificate = ByteSlice(config.signing_key.public_key, 65);
      config.alpn = {ByteSlice("h3"), true};
      // The static hs keeps its contents between inputs; without this call a result would depend
      // on the inputs run before it.
      init_server_handshake(&hs, config);
      NullHost host;
      // Starts at 0 so that the check below has a defined value even if the handshake stops at
      // once.
      size_t consumed = 0;
      (void)server_handshake_receive(hs, host, in, &consumed);
      if (consumed > in.len) std::abort();
      break;
    }
    case 10: {
      // A client waiting for its ServerHello, fed arbitrary Initial bytes,
      // and then whatever follows as Handshake bytes.
      ClientHandshakeConfig config;
      config.ephemeral_seed[0] = 1;
      config.alpn = {ByteSlice("h3"), true};
      config.server_certificate = {ByteSlice("x"), true};
      static ClientHandshake hs;
      ByteBuffer hello;
      // Nothing here comes from the input, so a failure is a defect in the setup and aborts
      // instead of ending the run.
      if (!ok(begin_client_handshake(config, ByteSlice(), &hs, &hello))) std::abort();
      NullHost host;
      size_t consumed = 0;
      (void)client_handshake_receive(hs, host, CryptoEpoch::Initial, in, &consumed);
      // Must come before the next call, which cuts the input at consumed. That call is made even
      // if the first one failed, so the client also sees Handshake bytes after an error.
      if (consumed > in.len) std::abort();
      (void)client_handshake_receive(hs, host, CryptoEpoch::Handshake, in.from(consumed), &consumed);
      break;
    }
  }
  return 0;
}
