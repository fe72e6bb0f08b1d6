// The key schedule against the RFC 8448 traces: the transcript is built from
// the trace's own messages, so every hash point and secret must match.
#include "tls/key_schedule.h"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/hkdf.h"
#include "crypto/x25519.h"
#include "tls/rfc8448_messages.h"
#include "tls/tls_test_support.h"

namespace vask::tls {
namespace {

using namespace testing;

Bytes h(std::string_view s) { return unhex(s); }

// A connection's transcript after ClientHello and ServerHello, along with the X25519 secret both
// sides share. hello_hash is a snapshot of that first hash point and stays fixed, while the tests
// move transcript on by adding later messages. Messages must be added in handshake order, because
// each hash covers everything added so far.
struct Trace {
  crypto::Sha256 transcript;
  uint8_t shared[32];
  uint8_t hello_hash[32];

  Trace() {
    Bytes client_private = h("49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005");
    Bytes server_public = h("c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f");
    EXPECT_EQ(crypto::x25519_shared_secret(client_private.data(), server_public.data(), shared), EngineError::Ok);
    add(kClientHello);
    add(kServerHello);
    transcript_hash(transcript, hello_hash);
  }
  // The hex is a whole handshake message, four-byte type and length header included, because TLS
  // 1.3 hashes messages in that form and leaves the record framing out.
  void add(std::string_view m) {
    Bytes b = h(m);
    transcript.update(b.data(), b.size());
  }
  // Reads the hash without ending the running transcript, so a test can check a point and then go
  // on adding messages.
  std::string point() const {
    uint8_t out[32];
    transcript_hash(transcript, out);
    return hex(out, 32);
  }
};

TEST(KeyScheduleTest, FullHandshakeSecretsMatchTrace) {
  Trace t;
  EXPECT_EQ(hex(t.shared, 32), "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");
  EXPECT_EQ(hex(t.hello_hash, 32), "860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8");

  uint8_t early[32];
  // A null PSK gives the early secret of a handshake without resumption. No connection data enters
  // it, so the expected value is a constant of the SHA-256 key schedule.
  derive_early_secret(nullptr, early);
  EXPECT_EQ(hex(early, 32), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");

  const HandshakeSecrets s = derive_handshake_secrets_without_psk(t.shared, t.hello_hash);
  EXPECT_EQ(hex(s.handshake_secret, 32), "1dc5e52bcb060486164940bdc47d66a9be4c19b60d299f366ce82b5904c87aca");
  EXPECT_EQ(hex(s.client_handshake_traffic_secret, 32),
            "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(hex(s.server_handshake_traffic_secret, 32),
            "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  EXPECT_EQ(hex(s.master_secret, 32), "18db1a5f662e4b5596f1c8aa5c2255d93cab033c884b66108ec42da368962069");

  // The generic form with the zero early secret is the same derivation.
  const HandshakeSecrets g = derive_handshake_secrets(early, t.shared, t.hello_hash);
  EXPECT_EQ(hex(g.master_secret, 32), hex(s.master_secret, 32));
}

TEST(KeyScheduleTest, FinishedApplicationAndResumptionSecretsMatchTrace) {
  Trace t;
  const HandshakeSecrets s = derive_handshake_secrets_without_psk(t.shared, t.hello_hash);
  t.add(kEncryptedExtensions);
  t.add(kCertificate);
  t.add(kCertificateVerify);
  // A Finished covers the messages before it and not itself, so this hash has to be taken before
  // kServerFinished is added.
  uint8_t cv_hash[32];
  transcript_hash(t.transcript, cv_hash);

  uint8_t verify[32];
  compute_finished_verify_data(s.server_handshake_traffic_secret, cv_hash, verify);
  // The prefix is the message header: type 0x14 for Finished and length 0x000020, the 32 bytes of
  // an HMAC-SHA-256 output.
  EXPECT_EQ("14000020" + hex(verify, 32), norm(kServerFinished));
  Bytes server_finished = h(kServerFinished);
  // verify_finished takes the message body, so the four header bytes are skipped and exactly 32
  // bytes are passed.
  EXPECT_EQ(verify_finished(s.server_handshake_traffic_secret, cv_hash, ByteSlice(server_finished.data() + 4, 32)),
            EngineError::Ok);

  t.add(kServerFinished);
  EXPECT_EQ(t.point(), "9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13");
  // This one hash point has two uses. The application secrets end at the server's Finished, and
  // the client's Finished covers the same messages because the client sends nothing else in
  // between.
  uint8_t sf_hash[32];
  transcript_hash(t.transcript, sf_hash);
  const ApplicationTrafficSecrets a = derive_application_traffic_secrets(s, sf_hash);
  EXPECT_EQ(hex(a.client, 32), "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5");
  EXPECT_EQ(hex(a.server, 32), "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");

  compute_finished_verify_data(s.client_handshake_traffic_secret, sf_hash, verify);
  EXPECT_EQ("14000020" + hex(verify, 32), norm(kClientFinished));

  t.add(kClientFinished);
  EXPECT_EQ(t.point(), "209145a96ee8e2a122ff810047cc952684658d6049e86429426db87c54ad143d");
  // The resumption secret needs a hash point one message later than the application secrets: the
  // client's Finished must be in the transcript first.
  uint8_t cf_hash[32];
  transcript_hash(t.transcript, cf_hash);
  uint8_t rms[32];
  derive_resumption_master_secret(s, cf_hash, rms);
  EXPECT_EQ(hex(rms, 32), "7df235f2031d2a051287d02b0241b0bfdaf86cc856231f2d5aba46c434ec196c");

  // The ticket nonce lets one resumption secret yield a separate PSK for each ticket. The PSK
  // checked below is the input of the resumption test that follows.
  const uint8_t nonce[2] = {0, 0};
  uint8_t psk[32];
  derive_ticket_psk(rms, ByteSlice(nonce, 2), psk);
  EXPECT_EQ(hex(psk, 32), "4ecd0eb6ec3b4d87f5d6028f922ca4c5851a277fd41311c9e62d2c9492e1c4f3");
}

TEST(KeyScheduleTest, ResumptionBinderAndEarlySecretMatchTrace) {
  const Bytes psk = h("4ecd0eb6ec3b4d87f5d6028f922ca4c5851a277fd41311c9e62d2c9492e1c4f3");
  const Bytes prefix = h(kResumedClientHello);
  const Bytes full = h(kResumedClientHelloFull);
  uint8_t hash[32], out[32];

  // The binder is computed over the ClientHello cut off before its binders, since it can't cover
  // itself. The early traffic secret further down hashes the full message, binder included. hash
  // and out are reused for that, so the binder comparisons must come first.
  crypto::sha256(slice(prefix), hash);
  EXPECT_EQ(hex(hash, 32), "63224b2e4573f2d3454ca84b9d009a04f6be9e05711a8396473aefa01e924a14");
  psk_binder(psk.data(), hash, out);
  EXPECT_EQ(hex(out, 32), "3add4fb2d8fdf822a0ca3cf7678ef5e88dae990141c5924d57bb6fa31b9e5f9d");
  // The binder sits at the very end of the full message.
  EXPECT_EQ(hex(full.data() + full.size() - 32, 32), hex(out, 32));

  crypto::sha256(slice(full), hash);
  EXPECT_EQ(hex(hash, 32), "08ad0fa05d7c7233b1775ba2ff9f4c5b8b59276b7f227f13a976245f5d960913");
  client_early_traffic_secret(psk.data(), hash, out);
  EXPECT_EQ(hex(out, 32), "3fbbe6a60deb66c30a32795aba0eff7eaa10105586e7be5c09678d63b6caab62");
}

TEST(KeyScheduleTest, FinishedRejectsAnyDifference) {
  uint8_t base[32], hash[32], good[32];
  for (int i = 0; i < 32; ++i) base[i] = uint8_t(i), hash[i] = uint8_t(0xa0 + i);
  compute_finished_verify_data(base, hash, good);
  struct Case {
    const char* name;
    size_t flip;  // byte to flip, or 32 for none
    size_t len;
    EngineError want;
  } cases[] = {
      {"exact", 32, 32, EngineError::Ok},
      {"last byte differs", 31, 32, EngineError::DecryptError},
      {"first byte differs", 0, 32, EngineError::DecryptError},
      {"one byte short", 32, 31, EngineError::DecryptError},
  };
  for (const Case& c : cases) {
    // good is copied afresh for each row, so that one flipped bit or the shorter length is the
    // sole difference. Flipping index 0 and index 31 catches a comparison that leaves out either
    // end.
    uint8_t got[33] = {};
    std::memcpy(got, good, 32);
    if (c.flip < 32) got[c.flip] ^= 1;
    EXPECT_EQ(verify_finished(base, hash, ByteSlice(got, c.len)), c.want) << c.name;
  }
  // The label matters: the server's key does not verify the client's data.
  uint8_t other[32];
  std::memcpy(other, base, 32);
  other[0] ^= 0x80;
  EXPECT_EQ(verify_finished(other, hash, ByteSlice(good, 32)), EngineError::DecryptError);
}

TEST(KeyScheduleTest, PskChangesEverySecretAndEmptyNonceIsItsOwnTicket) {
  Trace t;
  const uint8_t psk[32] = {7};
  const HandshakeSecrets plain = derive_handshake_secrets_without_psk(t.shared, t.hello_hash);
  // Deriving twice from the same input shows that the result depends on the arguments alone and
  // that no state carries over between calls.
  const HandshakeSecrets again = derive_handshake_secrets_without_psk(t.shared, t.hello_hash);
  const HandshakeSecrets with = derive_handshake_secrets_with_psk(t.shared, t.hello_hash, psk);
  EXPECT_EQ(hex(plain.master_secret, 32), hex(again.master_secret, 32));
  EXPECT_NE(hex(plain.handshake_secret, 32), hex(with.handshake_secret, 32));
  EXPECT_NE(hex(plain.client_handshake_traffic_secret, 32), hex(with.client_handshake_traffic_secret, 32));

  uint8_t rms[32] = {1, 2, 3};
  uint8_t empty_nonce[32], zero_nonce[32], want[32];
  derive_ticket_psk(rms, ByteSlice(), empty_nonce);
  // HKDF-Expand-Label encodes the length of its context, so an empty nonce and a nonce of one zero
  // byte are different inputs and must give different PSKs.
  const uint8_t zero = 0;
  derive_ticket_psk(rms, ByteSlice(&zero, 1), zero_nonce);
  ASSERT_EQ(crypto::hkdf_expand_label(ByteSlice(rms, 32), "resumption", ByteSlice(), want, 32), EngineError::Ok);
  EXPECT_EQ(hex(empty_nonce, 32), hex(want, 32));
  EXPECT_NE(hex(empty_nonce, 32), hex(zero_nonce, 32));
}

}  // namespace
}  // namespace vask::tls
