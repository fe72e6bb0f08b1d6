// QUIC bulk transfer, engine only: a vask server sends one stream of bytes
// to a vask client in the same process, datagrams carried in memory, the
// client reading and crediting as it goes. The same transfer runs with a
// 1 MiB and a 16 MiB flow-control window in alternating rounds; prints the
// CPU time per GB of both connections together and the ratio 16 MiB / 1 MiB
// (1.0 = the cost per byte does not grow with the window). --quick moves
// less data.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "quic_bench_pair.h"

using namespace vask;
using namespace vask::quic;
using vask::quic::bench::Bytes;

namespace {

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU seconds per byte of a transfer of `total` bytes.
double transfer(uint64_t window, uint64_t total) {
  bench::Pair p(window);
  uint64_t id;
  bench::check(ok(quic_open_stream(*p.server, true, &id)), "open stream");
  Bytes chunk(65536);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(i * 31);
  uint64_t written = 0, received = 0;
  bool fin = false;
  const double start = cpu_seconds();
  for (int idle = 0; !fin && idle < 1000;) {
    // Keep about 2 MiB written beyond what has arrived.
    while (written < total && written - received < (2u << 20)) {
      const size_t n = size_t(std::min<uint64_t>(chunk.size(), total - written));
      written += n;
      bench::check(ok(quic_stream_write(*p.server, id, ByteSlice(chunk.data(), n), written == total)), "write");
    }
    bench::check(ok(send_pending_frames(*p.server)), "server flush");
    const std::vector<Bytes> to_client = bench::Pair::take(p.server);
    for (const Bytes& d : to_client) bench::check(ok(p.to_client(bench::slice(d))), "client receive");
    StreamReadable r = quic_stream_readable(*p.client, id);
    received += r.bytes.len;
    fin = r.fin && received == total;
    quic_stream_take(*p.client, id, r.bytes.len);
    quic_stream_credit(*p.client, id, r.bytes.len);
    bench::check(ok(send_pending_frames(*p.client)), "client flush");
    const std::vector<Bytes> to_server = bench::Pair::take(p.client);
    for (const Bytes& d : to_server) bench::check(ok(p.to_server(bench::slice(d))), "server receive");
    p.now += 200;
    idle = to_client.empty() && to_server.empty() ? idle + 1 : 0;
    if (idle) {
      // Nothing moved: let the timers run.
      p.now += 10000;
      bench::check(ok(quic_handle_timeout(*p.server, p.now)), "server timers");
      bench::check(ok(quic_handle_timeout(*p.client, p.now)), "client timers");
    }
  }
  bench::check(fin, "transfer finished");
  return (cpu_seconds() - start) / double(total);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int rounds = quick ? 2 : 5;
  const uint64_t total = (quick ? 8u : 100u) * 1000 * 1000;
  const uint64_t windows[2] = {1u << 20, 16u << 20};
  std::vector<double> small, big, ratio;
  for (int r = 0; r < rounds; ++r) {
    double t[2];
    for (int k = 0; k < 2; ++k) {
      const int w = r % 2 == 0 ? k : 1 - k;
      t[w] = transfer(windows[w], total);
    }
    small.push_back(t[0]);
    big.push_back(t[1]);
    ratio.push_back(t[1] / t[0]);
  }
  std::printf("QUIC transfer in memory, engine only, %.0f MB, %d alternating rounds\n", double(total) / 1e6, rounds);
  std::printf("  CPU s/GB, client + server, 1 MiB window : %6.2f\n", median(small) * 1e9);
  std::printf("  CPU s/GB, client + server, 16 MiB window: %6.2f\n", median(big) * 1e9);
  std::printf("  per-byte cost, 16 MiB / 1 MiB window    : x%.2f (rounds x%.2f .. x%.2f; 1.0 = no growth)\n",
              median(ratio), *std::min_element(ratio.begin(), ratio.end()),
              *std::max_element(ratio.begin(), ratio.end()));
  return 0;
}
