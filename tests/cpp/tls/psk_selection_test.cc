// The server's PSK choice: identity lookup, the ticket's time window, the
// binder, and when early data may be accepted.
#include "tls/psk_selection.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/ecdsa_p256.h"
#include "crypto/sha256.h"
#include "tls/key_schedule.h"
#include "tls/session_ticket.h"
#include "tls/tls_test_support.h"

namespace vask::tls {
namespace {

using namespace testing;

TEST(FindPskIdentityTest, Lookup) {
  // 64 hex digits, so 32 bytes of 0xaa for one binder. The lengths in the rows follow from this:
  // an identity "abc" takes 2 + 3 + 4 = 9 bytes (0009) with its length and age, and a binder takes
  // 1 + 32 = 33 (0021). Two of each give 0012 and 0042.
  const std::string b32 = std::string(64, 'a');
  struct Case {
    const char* name;
    std::string data;
    EngineError error;
    // A well-formed list without the wanted identity is a miss with error Ok. Only a malformed
    // list sets an error, and it does so even when no identity matches, as the row with a leftover
    // binder shows.
    bool found;
    uint64_t index;
    uint32_t age;
  } cases[] = {
      {"first identity", "0009" "0003616263" "00000007" "0021" "20" + b32, EngineError::Ok, true, 0, 7},
      {"second identity",
       "0012" "0003787878" "00000001" "0003616263" "00000002" "0042" "20" + b32 + "20" + b32, EngineError::Ok, true, 1,
       2},
      {"no match", "0009" "0003787878" "00000001" "0021" "20" + b32, EngineError::Ok, false, 0, 0},
      {"no match with a binder left over",
       "0009" "0003787878" "00000001" "0042" "20" + b32 + "20" + b32, EngineError::EncodingError, false, 0, 0},
      {"bytes after the binders", "0009" "0003616263" "00000007" "0021" "20" + b32 + "00", EngineError::EncodingError,
       false, 0, 0},
      {"identity without its age", "0005" "0003616263" "0021" "20" + b32, EngineError::Truncated, false, 0, 0},
      {"fewer binders than identities", "0009" "0003787878" "00000001" "0000", EngineError::Truncated, false, 0, 0},
      {"binders vector cut", "0009" "0003616263" "00000007" "0021" "20", EngineError::Truncated, false, 0, 0},
  };
  for (const Case& c : cases) {
    Bytes d = unhex(c.data);
    PskIdentityLookup r = find_psk_identity(slice(d), ByteSlice("abc"));
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.found, c.found) << c.name;
    // The index, age, binder and identity are compared only after a match; the zeros in the other
    // rows are placeholders.
    if (c.found) {
      EXPECT_EQ(r.index, c.index) << c.name;
      EXPECT_EQ(r.obfuscated_ticket_age, c.age) << c.name;
      EXPECT_EQ(r.binder.len, 32u) << c.name;
      EXPECT_EQ(r.identity.view(), "abc") << c.name;
    }
  }
}

// A ClientHello stand-in: the bytes the binder covers, and the
// pre_shared_key data whose binder for `index` is computed over them.
struct Offer {
  // Eight arbitrary bytes that are hashed and never parsed as a ClientHello. The constructor and
  // check_psk_ticket must hash the same bytes, or the binder won't verify.
  Bytes hello = unhex("0100aa0011223344");
  Bytes data;
  // ext.data is a view of data, so the extension is usable only while this Offer lives. A copy of
  // an Offer would still point at the bytes of the one it was copied from.
  PreSharedKeyExtension ext;

