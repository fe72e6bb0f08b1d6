// Both state machines against each other through recording hosts: a full
// handshake, a ticket, a resumption with early data, and the refusals on
// the way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/client_handshake.h"
#include "tls/client_hello.h"
#include "tls/psk_selection.h"
#include "tls/server_handshake.h"
#include "tls/session_ticket.h"
#include "tls/tls_reader.h"
#include "tls/tls_test_support.h"

namespace vask::tls {
namespace {

using namespace testing;

// Records what a machine asks of its QUIC connection.
class RecordingHost final : public HandshakeHost {
 public:
  // Indexed by the numeric value of CryptoEpoch: the tests read slot 0 as Initial and slot 1 as
  // Handshake. Reordering the enum would silently change what those checks look at.
  ByteBuffer queued[3];
  int sends[3] = {};
  std::string applied_params;
  bool applied_with_early_data = false;
  // A test sets this to a failure to play a host that refuses the peer's transport parameters.
  EngineError apply_result = EngineError::Ok;
  // Hex text, turned into bytes when the server asks for its parameters. It matches server_tp in
  // Endpoints, and the full handshake test expects the client to receive the same "0102".
  std::string server_params = "0102";
  // Secrets are kept as hex text. An empty string means the install call never came, which is how
  // tests check that keys were not handed out.
  std::string early_read, hs_read, hs_write, app_read, app_write;
  int confirmations = 0;
  int declined = 0;  // early_data_declined calls
  ReceivedTickets tickets;

  EngineError apply_peer_transport_params(ByteSlice params, bool early_data_accepted) override {
    // The arguments are recorded before the result is returned, so they can be inspected even when
    // apply_result is a refusal.
    applied_params = hex(params);
    applied_with_early_data = early_data_accepted;
    return apply_result;
  }
  EngineError server_transport_params(ByteBuffer* out) override {
    Bytes b = unhex(server_params);
    return out->append(slice(b));
  }
  void install_early_read_keys(const uint8_t s[32]) override { early_read = hex(s, 32); }
  // Read and write are seen from this host's own side, so a correct handshake makes one host's
  // read secret equal the other's write secret.
  void install_handshake_keys(const uint8_t r[32], const uint8_t w[32]) override {
    hs_read = hex(r, 32);
    hs_write = hex(w, 32);
  }
  void install_application_keys(const uint8_t r[32], const uint8_t w[32]) override {
    app_read = hex(r, 32);
    app_write = hex(w, 32);
  }
  EngineError queue_crypto(CryptoEpoch e, ByteSlice b) override { return queued[int(e)].append(b); }
  // Only counts the request. The bytes stay in queued until a test moves them across with take(),
  // which lets it cut, alter or drop a flight on the way.
  EngineError send_crypto(CryptoEpoch e) override {
    ++sends[int(e)];
    return EngineError::Ok;
  }
  EngineError confirm_handshake() override {
    ++confirmations;
    return EngineError::Ok;
  }
  EngineError early_data_declined() override {
    ++declined;
    return EngineError::Ok;
  }
  void keep_received_ticket(ReceivedTicket t) override { tickets.push(t); }

  // Takes what was queued for an epoch, as the peer's receive buffer.
  Bytes take(CryptoEpoch e) {
    // The bytes are copied out before the buffer is cleared, so the result stays valid and a
    // second take() returns only what was queued in between.
    Bytes b = bytes_of(queued[int(e)]);
    queued[int(e)].clear();
    return b;
  }
};

// The two configs hold slices and a pointer into this object's own members (leaf, chain,
// server_tp, store). It must therefore stay where it was built and outlive the sessions that use
// it; a copy's configs would still refer to the original.
struct Endpoints {
  TicketStore store;
  crypto::EcdsaP256KeyPair key;
  Bytes leaf;
  ByteSlice chain[1];
  Bytes server_tp = unhex("0102");
  Bytes client_tp = unhex("0304");
  ServerHandshakeConfig server_config;
  ClientHandshakeConfig client_config;

