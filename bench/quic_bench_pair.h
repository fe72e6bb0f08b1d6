// A vask QUIC client and server in one process for the native benchmarks:
// the handshake run to completion with datagrams carried in memory and a
// clock the benchmark advances. Failures end the process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/byte_buffer.h"
#include "crypto/ecdsa_p256.h"
#include "quic/connection.h"
#include "quic/connection_operations.h"
#include "quic/connection_timers.h"
#include "quic/datagram_receive.h"
#include "quic/send_flush.h"
#include "quic/stateless_packets.h"
#include "quic/tls_host.h"
#include "quic/transport_parameters.h"
#include "tls/ticket_store.h"
#include "quic/pair_credentials.h"

namespace vask::quic::bench {

using Bytes = std::vector<uint8_t>;

// Drives two QUIC connections against each other by moving their queued datagrams through vectors.
// Constructing a Pair completes the handshake, after which a benchmark flushes a side, collects
// its output with take and hands it to to_server or to_client. Both sides share the clock now,
// which moves only when exchange or the benchmark advances it.
inline void check(bool ok_, const char* what) {
  if (ok_) return;
  std::fprintf(stderr, "benchmark setup failed: %s\n", what);
  std::exit(1);
}

inline ByteSlice slice(const Bytes& b) { return ByteSlice(b.data(), b.size()); }

// The same window applies to the connection and to each stream, so a single stream is not held
// below the connection limit. The bytes are copied because the slice points into the local buffer.
inline Bytes transport_params(uint64_t window) {
  TransportParamsInput in;
  in.max_idle_timeout = {30000, true};
  in.initial_max_data = {window, true};
  in.initial_max_stream_data_bidi_local = {window, true};
  in.initial_max_stream_data_bidi_remote = {window, true};
  in.initial_max_stream_data_uni = {window, true};
  in.initial_max_streams_bidi = {16, true};
  in.initial_max_streams_uni = {16, true};
  ByteBuffer out;
  check(ok(write_transport_params(out, in)), "transport parameters");
  const ByteSlice s = out.slice();
  return Bytes(s.ptr, s.ptr + s.len);
}

struct Pair : testing::PairCredentials {
  Bytes server_tp, client_tp;
  Bytes client_cid = {0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8};
  Bytes server_cid = {0x5e, 0x5e, 0x5e, 0x5e, 0x01, 0x02, 0x03, 0x04};
  Bytes client_address = {'c'}, server_address = {'s'};
  QuicConnection* client = nullptr;
  QuicConnection* server = nullptr;
  // In microseconds: to_server divides by 1000 for now_ms, so the first datagram arrives at 1000
  // ms.
  uint64_t now = 1000000;

  explicit Pair(uint64_t window) : server_tp(transport_params(window)), client_tp(transport_params(window)) {
    check(ok(init_credentials(slice(server_tp), slice(client_tp), slice(client_cid))), "key pair");
    check(ok(start_client_connection(client_config, &client)), "client");
    // The server is null until the first client datagram arrives, so it is tested before being
    // dereferenced. Fifty rounds advance the clock by at most 100 ms, far below the 30000 ms idle
    // timeout.
    for (int round = 0; round < 50 && !(server && client->handshake_confirmed && server->handshake_confirmed);
         ++round)
      exchange();
    check(server && client->handshake_confirmed && server->handshake_confirmed, "handshake");
  }
  ~Pair() {
    for (QuicConnection* c : {client, server}) {
      if (!c) continue;
      quic_connection_deinit(c);
      destroy_quic_connection_storage(c);
    }
  }
  // A copy would hold the same two connections, and both destructors would destroy them.
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  // Copies the datagrams out before clearing the queue, so the batch stays valid while the
  // connections go on working.
  static std::vector<Bytes> take(QuicConnection* c) {
    std::vector<Bytes> out;
    DatagramCursor cursor;
    OutboundDatagram d;
    while (quic_next_datagram(*c, cursor, &d)) out.emplace_back(d.data.ptr, d.data.ptr + d.data.len);
    quic_clear_datagrams(*c);
    return out;
  }

  EngineError to_server(ByteSlice d) {
    // The first datagram creates the server, using the destination connection ID the client chose,
    // and is then received below like any later one.
    if (!server) {
      DatagramHeaderInfo h;
      EngineError e = parse_datagram_header(d, &h);
      if (!ok(e)) return e;
      server_config.ticket_store_horizon = store.horizon();
      server_config.now_ms = now / 1000;
      if (!ok(e = create_server_connection(h.dcid, slice(server_cid), server_config, &server))) return e;
    }
    return quic_receive_datagram(*server, d, now, slice(client_address), true);
  }
  EngineError to_client(ByteSlice d) { return quic_receive_datagram(*client, d, now, slice(server_address), true); }

  // Flushes both sides and carries one batch each way.
  void exchange() {
    check(ok(send_pending_frames(*client)), "client flush");
    for (const Bytes& d : take(client)) check(ok(to_server(slice(d))), "server receive");
    // Each direction costs 1 ms, so a full round advances the clock by 2 ms.
    now += 1000;
    if (!server) return;
    check(ok(send_pending_frames(*server)), "server flush");
    for (const Bytes& d : take(server)) check(ok(to_client(slice(d))), "client receive");
    now += 1000;
  }
};

}  // namespace vask::quic::bench
