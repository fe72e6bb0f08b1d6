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
#include "quic_fuzz_pair.h"

namespace {

using namespace vask;
using namespace vask::quic;
using namespace vask::quic::fuzzing;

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
