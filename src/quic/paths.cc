/*
 * Follows a connection across the addresses its peer sends from and proves new ones with
 * PATH_CHALLENGE data. observe_peer_address credits a datagram to its path and may note a
 * migration and record a challenge; apply_path_response later matches the echoed bytes, validates
 * the path and may make it active; collect_idle_paths frees paths that nothing refers to any more.
 * The path key ties the table, the active path, the pending migration and the challenges together,
 * so a migration given up for a newer address takes its challenges and record with it.
 */
#include "quic/paths.h"

#include <cstdlib>
#include <cstring>

#include "crypto/hmac_sha256.h"
#include "quic/wyhash.h"

namespace vask::quic {

namespace {

// Label of the automatic challenge-data derivation.
constexpr char kChallengeLabel[8] = {'v', 'a', 's', 'k', 'p', 'c', 'h', '1'};

// Clamps instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX, where plain addition would
// give 3 and make a full counter look almost unused.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Big-endian, so bytes 00 .. 00 01 02 read as 258. The mapping is one-to-one, which lets the value
// stand for the 8 challenge bytes as a map key.
uint64_t read_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void write_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
}

bool challenge_bound_to(const PendingPathChallenge& p, uint64_t key) {
  return p.path_key_present && p.path_key == key;
}

}  // namespace

bool PathState::remove(uint64_t key) {
  PathRecord* r = table.find(key);
  if (!r) return false;
  // The record holds the pointer to the malloc copy, so it is freed while r is still valid; after
  // the erase r must not be used.
  std::free(r->address);
  table.erase(key);
  return true;
}

void PathState::clear_provisional() {
  std::free(provisional.record.address);
  provisional = ProvisionalAddress{};
}

void PathState::reset() {
  for (size_t i = 0; i < table.slot_count(); ++i)
    if (table.slot(i).used) std::free(table.slot(i).value.address);
  table.reset();
  clear_provisional();
}

PathKeyResult intern_peer_address(PathState& paths, ByteSlice address) {
  PathKeyResult r;
  r.key = path_key(address);
  if (const PathRecord* p = paths.find(r.key)) {
    // Two addresses can hash to one key, so a hit counts as the same path only when the bytes
    // agree too.
    if (!p->address_slice().equals(address)) r.error = EngineError::ProtocolViolation;
    return r;
  }
  // At least one byte is requested because malloc(0) may return null, which would pass for a
  // failure with an empty address.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(address.len ? address.len : 1));
  if (!copy) {
    r.error = EngineError::OutOfMemory;
    return r;
  }
  if (address.len) std::memcpy(copy, address.ptr, address.len);
  r.error = paths.table.put(r.key, PathRecord{copy, address.len, 0, 0, false});
  // The table did not take the record, so the copy is still owned here.
  if (!ok(r.error)) std::free(copy);
  return r;
}

EngineError record_path_challenge(QuicConnection& c, const uint8_t data[8], OptionalU64 path) {
  uint64_t k = read_be64(data);
  if (PendingPathChallenge* p = c.pending_path_challenges.find(k)) {
    if (p->path_key_present || path.present) {
      // Both sides must name the same path; a bound challenge repeated without a path, or an
      // unbound one repeated with a path, is refused too. Two unbound ones agree and pass.
      if (!(p->path_key_present && path.present && p->path_key == path.value)) return EngineError::ProtocolViolation;
    }
    p->path_key = path.value;
    p->path_key_present = path.present;
    return EngineError::Ok;
  }
  return c.pending_path_challenges.put(k, PendingPathChallenge{path.value, path.present, false});
}

void handle_path_response_match(QuicConnection& c, uint64_t key) {
  // Erasing moves slots: rescan after every removal.
  bool removed = true;
  while (removed) {
    removed = false;
    for (size_t i = 0; i < c.pending_path_challenges.slot_count(); ++i) {
      const auto& slot = c.pending_path_challenges.slot(i);
      if (!slot.used || !challenge_bound_to(slot.value, key)) continue;
      // slot refers into the map that the erase changes, so the key is copied out first; the
      // packet scan below still needs it.
      uint64_t data = slot.key;
      c.pending_path_challenges.erase(data);
      for (size_t j = 0; j < c.path_challenge_packets.slot_count(); ++j) {
        const auto& pkt = c.path_challenge_packets.slot(j);
        if (pkt.used && pkt.value == data) {
          c.path_challenge_packets.erase(pkt.key);
          break;
        }
      }
      removed = true;
      break;
    }
  }
}

