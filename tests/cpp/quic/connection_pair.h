// A client and a server QuicConnection in one process with the datagrams
// between them carried by the test, optionally lost, reordered or
// duplicated, and a clock the test advances.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/ecdsa_p256.h"
#include "pair_credentials.h"
#include "quic/connection.h"
#include "quic/connection_operations.h"
#include "quic/connection_timers.h"
#include "quic/datagram_receive.h"
#include "quic/send_flush.h"
#include "quic/stateless_packets.h"
#include "quic/streams.h"
#include "quic/tls_host.h"
#include "quic/transport_parameters.h"
#include "quic_test_util.h"
#include "tls/ticket_store.h"

namespace vask::quic::testing {

inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

inline Bytes transport_params(uint64_t idle_ms, uint64_t max_data = 1 << 20, uint64_t stream_data = 1 << 18) {
  TransportParamsInput in;
  in.max_idle_timeout = {idle_ms, true};
  in.initial_max_data = {max_data, true};
  in.initial_max_stream_data_bidi_local = {stream_data, true};
  in.initial_max_stream_data_bidi_remote = {stream_data, true};
  in.initial_max_stream_data_uni = {stream_data, true};
  in.initial_max_streams_bidi = {16, true};
  in.initial_max_streams_uni = {16, true};
  ByteBuffer out;
  EXPECT_EQ(write_transport_params(out, in), EngineError::Ok);
  return bytes(out.slice());
}

// What happens to the datagrams of one batch on their way.
struct Impairment {
  std::function<bool(size_t n)> drop;  // n counts every datagram carried so far
  bool reverse = false;                // deliver each batch in reverse order
  bool duplicate = false;              // deliver every datagram twice
  // Drops by direction and contents, checked after `drop`.
  std::function<bool(bool to_server, const Bytes& d)> drop_datagram = nullptr;
};

// Drops about percent % of the datagrams, decided by a hash of seed and the
// datagram's position, so a failing seed replays exactly.
inline std::function<bool(size_t)> random_loss(uint64_t seed, unsigned percent) {
  return [seed, percent](size_t n) {
    uint64_t z = seed * 0x9e3779b97f4a7c15ull + n;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return (z ^ (z >> 31)) % 100 < percent;
  };
}

// `n` bytes of a pattern that differs with `seed` and with position, so a
// misplaced or repeated piece shows.
inline Bytes pattern(size_t n, uint8_t seed, uint8_t step = 7) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * step);
  return b;
}

struct ConnectionPair : PairCredentials {
  Bytes server_tp = transport_params(30000);
  Bytes client_tp = transport_params(30000);
  Bytes client_cid = hex("c1c2c3c4c5c6c7c8");
  Bytes server_cid = hex("5e5e5e5e01020304");
  Bytes client_address = {'c', 'l', 'i'};
  Bytes server_address = {'s', 'r', 'v'};
  Bytes remembered_tp;
  QuicConnection* client = nullptr;
  QuicConnection* server = nullptr;
  uint64_t now = 1000000;
  size_t carried = 0;
  Impairment impairment;
  std::vector<Bytes> first_client_datagrams;

  ConnectionPair() {
    EXPECT_EQ(init_credentials(slice(server_tp), slice(client_tp), slice(client_cid)), EngineError::Ok);
  }
  ~ConnectionPair() {
    for (QuicConnection* c : {client, server}) {
      if (!c) continue;
      quic_connection_deinit(c);
      destroy_quic_connection_storage(c);
    }
  }

  void start() { ASSERT_EQ(start_client_connection(client_config, &client), EngineError::Ok); }

  // The client offers 0-RTT with a ticket the server never issued: the
  // server makes a full handshake and drops the 0-RTT packets unread.
  void offer_early_data_with_unknown_ticket() {
    tls::ResumptionOptions& r = client_config.tls.resumption;
    r.identity = ByteSlice("unknown-ticket");
    std::memset(r.psk, 0x55, 32);
    r.early_data = true;
    r.present = true;
    client_config.remembered_transport_params = slice(server_tp);
    client_config.remembered_transport_params_present = true;
  }

  // A leaf certificate with an `extra`-byte OCTET STRING after the key, so
  // the server's flight outgrows three times the client's first datagram.
  void use_large_certificate(size_t extra) {
    const size_t inner = 91 + 4 + extra;
    leaf = {0x30, 0x82, uint8_t(inner >> 8), uint8_t(inner)};
    const Bytes spki = hex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
    leaf.insert(leaf.end(), spki.begin(), spki.end());
    leaf.insert(leaf.end(), key.public_key, key.public_key + 65);
    leaf.insert(leaf.end(), {0x04, 0x82, uint8_t(extra >> 8), uint8_t(extra)});
    leaf.insert(leaf.end(), extra, 0x5a);
    chain[0] = slice(leaf);
    server_config.leaf_certificate = chain[0];
    client_config.tls.server_certificate = {slice(leaf), true};
  }

  static std::vector<Bytes> take(QuicConnection* c) {
    std::vector<Bytes> out;
    if (!c) return out;
    DatagramCursor cursor;
    OutboundDatagram d;
    while (quic_next_datagram(*c, cursor, &d)) out.push_back(bytes(d.data));
    EXPECT_EQ(out.size(), quic_datagram_count(*c));
    quic_clear_datagrams(*c);
    return out;
  }

  EngineError deliver_to_server(const Bytes& d) {
    if (!server) {
      DatagramHeaderInfo h;
      EngineError e = parse_datagram_header(slice(d), &h);
      if (!ok(e)) return e;
      server_config.ticket_store_horizon = store.horizon();
      server_config.now_ms = now / 1000;
      if (!ok(e = create_server_connection(h.dcid, slice(server_cid), server_config, &server))) return e;
    }
    return quic_receive_datagram(*server, slice(d), now, slice(client_address), true);
  }
  EngineError deliver_to_client(const Bytes& d) {
    return quic_receive_datagram(*client, slice(d), now, slice(server_address), true);
  }