  Endpoints() {
    uint8_t seed[32];
    std::memset(seed, 0x21, 32);
    EXPECT_EQ(crypto::ecdsa_p256_key_pair_from_seed(seed, &key), EngineError::Ok);
    // A minimal DER shell around the public half of the signing key. Its outer length 0x63 is 99
    // bytes: 91 for the key structure (2 of header plus 0x59) and 8 for the octet string after it.
    // Changing the size of either part means changing that length.
    leaf = unhex("3082" "0063" "3059301306072a8648ce3d020106082a8648ce3d030107034200" + hex(key.public_key, 65) +
                 "0406" "616263646566");
    chain[0] = slice(leaf);
    server_config.signing_key = key;
    server_config.leaf_certificate = chain[0];
    server_config.chain = {chain, 1};
    server_config.alpn = {ByteSlice("h3"), true};
    server_config.local_transport_params = slice(server_tp);
    server_config.ticket_store = &store;
    // A fixed clock makes ticket ages exact: a ticket issued at 40000 ms is 10000 ms old here.
    server_config.now_ms = 50000;
    // Fixed randoms and key seeds make runs repeatable; client and server use different values so
    // that their key shares differ.
    std::memset(server_config.random, 0x31, 32);
    std::memset(server_config.ephemeral_seed, 0x32, 32);
    client_config.alpn = {ByteSlice("h3"), true};
    // The client pins exactly the leaf the server presents, so a full handshake succeeds unless a
    // test changes one side.
    client_config.server_certificate = {slice(leaf), true};
    std::memset(client_config.random, 0x41, 32);
    std::memset(client_config.ephemeral_seed, 0x42, 32);
  }
};

// The messages of a flight, each whole.
std::vector<Bytes> split_messages(const Bytes& flight) {
  std::vector<Bytes> out;
  size_t at = 0;
  HandshakeMessage m;
  // The loop ends when no whole message is left at the current offset. Each message is copied, so
  // the result does not depend on the flight buffer staying alive.
  while (tls_next_message(ByteSlice(flight.data() + at, flight.size() - at), &m)) {
    out.push_back(bytes_of(m.whole));
    at += m.whole.len;
  }
  // A trailing partial message would leave bytes over and fail here. EXPECT is used because ASSERT
  // cannot return from a function that has a result.
  EXPECT_EQ(at, flight.size());
  return out;
}

std::vector<uint8_t> types_of(const std::vector<Bytes>& messages) {
  std::vector<uint8_t> out;
  // The first byte of a TLS handshake message is its type: 8 EncryptedExtensions, 11 Certificate,
  // 15 CertificateVerify, 20 Finished.
  for (const Bytes& m : messages) out.push_back(m[0]);
  return out;
}

// A ticket in the server's store (PSK bytes 0x01) that the client resumes
// with, holding PSK bytes `client_psk` (a different value makes its binder wrong).
void resume_with_stored_ticket(Endpoints& ep, const char* identity = "stored", uint8_t client_psk = 0x01) {
  TicketRecord r;
  r.ticket = ByteSlice(identity);
  // The issuer value is derived from the same server config that the sessions will run with, so
  // this must come after any change to that config.
  ticket_issuer(ep.server_config, r.issuer);
  r.lifetime = 100;
  r.issue_time_ms = ep.server_config.now_ms;
  std::memset(r.psk, 0x01, 32);
  // A failed ASSERT leaves only this helper; the calling test goes on, with the client config not
  // yet set up for resumption.
  ASSERT_EQ(ep.store.record(r), EngineError::Ok);
  // Read after the record has gone in, so the config describes a store that already holds the
  // ticket.
  ep.server_config.ticket_store_horizon = ep.store.horizon();
  ep.client_config.resumption.identity = ByteSlice(identity);
  ep.client_config.resumption.present = true;
  std::memset(ep.client_config.resumption.psk, client_psk, 32);
}

// One connection attempt, with both machines and their hosts. Nothing travels by itself: the tests
// take bytes from one host and pass them to the other side.
struct Session {
  ServerHandshake server;
  ClientHandshake client;
  RecordingHost server_host;
  RecordingHost client_host;
  ByteBuffer hello;