EngineError note_provisional_datagram(PathState& paths, ByteSlice address, uint64_t length) {
  uint64_t key = path_key(address);
  ProvisionalAddress& p = paths.provisional;
  // The bytes are compared as well as the key, so a colliding address starts its own counters
  // instead of inheriting these.
  if (!p.present || p.key != key || !p.record.address_slice().equals(address)) {
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(address.len ? address.len : 1));
    if (!copy) return EngineError::OutOfMemory;
    if (address.len) std::memcpy(copy, address.ptr, address.len);
    // Done only once the copy exists, so a failed allocation keeps the old address and its
    // counters. p names the object being cleared, hence its fields are filled in afterwards.
    paths.clear_provisional();
    p.key = key;
    p.record = PathRecord{copy, address.len, 0, 0, false};
    p.present = true;
  }
  p.record.bytes_received = saturating_add(p.record.bytes_received, length);
  return EngineError::Ok;
}

EngineError apply_path_response(QuicConnection& c, PathState& paths, const uint8_t data[8]) {
  uint64_t k = read_be64(data);
  const PendingPathChallenge* p = c.pending_path_challenges.find(k);
  if (!p) return EngineError::Ok;
  // A copy, because p points into the map and the erase below would invalidate it, while the
  // binding is read further down.
  PendingPathChallenge challenge = *p;
  c.pending_path_challenges.erase(k);
  for (size_t j = 0; j < c.path_challenge_packets.slot_count(); ++j) {
    const auto& pkt = c.path_challenge_packets.slot(j);
    if (pkt.used && pkt.value == k) {
      c.path_challenge_packets.erase(pkt.key);
      break;
    }
  }
  // A response validates the path its challenge went out on, whichever path
  // it came back on (RFC 9000 8.2.2). That path is in use from now on when
  // the response came on it or the peer has moved to it.
  const OptionalU64 validated =
      challenge.path_key_present ? OptionalU64{challenge.path_key, true} : c.current_datagram_path;
  if (validated.present) {
    const uint64_t key = validated.value;
    if (PathRecord* r = paths.find(key)) r->validated = true;
    const bool arrived_on_it = c.current_datagram_path.present && c.current_datagram_path.value == key;
    const bool migrating_to_it = c.pending_migration.present && c.pending_migration.value == key;
    // A late response for a path the peer has left, arriving elsewhere, still validates that path
    // but does not switch back to it.
    if (arrived_on_it || migrating_to_it || !c.active_path.present) c.active_path = validated;
    if (migrating_to_it) c.pending_migration = OptionalU64{};
  }
  c.address_validated = true;
  // Other challenges for this path have nothing left to prove; left pending, they would also keep
  // collect_idle_paths from freeing it.
  if (challenge.path_key_present) handle_path_response_match(c, challenge.path_key);
  return EngineError::Ok;
}

void collect_idle_paths(const QuicConnection& c, PathState& paths) {
  paths.clear_provisional();
  bool removed = true;
  while (removed) {
    removed = false;
    for (size_t i = 0; i < paths.table.slot_count(); ++i) {
      if (!paths.table.slot(i).used) continue;
      // Copied before the removal, which changes the slots; the scan then starts over, as a moved
      // record could otherwise be skipped.
      uint64_t key = paths.table.slot(i).key;
      if (c.active_path.present && c.active_path.value == key) continue;
      if (c.pending_migration.present && c.pending_migration.value == key) continue;
      bool bound = false;
      for (size_t j = 0; j < c.pending_path_challenges.slot_count() && !bound; ++j) {
        const auto& slot = c.pending_path_challenges.slot(j);
        bound = slot.used && challenge_bound_to(slot.value, key);
      }
      if (bound) continue;
      paths.remove(key);
      removed = true;
      break;
    }
  }
}

