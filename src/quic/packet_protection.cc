/*
 * Derives packet keys from secrets, seals and opens packets with them, and moves the 1-RTT keys
 * from one generation to the next. A secret is expanded into key bytes, both cipher contexts are
 * built from those, and ready is set as a separate last step. Sending seals the payload before
 * masking the header, since the mask is sampled from ciphertext; receiving removes the mask first.
 * A receive key update runs through next_read_keys, an opening with those keys, then
 * commit_read_key_update, which may also rotate the send keys.
 */
#include "quic/packet_protection.h"

#include <cstring>
#include <utility>

#include "common/invariant.h"

#include "crypto/hkdf.h"
#include "crypto/sha256.h"
#include "quic/connection.h"
#include "quic/loss_repair.h"

namespace vask::quic {
namespace {

constexpr uint8_t kInitialSalt[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// Expand-Label with an empty context; the output lengths used here are far
// below the HKDF limit, so it cannot fail.
void expand(const uint8_t* secret, size_t secret_len, const char* label, uint8_t* out, size_t n) {
  EngineError e = crypto::hkdf_expand_label(ByteSlice(secret, secret_len), label, ByteSlice(), out, n);
  VASK_INVARIANT(ok(e));
}

// (Re)builds both contexts from the key bytes.
EngineError install_contexts(PacketKeys* k) {
  // The second context is built only if the first succeeded, and either failure wipes the whole
  // record, so key bytes never remain beside a missing context.
  EngineError e = k->aead.init(k->key);
  if (ok(e)) e = k->hp_cipher.init(k->hp);
  if (!ok(e)) k->clear();
  return e;
}

}  // namespace

PacketKeys& PacketKeys::operator=(PacketKeys&& o) noexcept {
  // Without this check a self-move would end in o.clear() and wipe the keys just kept.
  if (this == &o) return *this;
  std::memcpy(key, o.key, sizeof key);
  std::memcpy(iv, o.iv, sizeof iv);
  std::memcpy(hp, o.hp, sizeof hp);
  ready = o.ready;
  aead = std::move(o.aead);
  hp_cipher = std::move(o.hp_cipher);
  o.clear();
  return *this;
}

void PacketKeys::clear() {
  std::memset(key, 0, sizeof key);
  std::memset(iv, 0, sizeof iv);
  std::memset(hp, 0, sizeof hp);
  ready = false;
  aead.free();
  hp_cipher.free();
}

EngineError copy_packet_keys(PacketKeys& dst, const PacketKeys& src) {
  if (&dst == &src) return EngineError::Ok;
  // The test is on the context, not on src.ready: keys that are derived but not yet marked ready
  // are still copied, flag included. A source without a context empties dst and counts as success.
  if (!src.aead.ready()) {
    dst.clear();
    return EngineError::Ok;
  }
  std::memcpy(dst.key, src.key, sizeof dst.key);
  std::memcpy(dst.iv, src.iv, sizeof dst.iv);
  std::memcpy(dst.hp, src.hp, sizeof dst.hp);
  EngineError e = install_contexts(&dst);
  if (ok(e)) dst.ready = src.ready;
  return e;
}

EngineError derive_packet_keys(const uint8_t secret[kTrafficSecretSize], PacketKeys* out) {
  // Cleared before the key bytes are overwritten, so a record being reused cannot look ready while
  // its bytes and contexts disagree.
  out->ready = false;
  expand(secret, kTrafficSecretSize, "quic key", out->key, sizeof out->key);
  expand(secret, kTrafficSecretSize, "quic iv", out->iv, sizeof out->iv);
  expand(secret, kTrafficSecretSize, "quic hp", out->hp, sizeof out->hp);
  return install_contexts(out);
}

EngineError derive_key_iv(const uint8_t secret[kTrafficSecretSize], const uint8_t hp[16], PacketKeys* out) {
  out->ready = false;
  expand(secret, kTrafficSecretSize, "quic key", out->key, sizeof out->key);
  expand(secret, kTrafficSecretSize, "quic iv", out->iv, sizeof out->iv);
  // A caller may pass out's own hp to keep it in place; memcpy onto itself is undefined, hence the
  // pointer test.
  if (out->hp != hp) std::memcpy(out->hp, hp, sizeof out->hp);
  return install_contexts(out);
}

void next_traffic_secret(const uint8_t secret[kTrafficSecretSize], uint8_t out[kTrafficSecretSize]) {
  expand(secret, kTrafficSecretSize, "quic ku", out, kTrafficSecretSize);
}

EngineError derive_initial_keys(ByteSlice dcid, InitialKeys* out) {
  uint8_t initial_secret[crypto::kSha256Size];
  crypto::hkdf_extract(ByteSlice(kInitialSalt, sizeof kInitialSalt), dcid, initial_secret);
  uint8_t client_secret[kTrafficSecretSize], server_secret[kTrafficSecretSize];
  expand(initial_secret, sizeof initial_secret, "client in", client_secret, sizeof client_secret);
  expand(initial_secret, sizeof initial_secret, "server in", server_secret, sizeof server_secret);
  // The two directions succeed or fail together: if the server keys cannot be made, the finished
  // client keys are cleared too.
  EngineError e = derive_packet_keys(client_secret, &out->client);
  if (ok(e)) e = derive_packet_keys(server_secret, &out->server);
  if (!ok(e)) {
    out->client.clear();
    out->server.clear();
    return e;
  }
  out->client.ready = out->server.ready = true;
  return EngineError::Ok;
}

void packet_nonce(const PacketKeys& keys, uint64_t packet_number, uint8_t nonce[12]) {
  std::memcpy(nonce, keys.iv, 12);
  // XOR leaves nonce[0..3] as plain IV bytes. For packet number 0x0102 only the end changes:
  // nonce[10] is XORed with 0x01 and nonce[11] with 0x02. Distinct packet numbers therefore give
  // distinct nonces under one key.
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= uint8_t(packet_number >> (8 * (7 - i)));
}

EngineError seal_payload(const PacketKeys& keys, uint64_t packet_number, ByteSlice aad, ByteSlice plaintext,
                         uint8_t* out) {
  uint8_t nonce[12];
  packet_nonce(keys, packet_number, nonce);
  return keys.aead.seal(nonce, aad, plaintext, out);
}

EngineError seal_payload(const PacketKeys& keys, uint64_t packet_number, ByteSlice aad, const ByteSlice* pieces,
                         size_t count, uint8_t* out) {
  uint8_t nonce[12];
  packet_nonce(keys, packet_number, nonce);
  return keys.aead.seal(nonce, aad, pieces, count, out);
}

EngineError decrypt_payload(const PacketKeys& keys, uint64_t packet_number, ByteSlice aad, ByteSlice sealed,
                            uint8_t* out, ByteSlice* plaintext) {
  // This also keeps the sealed.len - kAeadTagSize below from wrapping around. A length of exactly
  // 16 is accepted and yields an empty plaintext.
  if (sealed.len < kAeadTagSize) return EngineError::DecryptFailed;
  uint8_t nonce[12];
  packet_nonce(keys, packet_number, nonce);
  EngineError e = keys.aead.open(nonce, aad, sealed, out);
  if (!ok(e)) {
    // Whatever the cause, nothing unauthenticated may survive.
    if (sealed.len > kAeadTagSize) std::memset(out, 0, sealed.len - kAeadTagSize);
    return EngineError::DecryptFailed;
  }
  *plaintext = ByteSlice(out, sealed.len - kAeadTagSize);
  return EngineError::Ok;
}

EngineError protect_header(const PacketKeys& keys, uint8_t* packet, size_t packet_len, size_t pn_offset,
                           bool is_long) {
  // The first comparison must come first, because the unsigned subtraction would wrap if pn_offset
  // lay past the end.
  if (packet_len < pn_offset || packet_len - pn_offset < kMinBytesAfterPnOffset) return EngineError::Truncated;
  uint8_t mask[16];
  // The sample position assumes a 4-byte packet number whatever the real length, since a receiver
  // must find the sample before it can read that length. With a 2-byte number the sample starts 2
  // bytes into the ciphertext.
  EngineError e = keys.hp_cipher.encrypt_block(packet + pn_offset + 4, mask);
  if (!ok(e)) return e;
  // The length has to be read before the next line masks the two bits that hold it.
  size_t pn_length = (packet[0] & 0x03) + 1;
  packet[0] ^= mask[0] & (is_long ? 0x0f : 0x1f);
  for (size_t i = 0; i < pn_length; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return EngineError::Ok;
}

uint64_t decode_packet_number(bool largest_present, uint64_t largest, uint64_t truncated, size_t pn_length) {
  // Picks the number closest to the expected one that ends in the truncated bits. One byte gives
  // window 256 and half 128. With largest 254 and truncated 2, expected is 255 and candidate 2; 2
  // + 128 <= 255, so the result is 258. With largest 256 and truncated 255, candidate 511 exceeds
  // 257 + 128, so the result is 255.
  uint64_t expected = largest_present ? largest + 1 : 1;
  uint64_t window = uint64_t{1} << (8 * pn_length);
  uint64_t half = window / 2;
  uint64_t candidate = (expected & ~(window - 1)) | truncated;
  // The second condition keeps the result below 2^62, the limit for QUIC packet numbers; the
  // matching guard on the next line stops the subtraction from going below zero.
  if (candidate + half <= expected && candidate + window < (uint64_t{1} << 62)) return candidate + window;
  if (candidate > expected + half && candidate >= window) return candidate - window;
  return candidate;
}

OpenedPacket open_packet_into(bool largest_present, uint64_t largest, ByteSlice packet, size_t pn_offset,
                              bool is_long, const PacketKeys& keys, uint8_t expected_key_phase,
                              bool check_key_phase, ByteBuffer& scratch) {
  OpenedPacket r;
  // Dropped is the preset answer for each early return below; only the failed allocation and the
  // final success replace it.
  r.error = EngineError::Dropped;
  scratch.clear();
  if (packet.len < pn_offset || packet.len - pn_offset < kMinBytesAfterPnOffset) return r;
  uint8_t mask[16];
  if (!ok(keys.hp_cipher.encrypt_block(packet.ptr + pn_offset + 4, mask))) return r;
  // The unmasked first byte is kept in a local because packet stays unmodified. It must be known
  // before the packet-number length and key phase can be read.
  const uint8_t first = packet[0] ^ (mask[0] & (is_long ? 0x0f : 0x1f));
  const size_t pn_length = (first & 0x03) + 1;
  r.key_phase = is_long ? 0 : (first >> 2) & 1;
  // A phase mismatch returns before scratch is filled, which lets the caller choose other keys
  // without paying for a decryption.
  if (!is_long && check_key_phase && r.key_phase != expected_key_phase) return r;
  // pn_offset + 20 <= packet.len, so the packet-number bytes are in bounds.
  const size_t header_length = pn_offset + pn_length;
  const ByteSlice sealed = packet.from(header_length);
  if (sealed.len < kAeadTagSize) return r;
  uint8_t* out = scratch.grow_uninit(header_length + sealed.len - kAeadTagSize);
  if (!out) {
    r.error = EngineError::OutOfMemory;
    return r;
  }
  // The sender authenticated the header in its unmasked form, so the associated data must be this
  // restored copy, not the bytes as received.
  std::memcpy(out, packet.ptr, header_length);
  out[0] = first;
  uint64_t truncated = 0;
  for (size_t i = 0; i < pn_length; ++i) {
    out[pn_offset + i] ^= mask[1 + i];
    truncated = (truncated << 8) | out[pn_offset + i];
  }
  r.packet_number = decode_packet_number(largest_present, largest, truncated, pn_length);
  r.header_length = header_length;
  // A decryption error stays Dropped here, though packet_number and header_length are already set;
  // callers must look at error before using them.
  if (!ok(decrypt_payload(keys, r.packet_number, ByteSlice(out, header_length), sealed, out + header_length,
                          &r.plaintext))) {
    r.plaintext = ByteSlice();
    return r;
  }
  r.error = EngineError::Ok;
  return r;
}

UnprotectedPacket unprotect_packet_raw(bool largest_present, uint64_t largest, ByteSlice packet, size_t pn_offset,
                                       bool is_long, const PacketKeys& keys, uint8_t expected_key_phase,
                                       bool check_key_phase) {
  UnprotectedPacket r;
  OpenedPacket o = open_packet_into(largest_present, largest, packet, pn_offset, is_long, keys, expected_key_phase,
                                    check_key_phase, r.payload);
  // The copy is made only after the packet has opened, so packets that get dropped do not cost it.
  if (ok(o.error) && !ok(r.packet.append(packet))) o.error = EngineError::OutOfMemory;
  if (!ok(o.error)) {
    r.payload.reset();
    r.error = o.error;
    return r;
  }
  // The copy still has its masked header; the restored one at the start of payload replaces it.
  // The ciphertext after it is left as received.
  std::memcpy(r.packet.data(), r.payload.data(), o.header_length);
  r.plaintext = o.plaintext;
  r.packet_number = o.packet_number;
  r.key_phase = o.key_phase;
  r.header_length = o.header_length;
  return r;
}

UnprotectedPacket unprotect_packet(const QuicConnection& c, ByteSlice packet, size_t pn_offset, size_t space,
                                   bool is_long, const PacketKeys& keys, uint8_t expected_key_phase,
                                   bool check_key_phase) {
  const PacketSpace& s = c.spaces[space];
  return unprotect_packet_raw(s.largest_received.present, s.largest_received.value, packet, pn_offset, is_long, keys,
                              expected_key_phase, check_key_phase);
}

OpenedPacket open_space_packet(const QuicConnection& c, ByteSlice packet, size_t pn_offset, size_t space,
                               bool is_long, const PacketKeys& keys, uint8_t expected_key_phase,
                               bool check_key_phase, ByteBuffer& scratch) {
  const PacketSpace& s = c.spaces[space];
  return open_packet_into(s.largest_received.present, s.largest_received.value, packet, pn_offset, is_long, keys,
                          expected_key_phase, check_key_phase, scratch);
}

EngineError rotate_send_keys(QuicConnection& c) {
  PacketSpace& s = c.spaces[kApplicationSpace];
  if (!s.send_secret.present || !s.write_keys.ready) return EngineError::LocalProtocol;
  uint8_t next[kTrafficSecretSize];
  next_traffic_secret(s.send_secret.bytes, next);
  PacketKeys keys;
  // The new keys are built in a local, so a failure up to here leaves the connection as it was.
  // Nothing after this check can fail.
  EngineError e = derive_key_iv(next, s.write_keys.hp, &keys);
  if (!ok(e)) return e;
  keys.ready = true;
  std::memcpy(s.send_secret.bytes, next, sizeof next);
  s.write_keys = std::move(keys);
  s.send_key_phase ^= 1;
  // Packets from this number on use the new keys. Clearing key_phase_acked_time below makes
  // local_key_update_refusal wait for one of them to be acknowledged.
  s.key_phase_first_packet = s.next_packet_number;
  s.send_keys_updated = true;
  s.key_phase_acked_time = OptionalU64{};
  return EngineError::Ok;
}

void note_key_phase_acknowledged(QuicConnection& c, uint64_t now) {
  PacketSpace& s = c.spaces[kApplicationSpace];
  const recovery::MaybeU64& acked = s.recovery.largest_acknowledged;
  // The time is recorded once per phase, so later acknowledgements do not extend the wait. If the
  // phase began at packet 40, an acknowledgement of 39 proves nothing and one of 40 counts.
  if (s.send_keys_updated && !s.key_phase_acked_time.present && acked.present &&
      acked.value >= s.key_phase_first_packet)
    s.key_phase_acked_time = OptionalU64{now, true};
}

const char* local_key_update_refusal(const QuicConnection& c) {
  const PacketSpace& s = c.spaces[kApplicationSpace];
  if (!s.send_secret.present || !s.write_keys.ready) return kKeyUpdateNotReadyText;
  if (!c.handshake_confirmed) return kKeyUpdateUnconfirmedText;
  // The first update has no earlier phase to wait for, so a confirmed handshake is enough.
  if (!s.send_keys_updated) return nullptr;
  if (!s.key_phase_acked_time.present) return kKeyUpdateTooSoonText;
  // With a probe period of 100000 and an acknowledgement noted at 1000000, updates are refused
  // until last_time reaches 1300000.
  const uint64_t wait = 3 * recovery::probe_period(c.rtt, space_max_ack_delay_us(c, kApplicationSpace));
  if (c.last_time < s.key_phase_acked_time.value + wait) return kKeyUpdateTooSoonText;
  return nullptr;
}

EngineError next_read_keys(const QuicConnection& c, uint8_t next_secret[kTrafficSecretSize], PacketKeys* keys) {
  const PacketSpace& s = c.spaces[kApplicationSpace];
  if (!s.receive_secret.present || !s.read_keys.ready) return EngineError::LocalProtocol;
  // Only the caller's buffers are written, so a packet that fails to open under these keys leaves
  // the connection's generation unchanged.
  next_traffic_secret(s.receive_secret.bytes, next_secret);
  EngineError e = derive_key_iv(next_secret, s.read_keys.hp, keys);
  if (ok(e)) keys->ready = true;
  return e;
}

EngineError commit_read_key_update(QuicConnection& c, const uint8_t next_secret[kTrafficSecretSize],
                                   PacketKeys&& keys) {
  PacketSpace& s = c.spaces[kApplicationSpace];
  // Equal phases mean the peer moved first: from send 0 and receive 0, both become 1. If this side
  // had already rotated, send is 1 and receive 0, and only receive flips; rotating again would put
  // the send keys a generation ahead.
  if (s.send_key_phase == s.receive_key_phase) {
    EngineError e = rotate_send_keys(c);
    if (!ok(e)) return e;
  }
  // The old keys must be moved out before read_keys is overwritten; they remain available for
  // packets of the previous phase that arrive late.
  s.previous_read_keys = std::move(s.read_keys);
  s.previous_read_keys_present = true;
  s.previous_read_key_phase = s.receive_key_phase;
  s.read_keys = std::move(keys);
  std::memcpy(s.receive_secret.bytes, next_secret, kTrafficSecretSize);
  s.receive_key_phase ^= 1;
  return EngineError::Ok;
}

}  // namespace vask::quic
