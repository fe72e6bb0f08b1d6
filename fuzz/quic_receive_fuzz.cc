// Feeds a server QuicConnection datagrams built from the input and checks
// that the outbound queue stays consistent and the timers keep working.
//
// Input layout: byte 0 picks the mode:
//   0: a valid client Initial first, then the rest as datagrams, each with a
//      2-byte big-endian length;
//   1: the valid client Initial with the rest XORed over it (cycled from
//      byte 1 of the datagram on);
//   2: the rest as the frames of an Initial packet the client's keys
//      protect, padded to a 1200-byte datagram;
//   3: a completed handshake first, then the rest as the payloads of 1-RTT
//      packets the client protects, each with a 2-byte big-endian length;
//   4: as 3, with the server sending and the client receiving.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/byte_buffer.h"
#include "common/invariant.h"
#include "crypto/ecdsa_p256.h"
#include "quic/connection.h"
#include "quic/connection_operations.h"
#include "quic/connection_timers.h"
#include "quic/datagram_receive.h"
#include "quic/packet_assembly.h"
#include "quic/packet_protection.h"
#include "quic/send_flush.h"
#include "quic/stateless_packets.h"
#include "quic/tls_host.h"
#include "quic/transport_parameters.h"
#include "quic/varint.h"

namespace {

using namespace vask;
using namespace vask::quic;

const uint8_t kClientCid[8] = {0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8};
const uint8_t kServerCid[8] = {0x5e, 0x5e, 0x5e, 0x5e, 1, 2, 3, 4};
const uint8_t kAddress[3] = {'c', 'l', 'i'};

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
    static_assert(sizeof spki_prefix + 65 + sizeof tail == sizeof leaf);
    std::memcpy(leaf + sizeof spki_prefix + 65, tail, sizeof tail);
    chain[0] = ByteSlice(leaf, sizeof leaf);
    TransportParamsInput in;
    in.max_idle_timeout = {30000, true};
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
    server.local_transport_params = params.slice();
    server.ticket_store = &store;
    client.connection_id = ByteSlice(kClientCid, 8);
    client.tls.local_transport_params = params.slice();
    client.tls.alpn = {ByteSlice("h3"), true};
    client.tls.server_certificate = {chain[0], true};
    std::memset(client.tls.random, 0x41, 32);
    std::memset(client.tls.ephemeral_seed, 0x42, 32);
  }
};

void release(QuicConnection* c) {
  if (!c) return;
  quic_connection_deinit(c);
  destroy_quic_connection_storage(c);
}

void check_queue(const QuicConnection& c) {
  uint64_t sum = 0;
  for (uint64_t n : c.datagram_lengths) sum += n;
  VASK_INVARIANT(sum == c.datagram_bytes.size());
  VASK_INVARIANT(c.datagram_lengths.size() == c.datagram_destinations.size());
}

// Delivers one datagram, creating the server from its header on first use.
void deliver(const Setup& s, QuicConnection** server, ByteSlice d, uint64_t now) {
  if (!*server) {
    DatagramHeaderInfo h;
    if (!ok(parse_datagram_header(d, &h)) || !h.long_header) return;
    if (!ok(create_server_connection(h.dcid, ByteSlice(kServerCid, 8), s.server, server))) return;
  }
  QuicConnection& c = **server;
  (void)quic_receive_datagram(c, d, now, ByteSlice(kAddress, 3), true);
  check_queue(c);
  if (!c.closed && ok(c.sticky_error)) (void)send_pending_frames(c);
  check_queue(c);
  quic_clear_datagrams(c);
}

// An Initial packet from the client carrying `frames`, in a 1200-byte datagram.
bool build_initial(QuicConnection& client, ByteSlice frames, ByteBuffer& out) {
  Vec<uint8_t> payload;
  if (!ok(payload.reserve(1200))) return false;
  for (size_t i = 0; i < frames.len && i < 1100; ++i) VASK_INVARIANT(ok(payload.push_back(frames[i])));
  while (payload.size() < 1100) VASK_INVARIANT(ok(payload.push_back(0)));
  const ByteSlice dcid = client.destination_cid.slice(), scid = client.local_initial_cid.slice();
  uint8_t header[64];
  size_t n = 0;
  header[n++] = 0xc0;
  header[n++] = 0;
  header[n++] = 0;
  header[n++] = 0;
  header[n++] = 1;
  header[n++] = uint8_t(dcid.len);
  std::memcpy(header + n, dcid.ptr, dcid.len);
  n += dcid.len;
  header[n++] = uint8_t(scid.len);
  std::memcpy(header + n, scid.ptr, scid.len);
  n += scid.len;
  header[n++] = 0;  // no token
  write_varint_width(header + n, 1 + payload.size() + kAeadTagSize, 2);
  n += 2;
  const size_t pn_offset = n;
  header[n++] = 7;  // packet number 7
  const PacketKeys& keys = client.spaces[kInitialSpace].write_keys;
  const size_t total = n + payload.size() + kAeadTagSize;
  uint8_t* p = out.grow_uninit(total);
  if (!p) return false;
  std::memcpy(p, header, n);
  if (!ok(seal_payload(keys, 7, ByteSlice(header, n), ByteSlice(payload.data(), payload.size()), p + n)))
    return false;
  return ok(protect_header(keys, p, total, pn_offset, true));
}