  // Puts the ticket at position index, after decoy identities "z0", "z1" and so on, and gives each
  // identity the same binder. With index 1 and a three-byte ticket the identities take 8 + 9 = 17
  // bytes and the two binders 66. good_binder set to false flips one bit in the binder's last
  // byte.
  Offer(const StoredTicket& t, uint32_t obfuscated_age, int index = 0, bool good_binder = true) {
    uint8_t hash[32], binder[32];
    crypto::sha256(slice(hello), hash);
    psk_binder(t.psk, hash, binder);
    if (!good_binder) binder[31] ^= 1;
    Bytes ids, binders;
    for (int i = 0; i <= index; ++i) {
      Bytes id = i == index ? bytes_of(t.ticket_bytes()) : Bytes{'z', uint8_t('0' + i)};
      // The high byte of the identity's 16-bit length is fixed at zero, so a ticket used here may
      // have at most 255 bytes.
      ids.push_back(0);
      ids.push_back(uint8_t(id.size()));
      ids.insert(ids.end(), id.begin(), id.end());
      // Writes the age in network byte order, high byte first: 0xdeadbeef becomes de, ad, be, ef.
      for (int k = 3; k >= 0; --k) ids.push_back(uint8_t(obfuscated_age >> (8 * k)));
      binders.push_back(32);
      binders.insert(binders.end(), binder, binder + 32);
    }
    data = {uint8_t(ids.size() >> 8), uint8_t(ids.size())};
    data.insert(data.end(), ids.begin(), ids.end());
    data.push_back(uint8_t(binders.size() >> 8));
    data.push_back(uint8_t(binders.size()));
    data.insert(data.end(), binders.begin(), binders.end());
    ext.data = slice(data);
    ext.binder_transcript_length = hello.size();
    ext.present = true;
  }
};

// Builds a ticket with its time and early-data fields marked present. The ticket bytes are
// borrowed and not copied, so the caller's buffer must outlive the result; the const_cast only
// fits them to a mutable pointer field. The PSK can be one fixed pattern because Offer and the
// check read it from the same ticket.
StoredTicket store_ticket(const Bytes& bytes, uint64_t issued_ms, uint32_t lifetime_s, uint32_t age_add) {
  StoredTicket t;
  t.ticket = const_cast<uint8_t*>(bytes.data());
  t.ticket_len = bytes.size();
  t.issue_time_ms = issued_ms;
  t.issue_time_present = true;
  t.lifetime = lifetime_s;
  t.lifetime_present = true;
  t.age_add = age_add;
  t.max_early_data_size = 1024;
  t.max_early_data_size_present = true;
  std::memset(t.psk, 0x5a, 32);
  return t;
}

TEST(CheckPskTicketTest, TimeWindow) {
  const Bytes ticket = unhex("aabbcc");
  const uint64_t issued = 100000, now = 160000;  // 60 s old
  struct Case {
    const char* name;
    // In seconds, while the clock values are in milliseconds. A lifetime of 60 against an age of
    // 60000 ms is the last moment that is accepted; 60001 ms is too old.
    uint32_t lifetime;
    uint64_t now;
    int64_t skew_ms;  // client's age minus the server's view
    bool found;
  } cases[] = {
      {"on time", 3600, now, 0, true},
      {"10000 ms early", 3600, now, -10000, true},
      {"10000 ms late", 3600, now, 10000, true},
      {"10001 ms late", 3600, now, 10001, false},
      {"10001 ms early", 3600, now, -10001, false},
      {"lifetime just reached", 60, now, 0, true},
      {"lifetime passed by 1 ms", 60, now + 1, 0, false},
      {"issued in the future", 3600, issued - 1, 0, false},
      {"lifetime zero", 0, now, 0, false},
  };
  for (const Case& c : cases) {
    // Adding 0xfffffff0 is the same as subtracting 16 modulo 2^32. The age 60000 therefore goes
    // out as 59984, and taking age_add off again gives 60000. With a skew of -10000 the offer
    // carries 49984, which reads back as 50000.
    const uint32_t age_add = 0xfffffff0;  // wraps: the arithmetic is modulo 2^32
    StoredTicket t = store_ticket(ticket, issued, c.lifetime, age_add);
    // When the clock stands before the issue time, the plain subtraction would wrap to a huge age.
    // The offer then claims age 0, so the row tests the future issue time and not a wild client
    // age.
    const uint32_t server_age = uint32_t(c.now - (c.now >= issued ? issued : c.now));
    Offer o(t, uint32_t(server_age + age_add + uint32_t(int32_t(c.skew_ms))));
    PskSelection s = check_psk_ticket(o.ext, slice(o.hello), t, c.now, false, true);
    // A ticket outside its window is a miss and not an error, so the server can still go on with a
    // full handshake.
    EXPECT_EQ(s.error, EngineError::Ok) << c.name;
    EXPECT_EQ(s.found, c.found) << c.name;
    if (c.found) { EXPECT_EQ(hex(s.psk, 32), hex(t.psk, 32)) << c.name; }
  }
}

TEST(CheckPskTicketTest, BinderAndEarlyData) {
  const Bytes ticket = unhex("aabbcc");
  struct Case {
    const char* name;
    int index;
    bool good_binder;
    bool offered;
    bool from_store;
    bool used;
    uint32_t max_early;
    bool max_present;
    // A matching identity with a wrong binder is an error, unlike an expired or unknown ticket,
    // which only counts as not found.
    EngineError error;
    bool found;
    // Early data needs all of these together: it was offered, the ticket came from the store, it
    // is unused, its early-data limit is present and above zero, and it is the first identity. The
    // rows from the second to the seventh each take one condition away, and the PSK is still
    // accepted.
    bool early;
  } cases[] = {
      {"store ticket, early data", 0, true, true, true, false, 1024, true, EngineError::Ok, true, true},
      {"early data not offered", 0, true, false, true, false, 1024, true, EngineError::Ok, true, false},
      {"configured ticket", 0, true, true, false, false, 1024, true, EngineError::Ok, true, false},
      {"already used", 0, true, true, true, true, 1024, true, EngineError::Ok, true, false},
      {"max_early_data_size zero", 0, true, true, true, false, 0, true, EngineError::Ok, true, false},
      {"max_early_data_size absent", 0, true, true, true, false, 0, false, EngineError::Ok, true, false},
      {"second identity", 1, true, true, true, false, 1024, true, EngineError::Ok, true, false},
      {"wrong binder", 0, false, true, true, false, 1024, true, EngineError::BadPskBinder, false, false},
  };
  for (const Case& c : cases) {
    // Issue time, age_add, offered age and clock are all zero, so the time window always passes
    // and cannot hide the condition a row is about.
    StoredTicket t = store_ticket(ticket, 0, 3600, 0);
    t.used = c.used;
    t.max_early_data_size = c.max_early;
    t.max_early_data_size_present = c.max_present;
    Offer o(t, 0, c.index, c.good_binder);
    PskSelection s = check_psk_ticket(o.ext, slice(o.hello), t, 0, c.offered, c.from_store);
    EXPECT_EQ(s.error, c.error) << c.name;
    EXPECT_EQ(s.found, c.found) << c.name;
    EXPECT_EQ(s.early_data_accepted, c.early) << c.name;
    if (c.found) { EXPECT_EQ(s.selected_identity, c.index) << c.name; }
  }
  // A binder transcript longer than the ClientHello is refused, not read past.
  StoredTicket t = store_ticket(ticket, 0, 3600, 0);
  Offer o(t, 0);
  o.ext.binder_transcript_length = o.hello.size() + 1;
  EXPECT_EQ(check_psk_ticket(o.ext, slice(o.hello), t, 0, false, true).error, EngineError::BadPskBinder);
  // A malformed list is a binder failure too.
  Bytes bad = unhex("0009");
  o.ext.data = slice(bad);
  EXPECT_EQ(check_psk_ticket(o.ext, slice(o.hello), t, 0, false, true).error, EngineError::BadPskBinder);
  // A configured ticket has no time fields and no window.
  StoredTicket configured;
  configured.ticket = const_cast<uint8_t*>(ticket.data());
  configured.ticket_len = ticket.size();
  // The age and the clock value below are arbitrary. No issue time or lifetime was set on this
  // ticket, so there is nothing to compare them with.
  Offer late(configured, 0xdeadbeef);
  PskSelection s = check_psk_ticket(late.ext, slice(late.hello), configured, 999999999, false, false);
  EXPECT_TRUE(s.found);
}

TEST(SelectResumptionPskTest, ConfiguredTicketThenStoreInOrder) {
  TicketStore store;
  ServerHandshakeConfig config;
  config.ticket_store = &store;
  config.now_ms = 1000;
  // Records a ticket issued at time 0 under this config's identity. The PSK is one repeated byte,
  // so a test can tell from psk[0] which ticket was selected. ASSERT_EQ returns from the lambda
  // only, so a failed record doesn't stop the calling test by itself.
  auto issue = [&](const char* ticket, uint8_t psk_byte, bool early) {
    TicketRecord r;
    // Stamps the record with the identity of the issuing server. Selection skips entries from
    // another identity, so this has to be filled in before the record is stored.
    ticket_issuer(config, r.issuer);
    r.ticket = ByteSlice(ticket, std::strlen(ticket));
    r.lifetime = 3600;
    r.issue_time_ms = 0;
    r.max_early_data_size = early ? 4096 : 0;
    r.max_early_data_size_present = early;
    std::memset(r.psk, psk_byte, 32);
    ASSERT_EQ(store.record(r), EngineError::Ok);
  };
  issue("one", 1, true);
  issue("two", 2, true);
  // The horizon marks how much of the store this connection may see. It is taken after two
  // records, so entries 0 and 1 are visible and the third is not.
  config.ticket_store_horizon = store.horizon();
  issue("late", 3, true);  // issued after the snapshot

  auto offer_for = [&](size_t entry) { return Offer(store.entry(entry), 1000 + store.entry(entry).age_add); };

  Offer two = offer_for(1);
  PskSelection s = select_resumption_psk(config, two.ext, slice(two.hello), true);
  ASSERT_EQ(s.error, EngineError::Ok);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.psk[0], 2);
  EXPECT_TRUE(s.early_data_accepted);
  // Accepting early data marks the store entry as used. That mark makes the second selection below
  // refuse early data, and the other entry must stay untouched.
  EXPECT_TRUE(store.entry(1).used);
  EXPECT_FALSE(store.entry(0).used);
  // Early data once per ticket; the PSK still resumes.
  s = select_resumption_psk(config, two.ext, slice(two.hello), true);
  EXPECT_TRUE(s.found);
  EXPECT_FALSE(s.early_data_accepted);

