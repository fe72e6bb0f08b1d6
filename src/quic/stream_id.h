// QUIC stream IDs: bit 0 the initiator (0 client, 1 server), bit 1 the
// direction (0 bidirectional, 1 unidirectional), ID >> 2 the sequence number
// within the type (ID & 3).
#pragma once

#include <cstdint>

namespace vask::quic {

inline constexpr uint64_t kMaxStreamId = (uint64_t(1) << 62) - 1;

inline constexpr unsigned stream_type(uint64_t id) { return unsigned(id & 3); }
inline constexpr uint64_t stream_sequence(uint64_t id) { return id >> 2; }
inline constexpr bool is_server_initiated(uint64_t id) { return (id & 1) != 0; }
inline constexpr bool is_unidirectional(uint64_t id) { return (id & 2) != 0; }
inline constexpr bool is_bidirectional(uint64_t id) { return (id & 2) == 0; }

// A client opens IDs with bit 0 clear, a server IDs with bit 0 set.
inline constexpr bool is_locally_initiated(uint64_t id, bool is_client) {
  return is_server_initiated(id) != is_client;
}

inline constexpr uint64_t make_stream_id(uint64_t sequence, bool server_initiated, bool unidirectional) {
  return (sequence << 2) | (unidirectional ? 2 : 0) | (server_initiated ? 1 : 0);
}

}  // namespace vask::quic
