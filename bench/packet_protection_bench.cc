// Packet protection throughput: seal + header protection, and header
// unprotection + open, of a 1200-byte short-header packet, as packets per
// second and as a fraction of OpenSSL's raw AES-128-GCM speed measured by
// `openssl speed` on the same machine. --quick keeps the run short.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quic/connection.h"
#include "quic/packet_protection.h"

using namespace vask;
using namespace vask::quic;

namespace {

constexpr size_t kPacketSize = 1200;
constexpr size_t kPnOffset = 1 + 8;  // first byte, 8-byte DCID
constexpr size_t kHeaderSize = kPnOffset + 4;
constexpr size_t kPayloadSize = kPacketSize - kHeaderSize - kAeadTagSize;

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Bytes per second of `openssl speed -evp aes-128-gcm` for 1024-byte blocks
// (or 8192 when that is the only column given); 0 when it cannot be run.
double openssl_gcm_bytes_per_second(int seconds) {
  char cmd[160];
  std::snprintf(cmd, sizeof cmd, "openssl speed -evp aes-128-gcm -bytes 1024 -seconds %d 2>/dev/null", seconds);
  FILE* p = popen(cmd, "r");
  if (!p) return 0;
  char line[512];
  double value = 0;
  while (std::fgets(line, sizeof line, p)) {
    if (strncasecmp(line, "aes-128-gcm", 11) != 0) continue;
    // The figures are the last "<number>k" fields of the line, in 1000s of
    // bytes per second; the last one is the largest block size requested.
    for (char* t = std::strtok(line + 11, " \t\n"); t; t = std::strtok(nullptr, " \t\n")) {
      size_t n = std::strlen(t);
      if (n && t[n - 1] == 'k') value = std::atof(t) * 1000.0;
    }
  }
  pclose(p);
  return value;
}

struct Result {
  double seal_pps;
  double open_pps;
};

Result run(double seconds_each) {
  uint8_t secret[32];
  for (int i = 0; i < 32; ++i) secret[i] = uint8_t(i * 7 + 1);
  PacketKeys keys;
  if (!ok(derive_packet_keys(secret, &keys))) {
    std::fprintf(stderr, "cannot derive keys\n");
    std::exit(1);
  }
  keys.ready = true;
  std::vector<uint8_t> packet(kPacketSize), plain(kPayloadSize, 0x5a);
  auto build = [&](uint64_t pn) {
    packet[0] = 0x43;  // short header, 4-byte packet number
    std::memset(&packet[1], 0xab, 8);
    for (int i = 0; i < 4; ++i) packet[kPnOffset + i] = uint8_t(pn >> (8 * (3 - i)));
    seal_payload(keys, pn, ByteSlice(packet.data(), kHeaderSize), ByteSlice(plain.data(), plain.size()),
                 packet.data() + kHeaderSize);
    protect_header(keys, packet.data(), packet.size(), kPnOffset, false);
  };

  Result r{};
  uint64_t pn = 0, count = 0;
  double start = now_seconds(), end = start;
  while (end - start < seconds_each) {
    for (int i = 0; i < 1000; ++i) build(pn++);
    count += 1000;
    end = now_seconds();
  }
  r.seal_pps = double(count) / (end - start);

  build(12345);
  count = 0;
  start = end = now_seconds();
  while (end - start < seconds_each) {
    for (int i = 0; i < 1000; ++i) {
      UnprotectedPacket u = unprotect_packet_raw(true, 12344, ByteSlice(packet.data(), packet.size()), kPnOffset,
                                                 false, keys, 0, true);
      if (!ok(u.error) || u.plaintext.len != kPayloadSize) {
        std::fprintf(stderr, "open failed\n");
        std::exit(1);
      }
    }
    count += 1000;
    end = now_seconds();
  }
  r.open_pps = double(count) / (end - start);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  Result r = run(quick ? 1.0 : 3.0);
  double gcm = openssl_gcm_bytes_per_second(quick ? 1 : 3);
  std::printf("packet protection, %zu-byte packets (%zu payload bytes)\n", kPacketSize, kPayloadSize);
  std::printf("  seal + protect    : %10.0f packets/s  %7.1f MB/s\n", r.seal_pps, r.seal_pps * kPacketSize / 1e6);
  std::printf("  unprotect + open  : %10.0f packets/s  %7.1f MB/s\n", r.open_pps, r.open_pps * kPacketSize / 1e6);
  if (gcm > 0) {
    std::printf("  openssl aes-128-gcm raw: %.1f MB/s\n", gcm / 1e6);
    std::printf("  ratio seal/openssl: %.2f  open/openssl: %.2f  (target >= 0.50)\n", r.seal_pps * kPacketSize / gcm,
                r.open_pps * kPacketSize / gcm);
  } else {
    std::printf("  openssl speed unavailable: no ratio\n");
  }
  return 0;
}