  Offer late = offer_for(2);
  EXPECT_FALSE(select_resumption_psk(config, late.ext, slice(late.hello), true).found)
      << "a ticket issued after the connection was created is not seen";

  // The configured ticket is tried first and never carries early data.
  Bytes configured_bytes = unhex("6f6e65");  // "one", shadowing the store entry
  config.configured_ticket.ticket = configured_bytes.data();
  config.configured_ticket.ticket_len = configured_bytes.size();
  std::memset(config.configured_ticket.psk, 9, 32);
  config.configured_ticket_present = true;
  Offer configured(config.configured_ticket, 0);
  s = select_resumption_psk(config, configured.ext, slice(configured.hello), true);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.psk[0], 9);
  EXPECT_FALSE(s.early_data_accepted);
  // An offer of "one" bound to the store's PSK fails the configured ticket's
  // binder: the search ends there rather than falling through.
  Offer store_one = offer_for(0);
  EXPECT_EQ(select_resumption_psk(config, store_one.ext, slice(store_one.hello), true).error,
            EngineError::BadPskBinder);
}

TEST(SelectResumptionPskTest, EarlyDataOncePerTicketWhateverIsReissued) {
  // A recorded ClientHello replayed after the server issued the same ticket
  // bytes and nonce again (so the same PSK) must not open 0-RTT again.
  TicketStore store;
  ServerHandshakeConfig config;
  config.ticket_store = &store;
  config.now_ms = 1000;
  TicketRecord r;
  ticket_issuer(config, r.issuer);
  r.ticket = ByteSlice("replayed");
  r.lifetime = 3600;
  r.max_early_data_size = 4096;
  r.max_early_data_size_present = true;
  std::memset(r.psk, 7, 32);
  ASSERT_EQ(store.record(r), EngineError::Ok);
  config.ticket_store_horizon = store.horizon();
  // One Offer serves both selections, so the second sees exactly the bytes of the first, binder
  // and age included.
  Offer recorded(store.entry(0), 1000);
  EXPECT_TRUE(select_resumption_psk(config, recorded.ext, slice(recorded.hello), true).early_data_accepted);
  ASSERT_EQ(store.record(r), EngineError::Ok);
  PskSelection replay = select_resumption_psk(config, recorded.ext, slice(recorded.hello), true);
  // The replay loses only early data. The PSK is still accepted, so the handshake can resume
  // without 0-RTT.
  EXPECT_TRUE(replay.found);
  EXPECT_FALSE(replay.early_data_accepted);
}

