// Drives a client and a server QuicConnection through any sequence of clock
// values, datagram deliveries, losses, timer calls and writes, and checks
// that no clock breaks an invariant: time may start anywhere in 64 bits,
// jump backwards or far ahead.
//
// Input: steps of 9 bytes, an operation byte and an 8-byte big-endian
// value. Bits 0-2 of the operation pick what happens:
//   0, 1: carry the client's (server's) queued datagrams to the other side;
//   2, 3: lose the client's (server's) queued datagrams;
//   4, 5: handle_timeout on the client (server);
//   6:    handle_timeout on both at their own next_timeout;
//   7:    the client writes value & 0x3fff bytes on its stream, FIN when
//         bit 7 of the operation is set.
// Bits 3-4 pick the clock of the step: the value itself; the last clock
// plus the value's low 32 bits; the last clock minus them (not below 0);
// or the last clock unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quic/connection_operations.h"
#include "quic/connection_timers.h"
#include "quic/send_flush.h"
#include "quic/stateless_packets.h"
#include "quic/streams.h"
#include "quic_fuzz_pair.h"

namespace {

using namespace vask;
using namespace vask::quic;
using namespace vask::quic::fuzzing;

const uint8_t kServerAddress[3] = {'s', 'r', 'v'};

uint64_t read_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

uint64_t step_clock(uint8_t op, uint64_t value, uint64_t last) {
  const uint64_t low = value & 0xffffffffu;
  switch ((op >> 3) & 3) {
    case 0:
      return value;
    case 1:
      return last > UINT64_MAX - low ? UINT64_MAX : last + low;
    case 2:
      return last > low ? last - low : 0;
    default:
      return last;
  }
}

void timeout(QuicConnection* c, uint64_t now) {
  if (!c || c->closed || !ok(c->sticky_error)) return;
  (void)quic_handle_timeout(*c, now);
  check_queue(*c);
}

void timeout_when_due(QuicConnection* c) {
  if (!c) return;
  Timeout t = quic_next_timeout(*c);
  if (t.present) timeout(c, t.time);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  QuicConnection* client = nullptr;
  if (!ok(start_client_connection(setup.client, &client))) return 0;
  QuicConnection* server = nullptr;
  uint64_t now = 0, stream = 0;
  bool stream_open = false;
  static uint8_t payload[0x4000];
  for (size_t pos = 0; pos + 9 <= size; pos += 9) {
    const uint8_t op = data[pos];
    const uint64_t value = read_be64(data + pos + 1);
    now = step_clock(op, value, now);
    switch (op & 7) {
      case 0:
        if (!server) {
          if (quic_datagram_count(*client) == 0) break;
          DatagramHeaderInfo h;
          const OutboundDatagram first = quic_datagram_at(*client, 0);
          if (!ok(parse_datagram_header(first.data, &h)) ||
              !ok(create_server_connection(h.dcid, ByteSlice(kServerCid, 8), setup.server, &server))) {
            server = nullptr;
            break;
          }
        }
        carry(*client, *server, now, ByteSlice(kAddress, 3));
        if (!server->closed && ok(server->sticky_error)) (void)send_pending_frames(*server);
        break;
      case 1:
        if (server) carry(*server, *client, now, ByteSlice(kServerAddress, 3));
        if (!client->closed && ok(client->sticky_error)) (void)send_pending_frames(*client);
        break;
      case 2:
        quic_clear_datagrams(*client);
        break;
      case 3:
        if (server) quic_clear_datagrams(*server);
        break;
      case 4:
        timeout(client, now);
        break;
      case 5:
        timeout(server, now);
        break;
      case 6:
        timeout_when_due(client);
        timeout_when_due(server);
        break;
      case 7:
        if (client->closed || !client->handshake_confirmed) break;
        if (!stream_open) stream_open = ok(quic_open_stream(*client, true, &stream));
        if (stream_open) {
          (void)quic_stream_write(*client, stream, ByteSlice(payload, size_t(value & 0x3fff)), (op & 0x80) != 0);
          (void)send_pending_frames(*client);
        }
        break;
    }
    check_queue(*client);
    if (server) check_queue(*server);
    (void)quic_next_timeout(*client);
    if (server) (void)quic_next_timeout(*server);
  }
  release(server);
  release(client);
  return 0;
}
