// The peer addresses (paths) a connection has seen, keyed by the Wyhash of
// the opaque address bytes: per-path byte counters for the anti-amplification
// limit, PATH_CHALLENGE bookkeeping and detection of a peer that moved.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "quic/connection.h"
#include "quic/u64_map.h"

namespace vask::quic {

// One peer address. address is malloc-owned by the table that holds it.
// Invariant: bytes_received saturates at 2^64 - 1 instead of wrapping.
struct PathRecord {
  uint8_t* address;
  size_t address_length;
  uint64_t bytes_received;
  uint64_t bytes_sent;
  bool validated;  // exempt from the anti-amplification limit

  ByteSlice address_slice() const { return ByteSlice(address, address_length); }
};

// Bytes exchanged with an address not yet in the path table (a Version
// Negotiation reply). Invariant: record.address is owned when present.
struct ProvisionalAddress {
  uint64_t key = 0;
  PathRecord record{};
  bool present = false;
};

// Invariant: every record's key is the path_key of its address; no two
// records share a key.
struct PathState {
  U64Map<PathRecord> table;
  ProvisionalAddress provisional;

  PathState() = default;
  ~PathState() { reset(); }
  PathState(const PathState&) = delete;
  PathState& operator=(const PathState&) = delete;

  PathRecord* find(uint64_t key) { return table.find(key); }
  const PathRecord* find(uint64_t key) const { return table.find(key); }
  // Removes the record of key, freeing its address; false when absent.
  bool remove(uint64_t key);
  // Drops the provisional address.
  void clear_provisional();
  void reset();
};

struct PathKeyResult {
  uint64_t key = 0;
  EngineError error = EngineError::Ok;
};

// The key of address, entering it into the table when new (counters 0, not
// validated). ProtocolViolation when another address holds the same key;
// OutOfMemory with nothing entered.
PathKeyResult intern_peer_address(PathState& paths, ByteSlice address);

// Records a pending PATH_CHALLENGE with these 8 bytes, bound to path when
// present. The same data pending for another path: ProtocolViolation; the
// same data again for the same path keeps its sent flag. OutOfMemory.
EngineError record_path_challenge(QuicConnection& c, const uint8_t data[8], OptionalU64 path);

// Drops every pending PATH_CHALLENGE bound to key with its packet record.
void handle_path_response_match(QuicConnection& c, uint64_t key);

// Credits a Version Negotiation datagram from an address not in the table:
// received bytes go to the provisional address (replacing one for another
// key). OutOfMemory.
EngineError note_provisional_datagram(PathState& paths, ByteSlice address, uint64_t length);

// What observe_peer_address needs from the datagram being processed.
struct PeerObservation {
  uint64_t now = 0;
  uint64_t datagram_length = 0;
  ByteSlice address;
  bool has_address = false;
  bool observed = false;        // set once the datagram was observed
  bool send_challenges = false; // set when PATH_CHALLENGE frames are due
};

// Accounts one datagram from its peer address (once per datagram): enters
// the path, credits its bytes, makes the first path active, notes a pending
// migration to a new unvalidated path and, once the handshake is confirmed,
// starts one automatic path challenge for it. Dropped (nothing changed)
// when a third address arrives while datagrams to the pending migration are
// still queued. ProtocolViolation (path key collision), OutOfMemory.
EngineError observe_peer_address(QuicConnection& c, PathState& paths, PeerObservation& obs);

// PATH_RESPONSE with these 8 bytes: unknown data is ignored. A match
// validates the path the challenge was bound to (an unbound one: the
// current datagram path), wherever the response arrived; that path becomes
// active when the response arrived on it, when it is the pending migration
// (which it clears) or when no path is active. It also sets the
// connection's address-validated flag and drops the other challenges of the
// path. Always Ok.
EngineError apply_path_response(QuicConnection& c, PathState& paths, const uint8_t data[8]);

// After the outbound queue was drained: drops the provisional address and
// every path that is neither active, nor the pending migration, nor bound to
// a pending PATH_CHALLENGE.
void collect_idle_paths(const QuicConnection& c, PathState& paths);

// The 8 bytes of an automatic PATH_CHALLENGE for key (advances the
// challenge counter).
void derive_challenge_data(QuicConnection& c, uint64_t key, uint64_t now, uint8_t out[8]);

}  // namespace vask::quic