TEST(SelectResumptionPskTest, OnlyTheIssuingServerIdentityAcceptsATicket) {
  // Two servers of one process share the store; each key pair and leaf is
  // one identity.
  auto identity = [](uint8_t seed_byte, const Bytes& leaf) {
    ServerHandshakeConfig c;
    uint8_t seed[32];
    std::memset(seed, seed_byte, 32);
    EXPECT_EQ(crypto::ecdsa_p256_key_pair_from_seed(seed, &c.signing_key), EngineError::Ok);
    c.leaf_certificate = ByteSlice(leaf.data(), leaf.size());
    c.now_ms = 1000;
    return c;
  };
  // The leaves differ only in their last byte, enough to make them two certificates. Nothing in
  // this test needs a key from them.
  const Bytes leaf_a = unhex("30030201aa"), leaf_b = unhex("30030201bb");
  struct Case {
    const char* name;
    ServerHandshakeConfig other;
  } cases[] = {
      {"another key and certificate", identity(2, leaf_b)},
      {"another certificate for the same key", identity(1, leaf_b)},
      {"the same certificate bytes with another key", identity(2, leaf_a)},
  };
  for (Case& c : cases) {
    // A new store for each case keeps the used mark left by one case from affecting the next.
    TicketStore store;
    ServerHandshakeConfig issuer = identity(1, leaf_a);
    TicketRecord r;
    ticket_issuer(issuer, r.issuer);
    r.ticket = ByteSlice("bound");
    r.lifetime = 3600;
    r.max_early_data_size = 4096;
    r.max_early_data_size_present = true;
    std::memset(r.psk, 3, 32);
    ASSERT_EQ(store.record(r), EngineError::Ok);
    Offer offer(store.entry(0), 1000);
    // Both servers see the same store, with the horizon taken after the record. A miss can then
    // only come from the issuer check.
    for (ServerHandshakeConfig* cfg : {&c.other, &issuer}) {
      cfg->ticket_store = &store;
      cfg->ticket_store_horizon = store.horizon();
    }
    // The other server goes first on purpose. If its miss marked the entry as used, the real
    // issuer would be refused early data further down.
    PskSelection s = select_resumption_psk(c.other, offer.ext, slice(offer.hello), true);
    EXPECT_EQ(s.error, EngineError::Ok) << c.name;
    EXPECT_FALSE(s.found) << c.name;
    EXPECT_FALSE(store.entry(0).used) << c.name;
    s = select_resumption_psk(issuer, offer.ext, slice(offer.hello), true);
    EXPECT_TRUE(s.found && s.early_data_accepted) << c.name;
  }
}