  // Carries one batch each way; returns how many datagrams were in flight.
  size_t exchange() {
    size_t moved = 0;
    for (bool to_server : {true, false}) {
      std::vector<Bytes> batch = take(to_server ? client : server);
      if (to_server && first_client_datagrams.empty()) first_client_datagrams = batch;
      moved += batch.size();
      if (impairment.reverse) std::reverse(batch.begin(), batch.end());
      for (const Bytes& d : batch) {
        if (impairment.drop && impairment.drop(carried++)) continue;
        if (impairment.drop_datagram && impairment.drop_datagram(to_server, d)) continue;
        for (int copy = 0; copy < (impairment.duplicate ? 2 : 1); ++copy) {
          QuicConnection* target = to_server ? server : client;
          if (target && target->closed) continue;
          EngineError e = to_server ? deliver_to_server(d) : deliver_to_client(d);
          EXPECT_EQ(e, EngineError::Ok) << (to_server ? "server" : "client") << " receive";
        }
      }
      now += 5000;  // 5 ms one way
    }
    return moved;
  }

  void flush_both() {
    for (QuicConnection* c : {client, server})
      if (c) { EXPECT_EQ(send_pending_frames(*c), EngineError::Ok); }
  }

  // Runs datagrams and timers until `done` holds or the clock passes limit.
  bool run_until(const std::function<bool()>& done, uint64_t limit_us = 60000000) {
    const uint64_t deadline = now + limit_us;
    while (now < deadline) {
      if (done()) return true;
      flush_both();
      if (exchange() > 0) continue;
      if (done()) return true;
      // Quiet: wake up at the earliest timer.
      uint64_t next = UINT64_MAX;
      for (QuicConnection* c : {client, server}) {
        if (!c) continue;
        Timeout t = quic_next_timeout(*c);
        if (t.present) next = std::min(next, t.time);
      }
      if (next == UINT64_MAX) return done();
      now = std::max(now, next);
      for (QuicConnection* c : {client, server}) {
        if (!c || c->closed) continue;
        Timeout t = quic_next_timeout(*c);
        if (t.present && t.time <= now) { EXPECT_EQ(quic_handle_timeout(*c, now), EngineError::Ok); }
      }
    }
    return done();
  }

  bool handshake_done() const {
    return client && server && client->handshake_confirmed && server->handshake_confirmed;
  }

  // Every byte readable on a stream (taking and crediting it).
  static Bytes read_all(QuicConnection* c, uint64_t id, bool* fin = nullptr) {
    StreamReadable r = quic_stream_readable(*c, id);
    Bytes out = bytes(r.bytes);
    quic_stream_take(*c, id, out.size());
    quic_stream_credit(*c, id, out.size());
    if (fin) *fin = quic_stream_readable(*c, id).fin;
    return out;
  }
};

}  // namespace vask::quic::testing

namespace vask::quic::testing {

// A long-header packet (first byte without the packet-number length bits)
// carrying `payload` under `keys`, with a 1-byte packet number and, for an
// Initial, an empty token; zero bytes are appended to the datagram until it
// is `datagram_size` long (padding inside the payload).
inline Bytes seal_long_packet(const PacketKeys& keys, uint8_t first, ByteSlice dcid, ByteSlice scid, uint8_t pn,
                              Bytes payload, size_t datagram_size = 0) {
  const bool initial = (first & 0x30) == 0;
  const size_t header_fixed = 7 + dcid.len + scid.len + (initial ? 1 : 0) + 2 + 1;
  if (datagram_size > header_fixed + payload.size() + 16) payload.resize(datagram_size - header_fixed - 16, 0);
  Bytes out = {first, 0, 0, 0, 1, uint8_t(dcid.len)};
  out.insert(out.end(), dcid.begin(), dcid.end());
  out.push_back(uint8_t(scid.len));
  out.insert(out.end(), scid.begin(), scid.end());
  if (initial) out.push_back(0);
  const size_t length = 1 + payload.size() + 16;
  out.push_back(uint8_t(0x40 | (length >> 8)));
  out.push_back(uint8_t(length));
  const size_t pn_offset = out.size();
  out.push_back(pn);
  const size_t header_len = out.size();
  out.resize(header_len + payload.size() + 16);
  EXPECT_EQ(seal_payload(keys, pn, ByteSlice(out.data(), header_len), slice(payload), out.data() + header_len),
            EngineError::Ok);
  EXPECT_EQ(protect_header(keys, out.data(), out.size(), pn_offset, true), EngineError::Ok);
  return out;
}

// A fresh initialised record (no handshake half) that frees itself.
struct BareConnection {
  QuicConnection* c = create_quic_connection();
  explicit BareConnection(bool is_client, Bytes cid = hex("0102030405060708")) {
    EXPECT_EQ(quic_connection_init(c, is_client, slice(cid)), EngineError::Ok);
  }
  ~BareConnection() {
    quic_connection_deinit(c);
    destroy_quic_connection_storage(c);
  }
  // As if a datagram or timer call had given the clock.
  void set_clock(uint64_t now) {
    c->last_time = now;
    c->clock_seen = true;
  }
  QuicConnection& operator*() { return *c; }
  QuicConnection* operator->() { return c; }
};

// Application keys from a fixed secret, ready.
inline void install_app_keys(PacketKeys& k, uint8_t fill) {
  uint8_t secret[32];
  std::memset(secret, fill, 32);
  EXPECT_EQ(derive_packet_keys(secret, &k), EngineError::Ok);
  k.ready = true;
}

}  // namespace vask::quic::testing