// HMAC-SHA256 over a 40-byte message, cut to its first 8 bytes. The message is the 8-byte label
// followed by four 8-byte numbers: path key, time, counter and the key of the local initial CID.
// The send secret is preferred, then the receive secret.
void derive_challenge_data(QuicConnection& c, uint64_t key, uint64_t now, uint8_t out[8]) {
  const PacketSpace& app = c.spaces[kApplicationSpace];
  uint8_t secret[32] = {};
  if (app.send_secret.present)
    std::memcpy(secret, app.send_secret.bytes, sizeof secret);
  else if (app.receive_secret.present)
    std::memcpy(secret, app.receive_secret.bytes, sizeof secret);
  uint8_t msg[40];
  std::memcpy(msg, kChallengeLabel, 8);
  write_be64(msg + 8, key);
  write_be64(msg + 16, now);
  write_be64(msg + 24, c.challenge_counter);
  write_be64(msg + 32, path_key(c.local_initial_cid.slice()));
  // Advancing the counter gives two challenges for the same path at the same time different
  // messages.
  c.challenge_counter += 1;
  uint8_t mac[32];
  crypto::hmac_sha256(ByteSlice(secret, sizeof secret), ByteSlice(msg, sizeof msg), mac);
  std::memcpy(out, mac, 8);
}

EngineError observe_peer_address(QuicConnection& c, PathState& paths, PeerObservation& obs) {
  if (obs.observed || !obs.has_address) return EngineError::Ok;
  uint64_t key = path_key(obs.address);
  // A third address, neither known nor active, while another migration is pending. The queue is
  // checked before anything changes, so Dropped leaves the state as it was; otherwise the older
  // migration gives way, and its challenges go before its record.
  if (!paths.find(key) && c.active_path.present && key != c.active_path.value && c.pending_migration.present &&
      c.pending_migration.value != key) {
    uint64_t pending = c.pending_migration.value;
    for (const OptionalU64& d : c.datagram_destinations)
      if (d.present && d.value == pending) return EngineError::Dropped;
    handle_path_response_match(c, pending);
    paths.remove(pending);
    c.pending_migration = OptionalU64{};
  }
  PathKeyResult interned = intern_peer_address(paths, obs.address);
  if (!ok(interned.error)) return interned.error;
  key = interned.key;
  bool new_path = c.active_path.present && key != c.active_path.value;
  c.current_datagram_path = OptionalU64{key, true};
  PathRecord* path = paths.find(key);
  ProvisionalAddress& prov = paths.provisional;
  if (prov.present && prov.key == key && prov.record.address_slice().equals(obs.address)) {
    path->bytes_received = saturating_add(path->bytes_received, prov.record.bytes_received);
    path->bytes_sent = saturating_add(path->bytes_sent, prov.record.bytes_sent);
    // Zeroed after the transfer, so that the next datagram from this address does not add the same
    // bytes again.
    prov.record.bytes_received = 0;
    prov.record.bytes_sent = 0;
  }
  path->bytes_received = saturating_add(path->bytes_received, obs.datagram_length);
  if (c.active_path.present) {
    if (!new_path) {
      obs.observed = true;
      return EngineError::Ok;
    }
    if (!path->validated && !c.pending_migration.present) c.pending_migration = OptionalU64{key, true};
  } else {
    // The first address seen becomes active without a migration, and counts as validated if the
    // connection already proved the peer's address.
    c.active_path = OptionalU64{key, true};
    if (c.address_validated) path->validated = true;
  }
  if (new_path && c.handshake_confirmed && !path->validated) {
    bool bound = false;
    for (size_t i = 0; i < c.pending_path_challenges.slot_count() && !bound; ++i) {
      const auto& slot = c.pending_path_challenges.slot(i);
      bound = slot.used && challenge_bound_to(slot.value, key);
    }
    // A challenge already pending for this path is reused, so a run of datagrams from a new
    // address does not record one each; sending is still requested.
    if (!bound) {
      uint8_t data[8];
      derive_challenge_data(c, key, obs.now, data);
      EngineError e = record_path_challenge(c, data, OptionalU64{key, true});
      if (!ok(e)) return e;
    }
    obs.send_challenges = true;
  }
  obs.observed = true;
  return EngineError::Ok;
}

}  // namespace vask::quic