  Session(const Endpoints& ep) {
    init_server_handshake(&server, ep.server_config);
    // The ClientHello is written here, so changes to the client config, such as a resumption
    // ticket or another ALPN, must be made before the Session is built.
    EXPECT_EQ(begin_client_handshake(ep.client_config, slice(ep.client_tp), &client, &hello), EngineError::Ok);
  }
  EngineError to_server(const Bytes& b, size_t* consumed = nullptr) {
    // The count starts at zero and is copied out on failure too, so a refused call that does not
    // touch it reads as nothing consumed.
    size_t n = 0;
    EngineError e = server_handshake_receive(server, server_host, slice(b), &n);
    if (consumed) *consumed = n;
    return e;
  }
  // Unlike to_server, this needs the epoch: the client gets its ServerHello, the server's flight
  // and tickets in different ones, and refuses a message that arrives in the wrong one.
  EngineError to_client(CryptoEpoch epoch, const Bytes& b, size_t* consumed = nullptr) {
    size_t n = 0;
    EngineError e = client_handshake_receive(client, client_host, epoch, slice(b), &n);
    if (consumed) *consumed = n;
    return e;
  }
  // Runs the handshake through; returns the first failure.
  EngineError run() {
    // The ClientHello makes the server queue both its Initial and Handshake bytes. The Initial
    // ones must reach the client first, because the ServerHello gives it the handshake secrets and
    // moves it on to await the flight. The last step carries the client Finished back.
    EngineError e = to_server(bytes_of(hello));
    if (!ok(e)) return e;
    e = to_client(CryptoEpoch::Initial, server_host.take(CryptoEpoch::Initial));
    if (!ok(e)) return e;
    e = to_client(CryptoEpoch::Handshake, server_host.take(CryptoEpoch::Handshake));
    if (!ok(e)) return e;
    return to_server(client_host.take(CryptoEpoch::Handshake));
  }
};

TEST(HandshakeTest, FullHandshakeAgreesOnEverySecret) {
  Endpoints ep;
  Session s(ep);
  size_t consumed = 99;
  // A ClientHello split over packets waits for its last byte.
  const Bytes hello = bytes_of(s.hello);
  // One byte short is not an error: the call returns Ok with nothing consumed. The caller keeps
  // the bytes and passes the whole message again from its start, as the next call does.
  ASSERT_EQ(s.to_server(Bytes(hello.begin(), hello.end() - 1), &consumed), EngineError::Ok);
  EXPECT_EQ(consumed, 0u);
  EXPECT_TRUE(s.server_host.queued[0].empty());
  ASSERT_EQ(s.to_server(hello, &consumed), EngineError::Ok);
  EXPECT_EQ(consumed, s.hello.size());
  EXPECT_EQ(s.server.state, ServerHandshakeState::WaitClientFinished);
  EXPECT_EQ(s.server_host.applied_params, "0304");
  // One ClientHello triggers one send in each of the two epochs, the ServerHello in Initial and
  // the rest of the flight in Handshake.
  EXPECT_EQ(s.server_host.sends[0], 1);
  EXPECT_EQ(s.server_host.sends[1], 1);
  EXPECT_TRUE(s.server_host.early_read.empty());
  EXPECT_FALSE(s.server_host.app_write.empty()) << "the server writes 1-RTT from its flight on";

  ASSERT_EQ(s.to_client(CryptoEpoch::Initial, s.server_host.take(CryptoEpoch::Initial), &consumed), EngineError::Ok);
  EXPECT_EQ(s.client.state, ClientHandshakeState::WaitServerFlight);
  EXPECT_EQ(s.client_host.hs_read, s.server_host.hs_write);
  EXPECT_EQ(s.client_host.hs_write, s.server_host.hs_read);

  // The flight is taken only once its last byte is there.
  const Bytes flight = s.server_host.take(CryptoEpoch::Handshake);
  // Three bytes are short of the 4-byte message header, 40 end inside the flight, and the last cut
  // lacks one byte of the Finished. Since nothing is consumed, each try starts again from the
  // first byte.
  for (size_t cut : {size_t(3), size_t(40), flight.size() - 1}) {
    ASSERT_EQ(s.to_client(CryptoEpoch::Handshake, Bytes(flight.begin(), flight.begin() + cut), &consumed),
              EngineError::Ok);
    EXPECT_EQ(consumed, 0u) << cut;
    EXPECT_EQ(s.client.state, ClientHandshakeState::WaitServerFlight) << cut;
  }
  // Initial and application data wait while the flight is awaited.
  ASSERT_EQ(s.to_client(CryptoEpoch::Application, unhex("04000001"), &consumed), EngineError::Ok);
  // The bytes passed above are a type 4 header announcing one body byte that is not there. Ok with
  // nothing consumed means they stay with the caller for later.
  EXPECT_EQ(consumed, 0u);
  ASSERT_EQ(s.to_client(CryptoEpoch::Handshake, flight, &consumed), EngineError::Ok);
  EXPECT_EQ(consumed, flight.size());
  EXPECT_EQ(s.client.state, ClientHandshakeState::Connected);
  EXPECT_EQ(s.client_host.applied_params, "0102");
  EXPECT_FALSE(s.client_host.applied_with_early_data);
  EXPECT_EQ(s.client_host.app_read, s.server_host.app_write);
  EXPECT_EQ(s.client_host.app_write, s.server_host.app_read);

  ASSERT_EQ(s.to_server(s.client_host.take(CryptoEpoch::Handshake), &consumed), EngineError::Ok);
  // The client Finished is a 4-byte header plus 32 bytes of verify data.
  EXPECT_EQ(consumed, 36u);
  EXPECT_EQ(s.server.state, ServerHandshakeState::Done);
  EXPECT_EQ(s.server_host.confirmations, 1);
  // This secret covers the transcript up to the client Finished, so the two sides can only be
  // compared once the server has taken that message.
  ASSERT_TRUE(s.server.resumption_master_secret_present);
  EXPECT_EQ(hex(s.server.resumption_master_secret, 32), hex(s.client.resumption_master_secret, 32));

  // After DONE every handshake message is refused, a ClientHello included.
  EXPECT_EQ(s.to_server(bytes_of(s.hello)), EngineError::ProtocolViolation);
}

TEST(HandshakeTest, TicketThenResumptionWithEarlyData) {
  Endpoints ep;
  Session first(ep);
  ASSERT_EQ(first.run(), EngineError::Ok);

  // The server issues a ticket; the client derives the same PSK.
  NewSessionTicketFields f;
  f.lifetime = 600;
  f.age_add = 0x12345678;
  f.nonce = ByteSlice("\x01", 1);
  f.ticket = ByteSlice("resume-me");
  f.max_early_data_size = 0xffffffff;
  f.max_early_data_size_present = true;
  ByteBuffer nst;
  ASSERT_EQ(write_new_session_ticket(nst, f), EngineError::Ok);
  // The server derives the PSK from its own resumption secret and the ticket's nonce. The client
  // does the same on receiving the message, and the two results are compared below.
  IssuedTicketPsk psk = issued_ticket_psk(first.server.resumption_master_secret, true, f.nonce);
  ASSERT_TRUE(psk.present);
  uint8_t issuer[32];
  ticket_issuer(ep.server_config, issuer);
  // The issue time is passed in microseconds here: 40000 * 1000 is 40 s, while the config's now_ms
  // counts milliseconds.
  ASSERT_EQ(record_issued_ticket(ep.store, f, psk.psk, issuer, 40000 * 1000), EngineError::Ok);
  ASSERT_EQ(first.to_client(CryptoEpoch::Application, bytes_of(nst)), EngineError::Ok);
  ASSERT_EQ(first.client_host.tickets.count(), 1u);
  const ReceivedTicket& got = first.client_host.tickets[0];
  EXPECT_EQ(hex(got.psk, 32), hex(psk.psk, 32));
  EXPECT_EQ(got.max_early_data_size, 0xffffffffu);
  // A NewSessionTicket in the Handshake epoch is refused.
  EXPECT_EQ(first.to_client(CryptoEpoch::Handshake, bytes_of(nst)), EngineError::ProtocolViolation);

  // Resume 10 s after issue (server clock at 50 s, ticket issued at 40 s).
  ep.server_config.ticket_store_horizon = ep.store.horizon();
  ep.client_config.resumption.identity = ByteSlice("resume-me");
  // The client sends the ticket's age in milliseconds plus age_add. Taking age_add off again gives
  // 10000, which agrees with the server's own 50000 - 40000.
  ep.client_config.resumption.obfuscated_ticket_age = 10000 + f.age_add;
  std::memcpy(ep.client_config.resumption.psk, psk.psk, 32);
  ep.client_config.resumption.early_data = true;
  ep.client_config.resumption.present = true;
  Session second(ep);
  // The early secret depends on the PSK and the ClientHello alone, so it exists as soon as the
  // Session is built, before any reply.
  ASSERT_TRUE(second.client.client_early_traffic_secret_present);
  ASSERT_EQ(second.to_server(bytes_of(second.hello)), EngineError::Ok);
  EXPECT_EQ(second.server_host.early_read, hex(second.client.client_early_traffic_secret, 32));
  // Accepting early data marks the ticket as used. The third session below relies on this mark to
  // be resumed without early data.
  EXPECT_TRUE(ep.store.entry(0).used);
  ASSERT_EQ(second.to_client(CryptoEpoch::Initial, second.server_host.take(CryptoEpoch::Initial)), EngineError::Ok);
  // The PSK authenticates the server: EncryptedExtensions and Finished only.
  const Bytes resumed_flight = second.server_host.take(CryptoEpoch::Handshake);
  EXPECT_EQ(types_of(split_messages(resumed_flight)), (std::vector<uint8_t>{8, 20}));
  ASSERT_EQ(second.to_client(CryptoEpoch::Handshake, resumed_flight), EngineError::Ok);
  EXPECT_TRUE(second.client_host.applied_with_early_data);
  EXPECT_EQ(second.client_host.declined, 0);
  ASSERT_EQ(second.to_server(second.client_host.take(CryptoEpoch::Handshake)), EngineError::Ok);
  EXPECT_EQ(hex(second.server.resumption_master_secret, 32), hex(second.client.resumption_master_secret, 32));

  // The same ticket again resumes but without early data.
  Session third(ep);
  // This client was built from the same config as the second, so it offers the same ticket and
  // asks for early data again.
  ASSERT_EQ(third.to_server(bytes_of(third.hello)), EngineError::Ok);
  EXPECT_TRUE(third.server_host.early_read.empty());
  // A second ClientHello on the same connection is refused.
  EXPECT_EQ(third.to_server(bytes_of(third.hello)), EngineError::ProtocolViolation);
  // The client learns from the flight that its 0-RTT data must go again.
  ASSERT_EQ(third.to_client(CryptoEpoch::Initial, third.server_host.take(CryptoEpoch::Initial)), EngineError::Ok);
  ASSERT_EQ(third.to_client(CryptoEpoch::Handshake, third.server_host.take(CryptoEpoch::Handshake)), EngineError::Ok);
  EXPECT_FALSE(third.client_host.applied_with_early_data);
  // The client host is told exactly once, and its transport parameters are applied with early data
  // marked as not accepted.
  EXPECT_EQ(third.client_host.declined, 1);
}

TEST(HandshakeTest, ClientRefusals) {
  // setup changes the endpoints before the ClientHello is written, and tamper edits the server's
  // flight just before the client sees it. Either may be null.
  struct Case {
    const char* name;
    void (*setup)(Endpoints&);
    void (*tamper)(Bytes& flight);
  } cases[] = {
      {"no pinned certificate", [](Endpoints& ep) { ep.client_config.server_certificate = {}; }, nullptr},
      {"another pinned certificate",
       [](Endpoints& ep) {
         // Static because the config keeps a slice of these bytes after the lambda returns.
         static Bytes other;
         other = ep.leaf;
         // The last byte lies in the octet string after the public key, so the key is unchanged
         // and only the certificate bytes differ. The pin must still fail.
         other.back() ^= 1;
         ep.client_config.server_certificate = {slice(other), true};
       },
       nullptr},
      {"server without ALPN while the client sent h3", [](Endpoints& ep) { ep.server_config.alpn = {}; }, nullptr},
      {"byte after the server Finished", nullptr, [](Bytes& f) { f.push_back(0); }},
      {"Finished altered", nullptr, [](Bytes& f) { f.back() ^= 1; }},
      {"first message not EncryptedExtensions", nullptr, [](Bytes& f) { f[0] = 11; }},
  };
  for (const Case& c : cases) {
    Endpoints ep;
    if (c.setup) c.setup(ep);
    Session s(ep);
    ASSERT_EQ(s.to_server(bytes_of(s.hello)), EngineError::Ok) << c.name;
    ASSERT_EQ(s.to_client(CryptoEpoch::Initial, s.server_host.take(CryptoEpoch::Initial)), EngineError::Ok)
        << c.name;
    Bytes flight = s.server_host.take(CryptoEpoch::Handshake);
    if (c.tamper) c.tamper(flight);
    size_t consumed = 99;
    EXPECT_EQ(s.to_client(CryptoEpoch::Handshake, flight, &consumed), EngineError::ProtocolViolation) << c.name;
    EXPECT_EQ(consumed, 0u) << c.name;
    EXPECT_EQ(s.client.state, ClientHandshakeState::WaitServerFlight) << c.name;
    // Slot 1 is where the client Finished would be queued; a refused flight must not produce one.
    EXPECT_TRUE(s.client_host.queued[1].empty()) << c.name;
  }

  // A lowered transport parameter (the host's refusal) leaves the client
  // unconnected and nothing queued.
  Endpoints ep;
  Session s(ep);
  ASSERT_EQ(s.to_server(bytes_of(s.hello)), EngineError::Ok);
  ASSERT_EQ(s.to_client(CryptoEpoch::Initial, s.server_host.take(CryptoEpoch::Initial)), EngineError::Ok);
  // Set after the ServerHello and before the flight, which is where the client hands the server's
  // parameters to its host.
  s.client_host.apply_result = EngineError::ProtocolViolation;
  EXPECT_EQ(s.to_client(CryptoEpoch::Handshake, s.server_host.take(CryptoEpoch::Handshake)),
            EngineError::ProtocolViolation);
  EXPECT_EQ(s.client.state, ClientHandshakeState::WaitServerFlight);
  // The refusal has to stop the client before it installs 1-RTT keys, or the host could send
  // application data on a failed handshake.
  EXPECT_TRUE(s.client_host.app_write.empty());

  // A ServerHello in the wrong epoch, or one selecting a PSK never offered.
  Session t(ep);
  ASSERT_EQ(t.to_server(bytes_of(t.hello)), EngineError::Ok);
  Bytes sh = t.server_host.take(CryptoEpoch::Initial);
  EXPECT_EQ(t.to_client(CryptoEpoch::Handshake, sh), EngineError::ProtocolViolation);
  Bytes with_psk = sh;
  // Six bytes: extension type 0x0029 (pre_shared_key), length 2, selected identity 0.
  const Bytes tail = unhex("002900020000");
  with_psk.insert(with_psk.end(), tail.begin(), tail.end());
  // Byte 3 is the low byte of the 24-bit message length. Adding 6 there is enough only while it
  // does not carry into the next byte.
  with_psk[3] += 6;
  // Index 43: header 4, version 2, random 32, an empty session id's length byte 1, cipher suite 2,
  // compression 1, then the high byte of the extensions length. The low byte grows by 6 to cover
  // the new extension.
  with_psk[4 + 2 + 32 + 1 + 2 + 1 + 1] += 6;  // the extensions length
  EXPECT_EQ(t.to_client(CryptoEpoch::Initial, with_psk), EngineError::ProtocolViolation);
  // The untouched ServerHello is accepted last, which shows that the two refusals before it left
  // the client's state as it was.
  EXPECT_EQ(t.to_client(CryptoEpoch::Initial, sh), EngineError::Ok);
}

TEST(HandshakeTest, ResumedHandshakeNeedsNoCertificateOrPin) {
  // A client resuming without a pinned certificate: the PSK is the only
  // proof the server gives, and the client needs no other.
  Endpoints ep;
  resume_with_stored_ticket(ep);
  // In a full handshake the missing pin alone makes the client refuse the flight, as
  // ClientRefusals checks, so success here depends on the resumption.
  ep.client_config.server_certificate = {};
  Session s(ep);
  ASSERT_EQ(s.run(), EngineError::Ok);
  EXPECT_EQ(s.client.state, ClientHandshakeState::Connected);
  EXPECT_EQ(s.server.state, ServerHandshakeState::Done);
  EXPECT_EQ(hex(s.server.resumption_master_secret, 32), hex(s.client.resumption_master_secret, 32));
}

TEST(HandshakeTest, FlightsTheClientCannotUseFailAtOnce) {
  // Each flight below is complete as far as the client can tell; waiting for
  // more would hang the handshake, so every one is refused with nothing
  // consumed.
  Endpoints full_ep;
  Session full(full_ep);
  ASSERT_EQ(full.to_server(bytes_of(full.hello)), EngineError::Ok);
  const std::vector<Bytes> full_flight = split_messages(full.server_host.take(CryptoEpoch::Handshake));
  // The cases below pick messages by index, so this order is asserted first. A full flight has its
  // Finished at index 3, a resumed one at index 1.
  ASSERT_EQ(types_of(full_flight), (std::vector<uint8_t>{8, 11, 15, 20}));

  struct Case {
    const char* name;
    bool resumed;
    // Builds the flight from the server's own (full or resumed) messages
    // and the full handshake's Certificate and CertificateVerify.
    Bytes (*build)(const std::vector<Bytes>& own, const std::vector<Bytes>& full);
  } cases[] = {
      {"full handshake without Certificate and CertificateVerify", false,
       [](const std::vector<Bytes>& own, const std::vector<Bytes>&) { return cat({own[0], own[3]}); }},
      {"full handshake without CertificateVerify", false,
       [](const std::vector<Bytes>& own, const std::vector<Bytes>&) { return cat({own[0], own[1], own[3]}); }},
      {"resumed handshake with a Certificate", true,
       [](const std::vector<Bytes>& own, const std::vector<Bytes>& f) { return cat({own[0], f[1], f[2], own[1]}); }},
      {"resumed handshake with bytes after the Finished", true,
       [](const std::vector<Bytes>& own, const std::vector<Bytes>&) { return cat({own[0], own[1], Bytes{0}}); }},
      {"resumed handshake with its Finished first", true,
       [](const std::vector<Bytes>& own, const std::vector<Bytes>&) { return cat({own[1], own[0]}); }},
      {"resumed handshake with the start of a Certificate", true,
       [](const std::vector<Bytes>& own, const std::vector<Bytes>& f) {
         // Ten bytes are the header and 6 bytes of body. An incomplete message normally makes the
         // client wait, but the type byte already shows that this one cannot belong to a resumed
         // flight.
         return cat({own[0], Bytes(f[1].begin(), f[1].begin() + 10)});
       }},
  };
  for (const Case& c : cases) {
    Endpoints ep;
    // The ticket must be in place before the Session is built, since the ClientHello has to offer
    // it.
    if (c.resumed) resume_with_stored_ticket(ep);
    Session s(ep);
    ASSERT_EQ(s.to_server(bytes_of(s.hello)), EngineError::Ok) << c.name;
    ASSERT_EQ(s.to_client(CryptoEpoch::Initial, s.server_host.take(CryptoEpoch::Initial)), EngineError::Ok)
        << c.name;
    const Bytes flight = c.build(split_messages(s.server_host.take(CryptoEpoch::Handshake)), full_flight);
    size_t consumed = 99;
    EXPECT_EQ(s.to_client(CryptoEpoch::Handshake, flight, &consumed), EngineError::ProtocolViolation) << c.name;
    EXPECT_EQ(consumed, 0u) << c.name;
    EXPECT_EQ(s.client.state, ClientHandshakeState::WaitServerFlight) << c.name;
    EXPECT_TRUE(s.client_host.queued[1].empty()) << c.name;
  }
}

TEST(HandshakeTest, ExpiredTicketsLeaveTheStoreWhenAServerConnectionStarts) {
  Endpoints ep;
  TicketRecord r;
  r.ticket = ByteSlice("old");
  r.lifetime = 1;
  // Lifetime is in seconds and the clock in milliseconds: at age 1001 ms a 1 s ticket has expired,
  // while the second one, at exactly 1000 ms, is still kept.
  r.issue_time_ms = ep.server_config.now_ms - 1001;
  ASSERT_EQ(ep.store.record(r), EngineError::Ok);
  r.ticket = ByteSlice("fresh");
  r.issue_time_ms = ep.server_config.now_ms - 1000;
  ASSERT_EQ(ep.store.record(r), EngineError::Ok);
  ServerHandshake server;
  // Nothing is received in this test, so setting up the server is enough to clear out the expired
  // ticket.
  init_server_handshake(&server, ep.server_config);
  ASSERT_EQ(ep.store.count(), 1u);
  EXPECT_EQ(ep.store.entry(0).ticket_bytes().view(), "fresh");
}

TEST(HandshakeTest, ServerRefusals) {
  // Shared by the blocks that need no changes. The last block stores a ticket and alters the
  // client config, so a block added after it would not start from a plain setup.
  Endpoints ep;
  {
    // A client Finished before any ClientHello, and one of 33 bytes.
    Session s(ep);
    // The headers are type 0x14 (Finished) with lengths 0x20 and 0x21; 64 and 66 hex digits supply
    // the 32 and 33 body bytes.
    EXPECT_EQ(s.to_server(unhex("14000020" + std::string(64, '0'))), EngineError::ProtocolViolation);
    EXPECT_EQ(s.to_server(unhex("14000021" + std::string(66, '0'))), EngineError::ProtocolViolation);
    // An empty Certificate, a type the server does not take from a client here.
    EXPECT_EQ(s.to_server(unhex("0b000000")), EngineError::ProtocolViolation);
    EXPECT_EQ(s.server.state, ServerHandshakeState::WaitClientHello);
  }
  {
    // A client that asks for another ALPN.
    Endpoints other;
    // A separate Endpoints keeps the changed ALPN out of the shared one.
    other.client_config.alpn = {ByteSlice("h2"), true};
    Session s(other);
    size_t consumed = 99;
    EXPECT_EQ(s.to_server(bytes_of(s.hello), &consumed), EngineError::ProtocolViolation);
    EXPECT_EQ(consumed, 0u);
    EXPECT_TRUE(s.server_host.queued[0].empty());
  }
  {
    // A wrong client Finished is refused and not consumed.
    Session s(ep);
    ASSERT_EQ(s.to_server(bytes_of(s.hello)), EngineError::Ok);
    ASSERT_EQ(s.to_client(CryptoEpoch::Initial, s.server_host.take(CryptoEpoch::Initial)), EngineError::Ok);
    ASSERT_EQ(s.to_client(CryptoEpoch::Handshake, s.server_host.take(CryptoEpoch::Handshake)), EngineError::Ok);
    Bytes fin = s.client_host.take(CryptoEpoch::Handshake);
    // Flips one bit of the verify data; type and length stay valid, so only the comparison of the
    // Finished value can refuse it.
    fin.back() ^= 1;
    size_t consumed = 99;
    EXPECT_EQ(s.to_server(fin, &consumed), EngineError::ProtocolViolation);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(s.server.state, ServerHandshakeState::WaitClientFinished);
    // The host is asked to confirm the handshake only after a correct client Finished.
    EXPECT_EQ(s.server_host.confirmations, 0);
  }
  {
    // A matching identity with a wrong binder fails rather than falling back.
    resume_with_stored_ticket(ep, "t1", 0x02);
    Session s(ep);
    EXPECT_EQ(s.to_server(bytes_of(s.hello)), EngineError::ProtocolViolation);
    // With the right PSK it resumes; an unknown identity gives a full handshake.
    std::memset(ep.client_config.resumption.psk, 0x01, 32);
    // A new Session is needed because the binder is part of the ClientHello, which was already
    // written with the wrong PSK in the previous one.
    Session good(ep);
    EXPECT_EQ(good.run(), EngineError::Ok);
    ep.client_config.resumption.identity = ByteSlice("unknown");
    Session full(ep);
    // The fallback works because this client still holds the pinned certificate, which a full
    // handshake needs.
    EXPECT_EQ(full.run(), EngineError::Ok);
    EXPECT_EQ(full.server_host.early_read, "");
  }
}

}  // namespace
}  // namespace vask::tls