TEST(IssuedTicketTest, PskNeedsTheSecretAndStoreTakesMilliseconds) {
  uint8_t rms[32] = {4};
  EXPECT_FALSE(issued_ticket_psk(rms, false, ByteSlice("n")).present);
  IssuedTicketPsk p = issued_ticket_psk(rms, true, ByteSlice("n"));
  ASSERT_TRUE(p.present);
  uint8_t want[32];
  derive_ticket_psk(rms, ByteSlice("n"), want);
  EXPECT_EQ(hex(p.psk, 32), hex(want, 32));

  TicketStore store;
  NewSessionTicketFields f;
  f.ticket = ByteSlice("tk");
  f.lifetime = 60;
  f.age_add = 77;
  const uint8_t issuer[32] = {5};
  // The time argument is in microseconds and the store keeps milliseconds, with the remainder
  // dropped: 123456789 becomes 123456.
  ASSERT_EQ(record_issued_ticket(store, f, p.psk, issuer, 123456789), EngineError::Ok);
  ASSERT_EQ(store.count(), 1u);
  EXPECT_EQ(store.entry(0).issue_time_ms, 123456u);
  EXPECT_EQ(store.entry(0).age_add, 77u);
  EXPECT_EQ(hex(store.entry(0).psk, 32), hex(want, 32));
  EXPECT_EQ(hex(store.entry(0).issuer, 32), hex(issuer, 32));
  f.ticket = ByteSlice("other");
  // A lifetime of zero means the ticket is not to be kept. The call still succeeds, but nothing is
  // added and the count stays at 1.
  f.lifetime = 0;
  ASSERT_EQ(record_issued_ticket(store, f, p.psk, issuer, 0), EngineError::Ok);
  EXPECT_EQ(store.count(), 1u);
}

}  // namespace
}  // namespace vask::tls
