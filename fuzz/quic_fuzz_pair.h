// What the QUIC fuzz targets share: a client and a server configuration
// (fixed key, certificate and transport parameters), and helpers to free a
// connection, check its outbound queue and carry datagrams between two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/byte_buffer.h"
#include "common/invariant.h"
#include "crypto/ecdsa_p256.h"
#include "quic/connection.h"
#include "quic/connection_operations.h"
#include "quic/datagram_receive.h"
#include "quic/tls_host.h"
#include "quic/transport_parameters.h"
#include "tls/ticket_store.h"

namespace vask::quic::fuzzing {

// Callers pass the length 8 as a literal beside this array and the next, so a change of size has
// to reach those calls too.
inline const uint8_t kClientCid[8] = {0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8};
inline const uint8_t kServerCid[8] = {0x5e, 0x5e, 0x5e, 0x5e, 1, 2, 3, 4};
inline const uint8_t kAddress[3] = {'c', 'l', 'i'};

// The two configurations borrow from their own Setup: they hold slices and pointers to leaf,
// chain, params and store. A Setup therefore has to stay where it was built, since a copy would
// still point into the first one. Members are destroyed in reverse order, so server and client go
// before what they borrow.
struct Setup {
  crypto::EcdsaP256KeyPair key{};
  uint8_t leaf[103];
  ByteSlice chain[1];
  ByteBuffer params;
  tls::TicketStore store;
  tls::ServerHandshakeConfig server;
  QuicClientConfig client;

  Setup() {
    uint8_t seed[32];
    std::memset(seed, 0x21, 32);
    VASK_INVARIANT(ok(crypto::ecdsa_p256_key_pair_from_seed(seed, &key)));
    static const uint8_t spki_prefix[] = {0x30, 0x82, 0x00, 0x63, 0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                          0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                          0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
    std::memcpy(leaf, spki_prefix, sizeof spki_prefix);
    std::memcpy(leaf + sizeof spki_prefix, key.public_key, 65);
    static const uint8_t tail[] = {0x04, 0x06, 'a', 'b', 'c', 'd', 'e', 'f'};
    // 30 + 65 + 8 = 103: the three copies fill leaf to its last byte, and a change to either table
    // that breaks the sum stops the build.
    static_assert(sizeof spki_prefix + 65 + sizeof tail == sizeof leaf);
    std::memcpy(leaf + sizeof spki_prefix + 65, tail, sizeof tail);
    chain[0] = ByteSlice(leaf, sizeof leaf);
    TransportParamsInput in;
    in.max_idle_timeout = {30000, true};
    // Four streams that each use their full 1 << 18 bytes reach this connection-wide limit of 1 <<
    // 20.
    in.initial_max_data = {1 << 20, true};
    in.initial_max_stream_data_bidi_local = {1 << 18, true};
    in.initial_max_stream_data_bidi_remote = {1 << 18, true};
    in.initial_max_stream_data_uni = {1 << 18, true};
    in.initial_max_streams_bidi = {16, true};
    in.initial_max_streams_uni = {16, true};
    VASK_INVARIANT(ok(write_transport_params(params, in)));
    server.signing_key = key;
    server.leaf_certificate = chain[0];
    server.chain = {chain, 1};
    server.alpn = {ByteSlice("h3"), true};
    // Both sides announce this same block, so params must not be appended to once its slice has
    // been handed out here.
    server.local_transport_params = params.slice();
    server.ticket_store = &store;
    client.connection_id = ByteSlice(kClientCid, 8);
    client.tls.local_transport_params = params.slice();
    client.tls.alpn = {ByteSlice("h3"), true};
    // The client is given the same bytes the server presents as its leaf.
    client.tls.server_certificate = {chain[0], true};
    std::memset(client.tls.random, 0x41, 32);
    std::memset(client.tls.ephemeral_seed, 0x42, 32);
  }
};

inline void release(QuicConnection* c) {
  // A null pointer is accepted because a run can end before a server was created.
  if (!c) return;
  quic_connection_deinit(c);
  destroy_quic_connection_storage(c);
}

// Datagrams lie back to back in one buffer, so a datagram starts at the sum of the lengths before
// it. Lengths 1200 and 80 need exactly 1280 bytes, and each length needs its own destination
// entry.
inline void check_queue(const QuicConnection& c) {
  uint64_t sum = 0;
  for (uint64_t n : c.datagram_lengths) sum += n;
  VASK_INVARIANT(sum == c.datagram_bytes.size());
  VASK_INVARIANT(c.datagram_lengths.size() == c.datagram_destinations.size());
}

// Moves every queued datagram from one side to the other.
inline void carry(QuicConnection& from, QuicConnection& to, uint64_t now, ByteSlice address) {
  DatagramCursor cursor;
  OutboundDatagram d;
  ByteBuffer batch;
  Vec<uint64_t> lengths;
  while (quic_next_datagram(from, cursor, &d))
    if (!ok(batch.append(d.data)) || !ok(lengths.push_back(d.data.len))) break;
  // The bytes were copied into batch first, so the sender's queue can be emptied before delivery
  // starts.
  quic_clear_datagrams(from);
  size_t at = 0;
  for (uint64_t n : lengths) {
    // The receiver may close partway through the batch; the datagrams after that are dropped,
    // while the offset still moves on.
    if (!to.closed) (void)quic_receive_datagram(to, batch.slice().sub(at, size_t(n)), now, address, true);
    at += size_t(n);
  }
}

}  // namespace vask::quic::fuzzing
