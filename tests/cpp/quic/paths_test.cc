/*
 * Pins down the table of peer addresses behind a connection: which addresses get a record, how
 * many bytes may go to one that is not validated, and when a path is challenged, made active or
 * dropped. The hash that keys the table is checked against known values first. ServerPaths holds a
 * connection and a separate PathState; receive feeds them one datagram from an address,
 * may_send_bytes reads the resulting credit, and apply_path_response and collect_idle_paths finish
 * a migration. Counters and flags are often set by hand to reach a state without sending packets.
 */
#include "quic/paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quic/anti_amplification.h"
#include "quic/wyhash.h"

namespace vask::quic {
namespace {

using Bytes = std::vector<uint8_t>;
ByteSlice sl(const Bytes& b) { return ByteSlice(b.data(), b.size()); }

// The published Wyhash test vectors (input i hashed with seed i) reach every
// branch of the algorithm: 0, 1..3, 4..16, 17..47 and 48+ bytes. The seed-0
// values of address-like inputs were derived with an independent big-integer
// transcription of the algorithm and pin the path keys of stored tables.
TEST(Wyhash, KnownValues) {
  struct Case {
    std::string input;
    uint64_t seed;
    uint64_t want;
  };
  std::string seq100;
  for (int i = 0; i < 100; ++i) seq100.push_back(char(i));
  const Case cases[] = {
      {"", 0, 0x93228a4de0eec5a2ull},
      {"a", 1, 0xc5bac3db178713c4ull},
      {"abc", 2, 0xa97f2f7b1d9b3314ull},
      {"message digest", 3, 0x786d1f1df3801df4ull},
      {"abcdefghijklmnopqrstuvwxyz", 4, 0xdca5a8138ad37c87ull},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 5, 0xb9e734f117cfaf70ull},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", 6,
       0x6cc5eab49a92d617ull},
      {std::string("\x7f\x00\x00\x01\x11\x51", 6), 0, 0x9bd584a84b81074eull},
      {std::string("\xc0\xa8\x01\x14\x01\xbb", 6), 0, 0xfdb99a24ca85eb8eull},
      {seq100.substr(0, 18), 0, 0xba791bb17daa7f85ull},
      {seq100, 0, 0x77ed9a7dfb9ac9b7ull},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wyhash(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size(), c.seed), c.want)
        << "length " << c.input.size();
}

TEST(Paths, InternEntersOnceAndRefusesAKeyCollision) {
  PathState paths;
  Bytes a = {1, 2, 3, 4};
  PathKeyResult r = intern_peer_address(paths, sl(a));
  ASSERT_EQ(r.error, EngineError::Ok);
  EXPECT_EQ(r.key, path_key(sl(a)));
  EXPECT_EQ(intern_peer_address(paths, sl(a)).key, r.key);
  EXPECT_EQ(paths.table.size(), 1u);
  // Forge a collision: another address stored under a's key.
  PathRecord* rec = paths.find(r.key);
  // The hash of the address still finds this record, but the record now holds different bytes, so
  // the lookup has to compare the stored address and refuse rather than share one record between
  // two peers.
  rec->address[0] = 9;
  EXPECT_EQ(intern_peer_address(paths, sl(a)).error, EngineError::ProtocolViolation);
}

TEST(Paths, RecordPathChallengeRules) {
  struct Case {
    const char* name;
    OptionalU64 first, second;
    EngineError want;
  };
  // Recording the same data again is allowed only with the same binding, and having no path counts
  // as a binding of its own.
  const Case cases[] = {
      {"same path twice", {7, true}, {7, true}, EngineError::Ok},
      {"unbound twice", {}, {}, EngineError::Ok},
      {"another path", {7, true}, {8, true}, EngineError::ProtocolViolation},
      {"bound then unbound", {7, true}, {}, EngineError::ProtocolViolation},
      {"unbound then bound", {}, {7, true}, EngineError::ProtocolViolation},
  };
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const Case& cs : cases) {
    QuicConnection c;
    ASSERT_EQ(record_path_challenge(c, data, cs.first), EngineError::Ok);
    // The eight data bytes read as a big-endian number are the map key. The flag is set by hand so
    // that a repeat which replaced the entry would show as an unsent challenge.
    c.pending_path_challenges.find(0x0102030405060708ull)->sent = true;
    EXPECT_EQ(record_path_challenge(c, data, cs.second), cs.want) << cs.name;
    EXPECT_TRUE(c.pending_path_challenges.find(0x0102030405060708ull)->sent) << cs.name << ": sent flag kept";
  }
}

