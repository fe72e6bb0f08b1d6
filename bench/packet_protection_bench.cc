// Packet protection throughput of a 1200-byte short-header packet against
// a per-packet AEAD baseline measured in the same run: OpenSSL's EVP
// AES-128-GCM sealing (and opening) the same 1200 bytes, one packet per
// call with a fresh nonce, as a QUIC stack without header protection would.
// vask's side is seal + header protection, and header unprotection + open.
// Rounds alternate between the two; the ratio vask/baseline (1.0 = as fast
// as the bare AEAD) is printed with its spread. --quick keeps it short.
#include <openssl/evp.h>

#include <algorithm>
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

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

struct Vask {
  PacketKeys keys;
  std::vector<uint8_t> packet = std::vector<uint8_t>(kPacketSize), plain = std::vector<uint8_t>(kPayloadSize, 0x5a);

  Vask() {
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i) secret[i] = uint8_t(i * 7 + 1);
    if (!ok(derive_packet_keys(secret, &keys))) fail("cannot derive keys");
    keys.ready = true;
  }
  void seal(uint64_t pn) {
    packet[0] = 0x43;  // short header, 4-byte packet number
    std::memset(&packet[1], 0xab, 8);
    for (int i = 0; i < 4; ++i) packet[kPnOffset + i] = uint8_t(pn >> (8 * (3 - i)));
    if (!ok(seal_payload(keys, pn, ByteSlice(packet.data(), kHeaderSize), ByteSlice(plain.data(), plain.size()),
                         packet.data() + kHeaderSize)) ||
        !ok(protect_header(keys, packet.data(), packet.size(), kPnOffset, false)))
      fail("seal failed");
  }
  // As the receive path opens a packet: into one buffer reused for every packet.
  void open(uint64_t largest_received) {
    OpenedPacket u = open_packet_into(true, largest_received, ByteSlice(packet.data(), packet.size()), kPnOffset,
                                      false, keys, 0, true, scratch);
    if (!ok(u.error) || u.plaintext.len != kPayloadSize) fail("open failed");
  }
  ByteBuffer scratch;
};

// The bare AEAD: one EVP context keyed once, a fresh 12-byte nonce, the
// header as AAD and the payload per packet.
struct Baseline {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  uint8_t key[16], iv[12];
  std::vector<uint8_t> packet = std::vector<uint8_t>(kPacketSize), plain = std::vector<uint8_t>(kPayloadSize, 0x5a),
                       opened = std::vector<uint8_t>(kPayloadSize);

  Baseline() {
    for (int i = 0; i < 16; ++i) key[i] = uint8_t(i * 3 + 2);
    std::memset(iv, 0x11, sizeof iv);
    std::memset(packet.data(), 0x43, kHeaderSize);
    if (!enc || !dec || EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, key, nullptr) != 1 ||
        EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, key, nullptr) != 1)
      fail("cannot key the baseline");
  }
  ~Baseline() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  void nonce(uint64_t pn, uint8_t out[12]) {
    std::memcpy(out, iv, 12);
    for (int i = 0; i < 8; ++i) out[11 - i] ^= uint8_t(pn >> (8 * i));
  }
  void seal(uint64_t pn) {
    uint8_t n[12];
    nonce(pn, n);
    int len = 0;
    if (EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, n) != 1 ||
        EVP_EncryptUpdate(enc, nullptr, &len, packet.data(), int(kHeaderSize)) != 1 ||
        EVP_EncryptUpdate(enc, packet.data() + kHeaderSize, &len, plain.data(), int(kPayloadSize)) != 1 ||
        EVP_EncryptFinal_ex(enc, packet.data() + kHeaderSize + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, packet.data() + kHeaderSize + kPayloadSize) != 1)
      fail("baseline seal failed");
  }
  void open(uint64_t pn) {
    uint8_t n[12];
    nonce(pn, n);
    int len = 0;
    if (EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, n) != 1 ||
        EVP_DecryptUpdate(dec, nullptr, &len, packet.data(), int(kHeaderSize)) != 1 ||
        EVP_DecryptUpdate(dec, opened.data(), &len, packet.data() + kHeaderSize, int(kPayloadSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, packet.data() + kHeaderSize + kPayloadSize) != 1 ||
        EVP_DecryptFinal_ex(dec, opened.data() + len, &len) != 1)
      fail("baseline open failed");
  }
};

template <typename F>
double packets_per_second(size_t count, F&& f) {
  const double start = now_seconds();
  for (size_t i = 0; i < count; ++i) f(i);
  return double(count) / (now_seconds() - start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* name, const std::vector<double>& ours, const std::vector<double>& base) {
  std::vector<double> ratio;
  for (size_t i = 0; i < ours.size(); ++i) ratio.push_back(ours[i] / base[i]);
  std::printf("  %-18s vask %9.0f packets/s %7.1f MB/s   EVP AES-128-GCM %9.0f packets/s   vask/EVP %.2f "
              "(rounds %.2f .. %.2f)\n",
              name, median(ours), median(ours) * kPacketSize / 1e6, median(base), median(ratio),
              *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int rounds = quick ? 3 : 9;
  const size_t count = quick ? 20000 : 200000;
  Vask v;
  Baseline b;
  std::vector<double> v_seal, b_seal, v_open, b_open;
  for (int r = 0; r < rounds; ++r) {
    // Which side goes first alternates from round to round.
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (r % 2 == 0))
        v_seal.push_back(packets_per_second(count, [&](size_t i) { v.seal(i); }));
      else
        b_seal.push_back(packets_per_second(count, [&](size_t i) { b.seal(i); }));
    }
  }
  v.seal(12345);
  b.seal(12345);
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (r % 2 == 0))
        v_open.push_back(packets_per_second(count, [&](size_t) { v.open(12344); }));
      else
        b_open.push_back(packets_per_second(count, [&](size_t) { b.open(12345); }));
    }
  }
  std::printf("packet protection, %zu-byte packets (%zu payload bytes), %d alternating rounds of %zu\n", kPacketSize,
              kPayloadSize, rounds, count);
  report("seal + protect", v_seal, b_seal);
  report("unprotect + open", v_open, b_open);
  return 0;
}
