// The cost of ACK frames that acknowledge nothing new, with a large window
// in flight: a server with 10,500 ack-eliciting packets outstanding takes
// 1200-byte datagrams full of such ACK frames, and 1200-byte PING
// datagrams (PING + PADDING) as the comparison, in alternating rounds in one
// process. Each datagram is received and the server flushed after it, as the
// binding does. Prints the time per datagram of both and the ratio with its
// spread over the rounds; a ratio near 1 means the ACK frames cost no more
// than any other datagram. --quick keeps the run short.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "quic/packet_assembly.h"
#include "quic/varint.h"
#include "quic_bench_pair.h"

using namespace vask;
using namespace vask::quic;
using vask::quic::bench::Bytes;

namespace {

constexpr size_t kInFlight = 10500;
constexpr size_t kPayload = 1150;  // the datagram comes to about 1200 bytes

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ACK frames whose only range ends at `largest`, each acknowledging
// [0, largest], back to back; PADDING fills the rest.
Bytes ack_payload(uint64_t largest, size_t* frames) {
  uint8_t frame[1 + 8 * 4];
  size_t n = 0;
  frame[n++] = 0x02;
  n += write_varint(frame + n, largest);
  n += write_varint(frame + n, 0);  // ACK Delay
  n += write_varint(frame + n, 0);  // ACK Range Count
  n += write_varint(frame + n, largest);
  Bytes out;
  for (*frames = 0; out.size() + n <= kPayload; ++*frames) out.insert(out.end(), frame, frame + n);
  out.resize(kPayload, 0);
  return out;
}

Bytes ping_payload() {
  Bytes out(kPayload, 0);
  out[0] = 0x01;
  return out;
}

// `count` datagrams from the client, each one packet carrying payload.
std::vector<Bytes> client_datagrams(bench::Pair& p, const Bytes& payload, bool ack_eliciting, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    SendResult r = send_packet(*p.client, kApplicationSpace, bench::slice(payload), ack_eliciting, p.now);
    bench::check(ok(r.error), "client packet");
  }
  return bench::Pair::take(p.client);
}

// Seconds per datagram for the server to take and answer the batch.
double deliver(bench::Pair& p, const std::vector<Bytes>& batch) {
  const double start = now_seconds();
  for (const Bytes& d : batch) {
    bench::check(ok(p.to_server(bench::slice(d))), "server receive");
    bench::check(ok(send_pending_frames(*p.server)), "server flush");
  }
  const double t = (now_seconds() - start) / double(batch.size());
  quic_clear_datagrams(*p.server);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int rounds = quick ? 3 : 7;
  const size_t batch = quick ? 100 : 400;

  bench::Pair p(uint64_t(1) << 30);
  // The window a bulk transfer reaches, without the transfer: the packets
  // stay outstanding because nothing carries them to the client.
  p.server->cc.congestion_window = uint64_t(1) << 40;
  const uint64_t acked_before = p.server->spaces[kApplicationSpace].next_packet_number - 1;
  const Bytes ping = ping_payload();
  for (size_t i = 0; i < kInFlight; ++i)
    bench::check(ok(send_packet(*p.server, kApplicationSpace, bench::slice(ping), true, p.now).error), "server packet");
  quic_clear_datagrams(*p.server);
  size_t frames;
  const Bytes acks = ack_payload(acked_before, &frames);
  // The first such frame may still acknowledge what the handshake left.
  deliver(p, client_datagrams(p, acks, false, 1));

  std::vector<double> t_ping, t_ack, ratio;
  for (int r = 0; r < rounds; ++r) {
    p.now += 100;
    t_ping.push_back(deliver(p, client_datagrams(p, ping, true, batch)));
    p.now += 100;
    t_ack.push_back(deliver(p, client_datagrams(p, acks, false, batch)));
    ratio.push_back(t_ack.back() / t_ping.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const size_t outstanding = p.server->spaces[kApplicationSpace].recovery.sent.size();
  std::printf("ACK frames acknowledging nothing new, %zu packets in flight (%zu outstanding at the end)\n", kInFlight,
              outstanding);
  std::printf("  PING datagram              : %8.2f us\n", median(t_ping) * 1e6);
  std::printf("  datagram of %3zu ACK frames: %8.2f us\n", frames, median(t_ack) * 1e6);
  std::printf("  ratio ACK/PING             : %8.2f  (rounds %.2f .. %.2f, %d alternating rounds of %zu)\n",
              median(ratio), *std::min_element(ratio.begin(), ratio.end()),
              *std::max_element(ratio.begin(), ratio.end()), rounds, batch);
  return 0;
}