// Moves every queued datagram from one side to the other.
void carry(QuicConnection& from, QuicConnection& to, uint64_t now, ByteSlice address) {
  DatagramCursor cursor;
  OutboundDatagram d;
  ByteBuffer batch;
  Vec<uint64_t> lengths;
  while (quic_next_datagram(from, cursor, &d))
    if (!ok(batch.append(d.data)) || !ok(lengths.push_back(d.data.len))) break;
  quic_clear_datagrams(from);
  size_t at = 0;
  for (uint64_t n : lengths) {
    if (!to.closed) (void)quic_receive_datagram(to, batch.slice().sub(at, size_t(n)), now, address, true);
    at += size_t(n);
  }
}

// Runs the handshake between the two in-process endpoints.
bool complete_handshake(const Setup& s, QuicConnection& client, QuicConnection** server, uint64_t* now) {
  static const uint8_t kServerAddress[3] = {'s', 'r', 'v'};
  DatagramHeaderInfo h;
  const ByteSlice hello(client.datagram_bytes.data(), size_t(client.datagram_lengths[0]));
  if (!ok(parse_datagram_header(hello, &h)) ||
      !ok(create_server_connection(h.dcid, ByteSlice(kServerCid, 8), s.server, server)))
    return false;
  carry(client, **server, *now, ByteSlice(kAddress, 3));
  for (int round = 0; round < 8; ++round) {
    *now += 5000;
    if (!(*server)->closed) (void)send_pending_frames(**server);
    carry(**server, client, *now, ByteSlice(kServerAddress, 3));
    *now += 5000;
    if (!client.closed) (void)send_pending_frames(client);
    carry(client, **server, *now, ByteSlice(kAddress, 3));
    if (client.handshake_confirmed && (*server)->handshake_confirmed) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 5;
  const ByteSlice rest(data + 1, size - 1);
  QuicConnection* client = nullptr;
  if (!ok(start_client_connection(setup.client, &client))) return 0;
  const ByteSlice hello(client->datagram_bytes.data(), size_t(client->datagram_lengths[0]));
  QuicConnection* server = nullptr;
  uint64_t now = 1000000;
  if (mode == 0) {
    deliver(setup, &server, hello, now);
    size_t pos = 0;
    while (pos + 2 <= rest.len && server) {
      const size_t n = size_t(rest[pos]) << 8 | rest[pos + 1];
      pos += 2;
      const size_t take = n < rest.len - pos ? n : rest.len - pos;
      now += 1000;
      deliver(setup, &server, rest.sub(pos, take), now);
      pos += take;
    }
  } else if (mode == 1) {
    ByteBuffer copy;
    if (ok(copy.append(hello))) {
      for (size_t i = 0; i < rest.len && copy.size() > 1; ++i) copy.data()[1 + i % (copy.size() - 1)] ^= rest[i];
      deliver(setup, &server, copy.slice(), now);
    }
  } else if (mode == 2) {
    ByteBuffer packet;
    if (build_initial(*client, rest, packet)) deliver(setup, &server, packet.slice(), now);
  } else if (complete_handshake(setup, *client, &server, &now)) {
    static const uint8_t kServerAddress[3] = {'s', 'r', 'v'};
    QuicConnection& from = mode == 3 ? *client : *server;
    QuicConnection& to = mode == 3 ? *server : *client;
    const ByteSlice from_address = mode == 3 ? ByteSlice(kAddress, 3) : ByteSlice(kServerAddress, 3);
    quic_clear_datagrams(*client);
    quic_clear_datagrams(*server);
    size_t pos = 0;
    while (pos + 2 <= rest.len && !from.closed && !to.closed) {
      const size_t n = size_t(rest[pos]) << 8 | rest[pos + 1];
      pos += 2;
      const size_t take = n < rest.len - pos ? n : rest.len - pos;
      const ByteSlice payload = rest.sub(pos, take);
      pos += take;
      now += 1000;
      // Only payloads the sender's packet builder takes as they are.
      if (payload.len < 4 || payload.len > 1100) continue;
      if (!ok(send_packet(from, kApplicationSpace, payload, true, now).error)) break;
      carry(from, to, now, from_address);
      check_queue(to);
      if (!to.closed && ok(to.sticky_error)) (void)send_pending_frames(to);
      check_queue(to);
      quic_clear_datagrams(to);
    }
  }
  if (server) {
    Timeout t = quic_next_timeout(*server);
    if (t.present) {
      (void)quic_handle_timeout(*server, t.time);
      check_queue(*server);
    }
  }
  release(server);
  release(client);
  return 0;
}