// A connection with its path table beside it, and three peer addresses to move between. It acts as
// a server unless a test sets is_client.
class ServerPaths : public ::testing::Test {
 protected:
  QuicConnection c;
  PathState paths;
  Bytes addr_a = {10, 0, 0, 1, 0, 80};
  Bytes addr_b = {10, 0, 0, 2, 0, 80};
  Bytes addr_c = {10, 0, 0, 3, 0, 80};

  // Reports one datagram of len bytes from addr, at a fixed time. send_challenges is an output of
  // observe_peer_address, so it is read after the call and kept in last_challenge, also when the
  // call fails.
  EngineError receive(const Bytes& addr, uint64_t len) {
    PeerObservation obs;
    obs.address = sl(addr);
    obs.has_address = true;
    obs.datagram_length = len;
    obs.now = 1000;
    last_challenge = false;
    EngineError e = observe_peer_address(c, paths, obs);
    last_challenge = obs.send_challenges;
    return e;
  }
  // Books sent bytes without a packet. The path has to be in the table already, since find returns
  // null for an unknown key.
  void sent(uint64_t key, uint64_t n) { paths.find(key)->bytes_sent += n; }
  void challenge_migration(uint8_t bytes[8]);
  bool last_challenge = false;
};

TEST_F(ServerPaths, ThreeTimesWhatArrivedAtAndBeyond) {
  ASSERT_EQ(receive(addr_a, 1200), EngineError::Ok);
  uint64_t key = path_key(sl(addr_a));
  EXPECT_TRUE(may_send_bytes(c, paths, 3600));
  EXPECT_FALSE(may_send_bytes(c, paths, 3601));
  // This uses up the whole 3 * 1200. One more byte received raises the limit to 3603, which frees
  // exactly three.
  sent(key, 3600);
  EXPECT_FALSE(may_send_bytes(c, paths, 1));
  ASSERT_EQ(receive(addr_a, 1), EngineError::Ok);
  EXPECT_TRUE(may_send_bytes(c, paths, 3));
  EXPECT_FALSE(may_send_bytes(c, paths, 4));
  paths.find(key)->validated = true;
  EXPECT_TRUE(may_send_bytes(c, paths, 1 << 30));
}

TEST_F(ServerPaths, ClientIsNeverLimited) {
  c.is_client = true;
  EXPECT_TRUE(may_send_bytes(c, paths, 100000));
  ASSERT_EQ(receive(addr_a, 10), EngineError::Ok);
  EXPECT_TRUE(may_send_bytes(c, paths, 100000));
}

TEST_F(ServerPaths, WithoutAddressTheConnectionTotalsApply) {
  // With no path known, 3 * 100 - 250 leaves 50 bytes to send.
  c.total_bytes_received = 100;
  c.total_bytes_sent = 250;
  EXPECT_TRUE(may_send_bytes(c, paths, 50));
  EXPECT_FALSE(may_send_bytes(c, paths, 51));
  c.address_validated = true;
  EXPECT_TRUE(may_send_bytes(c, paths, 51));
  // Huge counters do not overflow the product.
  c.address_validated = false;
  c.total_bytes_received = UINT64_MAX;
  c.total_bytes_sent = 0;
  EXPECT_TRUE(may_send_bytes(c, paths, UINT64_MAX - 2));
}

TEST_F(ServerPaths, UnknownKeyUsesTheProvisionalAddress) {
  // The datagram being handled names a path the table does not have; it earns credit only through
  // the provisional record, 3 * 100 here.
  c.current_datagram_path = OptionalU64{path_key(sl(addr_c)), true};
  EXPECT_FALSE(may_send_bytes(c, paths, 1)) << "no record at all";
  ASSERT_EQ(note_provisional_datagram(paths, sl(addr_c), 100), EngineError::Ok);
  EXPECT_TRUE(may_send_bytes(c, paths, 300));
  EXPECT_FALSE(may_send_bytes(c, paths, 301));
  paths.provisional.record.bytes_sent = 300;
  // Entering the address carries its counters over once.
  c.current_datagram_path = OptionalU64{};
  // Received becomes 100 + 50 and the 300 sent bytes come along, so entering the table gives the
  // address no fresh credit; the provisional counter is cleared so it cannot be added twice.
  ASSERT_EQ(receive(addr_c, 50), EngineError::Ok);
  const PathRecord* p = paths.find(path_key(sl(addr_c)));
  EXPECT_EQ(p->bytes_received, 150u);
  EXPECT_EQ(p->bytes_sent, 300u);
  EXPECT_EQ(paths.provisional.record.bytes_received, 0u);
}

TEST_F(ServerPaths, BytesReceivedSaturates) {
  ASSERT_EQ(receive(addr_a, UINT64_MAX - 5), EngineError::Ok);
  // A plain 64-bit sum would wrap round to 94 and cut the credit to 282 bytes.
  ASSERT_EQ(receive(addr_a, 100), EngineError::Ok);
  EXPECT_EQ(paths.find(path_key(sl(addr_a)))->bytes_received, UINT64_MAX);
}

TEST_F(ServerPaths, FirstPathIsActiveSecondGetsOneChallengeAfterConfirmation) {
  ASSERT_EQ(receive(addr_a, 1200), EngineError::Ok);
  uint64_t a = path_key(sl(addr_a)), b = path_key(sl(addr_b));
  EXPECT_TRUE(c.active_path.present && c.active_path.value == a);
  EXPECT_FALSE(last_challenge);
  EXPECT_TRUE(c.pending_path_challenges.empty());

  // Set before the second address shows up, because a peer may migrate only once the handshake is
  // confirmed.
  c.handshake_confirmed = true;
  ASSERT_EQ(receive(addr_b, 100), EngineError::Ok);
  EXPECT_TRUE(last_challenge);
  EXPECT_TRUE(c.pending_migration.present && c.pending_migration.value == b);
  EXPECT_EQ(c.active_path.value, a) << "the active path moves only on validation";
  ASSERT_EQ(c.pending_path_challenges.size(), 1u);
  ASSERT_EQ(receive(addr_b, 100), EngineError::Ok);
  EXPECT_TRUE(last_challenge) << "challenge is still due";
  EXPECT_EQ(c.pending_path_challenges.size(), 1u) << "one outstanding automatic challenge";
}

TEST_F(ServerPaths, ValidatedAddressMakesTheFirstPathValidated) {
  c.address_validated = true;
  ASSERT_EQ(receive(addr_a, 10), EngineError::Ok);
  EXPECT_TRUE(paths.find(path_key(sl(addr_a)))->validated);
}

TEST_F(ServerPaths, ThirdAddressWhileMigrationDatagramsAreQueued) {
  ASSERT_EQ(receive(addr_a, 1200), EngineError::Ok);
  c.handshake_confirmed = true;
  ASSERT_EQ(receive(addr_b, 1200), EngineError::Ok);
  uint64_t b = path_key(sl(addr_b));
  // A queued datagram still points at b. Moving on to a third address would remove b's record, so
  // the new datagram is dropped until the queue is empty.
  ASSERT_EQ(c.datagram_destinations.push_back(OptionalU64{b, true}), EngineError::Ok);
  EXPECT_EQ(receive(addr_c, 1200), EngineError::Dropped);
  EXPECT_EQ(paths.find(path_key(sl(addr_c))), nullptr) << "nothing changed";
  EXPECT_EQ(c.pending_migration.value, b);

  // Once the queue is drained the old migration is abandoned for the new one.
  c.datagram_destinations.clear();
  ASSERT_EQ(receive(addr_c, 1200), EngineError::Ok);
  EXPECT_EQ(paths.find(b), nullptr);
  EXPECT_EQ(c.pending_migration.value, path_key(sl(addr_c)));
  ASSERT_EQ(c.pending_path_challenges.size(), 1u) << "the old path's challenge went with it";
  const auto* only = &c.pending_path_challenges;
  for (size_t i = 0; i < only->slot_count(); ++i)
    if (only->slot(i).used) { EXPECT_EQ(only->slot(i).value.path_key, path_key(sl(addr_c))); }
}

// The peer moved from a to b; the automatic challenge to b (sent in packet
// 17) is answered with these bytes.
void ServerPaths::challenge_migration(uint8_t bytes[8]) {
  ASSERT_EQ(receive(addr_a, 1200), EngineError::Ok);
  c.handshake_confirmed = true;
  ASSERT_EQ(receive(addr_b, 1200), EngineError::Ok);
  uint64_t data = 0;
  // The challenge data was chosen inside observe_peer_address, so it is recovered from the map
  // key; exactly one entry is pending at this point.
  for (size_t i = 0; i < c.pending_path_challenges.slot_count(); ++i)
    if (c.pending_path_challenges.slot(i).used) data = c.pending_path_challenges.slot(i).key;
  // Highest byte first, the reverse of how the eight bytes become the key.
  for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(data >> (56 - 8 * i));
  // Ties the challenge to packet 17; a matching response has to remove this entry along with the
  // pending one.
  ASSERT_EQ(c.path_challenge_packets.put(17, data), EngineError::Ok);
}

TEST_F(ServerPaths, PathResponseValidatesTheMigrationPath) {
  uint8_t bytes[8];
  challenge_migration(bytes);
  uint64_t a = path_key(sl(addr_a)), b = path_key(sl(addr_b));

  uint8_t unknown[8] = {0xde, 0xad};
  EXPECT_EQ(apply_path_response(c, paths, unknown), EngineError::Ok) << "unknown data is ignored";
  EXPECT_FALSE(c.address_validated);

  c.current_datagram_path = OptionalU64{b, true};
  ASSERT_EQ(apply_path_response(c, paths, bytes), EngineError::Ok);
  EXPECT_TRUE(paths.find(b)->validated);
  EXPECT_EQ(c.active_path.value, b);
  EXPECT_FALSE(c.pending_migration.present);
  EXPECT_TRUE(c.address_validated);
  EXPECT_TRUE(c.pending_path_challenges.empty());
  EXPECT_FALSE(c.path_challenge_packets.contains(17));
  // Far above 3 * 1200, so this passes only because the path is validated.
  EXPECT_TRUE(may_send_bytes(c, paths, 1 << 20));

  // The old path is no longer needed once the queue is drained.
  ASSERT_EQ(note_provisional_datagram(paths, sl(addr_c), 10), EngineError::Ok);
  // Path a is no longer active, pending or bound to a challenge, so it goes; the provisional
  // record goes too.
  collect_idle_paths(c, paths);
  EXPECT_EQ(paths.find(a), nullptr);
  EXPECT_NE(paths.find(b), nullptr);
  EXPECT_FALSE(paths.provisional.present);
}

// RFC 9000 8.2.2: a PATH_RESPONSE received on any path validates the path
// its challenge was sent on.
TEST_F(ServerPaths, PathResponseOnAnotherPathValidatesTheChallengedOne) {
  uint8_t bytes[8];
  challenge_migration(bytes);
  uint64_t a = path_key(sl(addr_a)), b = path_key(sl(addr_b));
  // The response comes in on the old path a, while the challenge was bound to b.
  c.current_datagram_path = OptionalU64{a, true};
  ASSERT_EQ(apply_path_response(c, paths, bytes), EngineError::Ok);
  EXPECT_TRUE(paths.find(b)->validated);
  EXPECT_FALSE(paths.find(a)->validated) << "not the path it arrived on";
  EXPECT_EQ(c.active_path.value, b) << "the peer moved there";
  EXPECT_FALSE(c.pending_migration.present);
  EXPECT_TRUE(c.pending_path_challenges.empty());
  EXPECT_FALSE(c.path_challenge_packets.contains(17));
}

TEST_F(ServerPaths, IdlePathsBoundToAChallengeSurvive) {
  ASSERT_EQ(receive(addr_a, 100), EngineError::Ok);
  // Entered without traffic, so b and cc differ in one thing only: the challenge bound to cc
  // below.
  uint64_t b = intern_peer_address(paths, sl(addr_b)).key;
  uint64_t cc = intern_peer_address(paths, sl(addr_c)).key;
  const uint8_t data[8] = {1};
  ASSERT_EQ(record_path_challenge(c, data, OptionalU64{cc, true}), EngineError::Ok);
  collect_idle_paths(c, paths);
  EXPECT_NE(paths.find(path_key(sl(addr_a))), nullptr) << "active";
  EXPECT_EQ(paths.find(b), nullptr);
  EXPECT_NE(paths.find(cc), nullptr) << "bound to a pending challenge";
}

TEST(Paths, ChallengeDataDependsOnCounterAndSecret) {
  QuicConnection c;
  uint8_t first[8], second[8], keyed[8];
  derive_challenge_data(c, 5, 100, first);
  // Same arguments, yet the data differs because each call advances challenge_counter.
  derive_challenge_data(c, 5, 100, second);
  EXPECT_EQ(c.challenge_counter, 2u);
  EXPECT_NE(std::memcmp(first, second, 8), 0);
  // Back to the counter value of the first call, so that the secret is the only difference left.
  c.challenge_counter = 0;
  c.spaces[kApplicationSpace].send_secret.present = true;
  c.spaces[kApplicationSpace].send_secret.bytes[0] = 1;
  derive_challenge_data(c, 5, 100, keyed);
  EXPECT_NE(std::memcmp(first, keyed, 8), 0);
}

}  // namespace
}  // namespace vask::quic
