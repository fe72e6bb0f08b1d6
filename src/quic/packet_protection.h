// QUIC version 1 packet protection (RFC 9001) for TLS_AES_128_GCM_SHA256:
// Initial secrets, packet keys from traffic secrets, AEAD sealing and
// opening, AES header protection, packet-number recovery and key update.
// Everything works on caller-owned buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/slice.h"
#include "crypto/aes_block.h"
#include "crypto/aes_gcm.h"

namespace vask::quic {

struct QuicConnection;

inline constexpr size_t kTrafficSecretSize = 32;
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kHeaderSampleSize = 16;
// Header protection samples 16 bytes starting 4 bytes past the packet
// number's first byte, so a packet needs this many bytes from there.
inline constexpr size_t kMinBytesAfterPnOffset = 4 + kHeaderSampleSize;

// One direction's protection keys. The AEAD and header-protection contexts
// are expanded once from key and hp when the keys are made, so protecting a
// packet allocates nothing. Invariant: when ready, aead and hp_cipher hold
// exactly key and hp. Move-only; copy with copy_packet_keys.
struct PacketKeys {
  uint8_t key[16] = {};
  uint8_t iv[12] = {};
  uint8_t hp[16] = {};
  bool ready = false;
  crypto::Aes128GcmKey aead;
  crypto::Aes128BlockKey hp_cipher;

  PacketKeys() = default;
  // Moving leaves the source cleared (not ready), never half-usable.
  PacketKeys(PacketKeys&& o) noexcept { *this = static_cast<PacketKeys&&>(o); }
  PacketKeys& operator=(PacketKeys&& o) noexcept;
  // Forgets the keys and releases the contexts.
  void clear();
};

// Makes dst a copy of src (fresh contexts). OutOfMemory or CryptoError when a
// context cannot be made; dst is cleared then.
EngineError copy_packet_keys(PacketKeys& dst, const PacketKeys& src);

// The two Initial key sets: client keys and server keys.
struct InitialKeys {
  PacketKeys client;
  PacketKeys server;
};

// Initial keys of RFC 9001 section 5.2 from the client's first Destination
// Connection ID. Both results are marked ready. OutOfMemory or CryptoError
// when a cipher context cannot be made.
EngineError derive_initial_keys(ByteSlice dcid, InitialKeys* out);

// AEAD key, IV and header-protection key from a 32-byte traffic secret
// ("quic key", "quic iv", "quic hp"). The ready flag is left clear for the
// caller. OutOfMemory or CryptoError as above.
EngineError derive_packet_keys(const uint8_t secret[kTrafficSecretSize], PacketKeys* out);

// The next-generation secret ("quic ku") for a key update.
void next_traffic_secret(const uint8_t secret[kTrafficSecretSize], uint8_t out[kTrafficSecretSize]);

// AEAD key and IV from the secret; the header-protection key is carried over
// (it never changes on a key update). Ready left clear.
EngineError derive_key_iv(const uint8_t secret[kTrafficSecretSize], const uint8_t hp[16], PacketKeys* out);

// The 12-byte nonce: the IV with its last 8 bytes XORed with the packet
// number in big-endian order.
void packet_nonce(const PacketKeys& keys, uint64_t packet_number, uint8_t nonce[12]);

// Encrypts plaintext and writes ciphertext then the 16-byte tag at out, which
// must hold plaintext.len + 16 bytes; out may equal plaintext.ptr.
// CryptoError when the keys are not usable.
EngineError seal_payload(const PacketKeys& keys, uint64_t packet_number, ByteSlice aad, ByteSlice plaintext,
                         uint8_t* out);
// The same for a plaintext in `count` pieces, sealed as their concatenation;
// out must not overlap any piece.
EngineError seal_payload(const PacketKeys& keys, uint64_t packet_number, ByteSlice aad, const ByteSlice* pieces,
                         size_t count, uint8_t* out);

// Opens ciphertext-with-tag into out (sealed.len - 16 bytes) and returns the
// plaintext slice. DecryptFailed when sealed is shorter than the tag or does
// not authenticate; out then holds no plaintext (it is zeroed).
EngineError decrypt_payload(const PacketKeys& keys, uint64_t packet_number, ByteSlice aad, ByteSlice sealed,
                            uint8_t* out, ByteSlice* plaintext);

// Applies header protection in place to a packet whose payload is already
// sealed. pn_offset is the offset of the packet number. Truncated when the
// packet holds fewer than pn_offset + 20 bytes; CryptoError when the
// header-protection key is not usable.
EngineError protect_header(const PacketKeys& keys, uint8_t* packet, size_t packet_len, size_t pn_offset,
                           bool is_long);

// Full packet number from its truncated form (RFC 9000 Appendix A.3).
// largest_present false means the space has received nothing yet.
uint64_t decode_packet_number(bool largest_present, uint64_t largest, uint64_t truncated, size_t pn_length);

// Result of unprotect_packet. Owns both buffers (freed with the record).
struct UnprotectedPacket {
  ByteBuffer packet;     // the whole packet with header protection removed
  ByteBuffer payload;    // the header, then the plaintext
  ByteSlice plaintext;   // the frames: payload minus the tag
  uint64_t packet_number = 0;
  uint8_t key_phase = 0;  // 0 for long headers
  size_t header_length = 0;  // through the packet number
  EngineError error = EngineError::Ok;
};

// A packet opened into a caller's scratch buffer.
struct OpenedPacket {
  ByteSlice plaintext;  // the frames, inside the scratch buffer (valid until it is reused)
  uint64_t packet_number = 0;
  uint8_t key_phase = 0;     // 0 for long headers
  size_t header_length = 0;  // through the packet number
  EngineError error = EngineError::Ok;
};

// Removes protection reading the caller's bytes where they lie: scratch is
// emptied and receives the header with its protection removed (the
// associated data) followed by the plaintext, so a packet costs no copy
// beyond decryption and no allocation once scratch has grown. The same
// checks and errors as unprotect_packet_raw below; after a failed
// decryption scratch holds no plaintext (it is zeroed).
OpenedPacket open_packet_into(bool largest_present, uint64_t largest, ByteSlice packet, size_t pn_offset,
                              bool is_long, const PacketKeys& keys, uint8_t expected_key_phase,
                              bool check_key_phase, ByteBuffer& scratch);

// Removes protection without touching the caller's bytes or any state.
// largest_present/largest are the space's largest received packet number.
// Dropped when the packet is too short for the sample, its header runs past
// its end, its key phase differs from expected_key_phase while
// check_key_phase is set (short headers only, before any decryption), or it fails to decrypt
// (no buffer then holds plaintext); OutOfMemory when a copy cannot be made.
UnprotectedPacket unprotect_packet_raw(bool largest_present, uint64_t largest, ByteSlice packet, size_t pn_offset,
                                       bool is_long, const PacketKeys& keys, uint8_t expected_key_phase,
                                       bool check_key_phase);

// unprotect_packet_raw with the largest received packet number of
// connection.spaces[space].
UnprotectedPacket unprotect_packet(const QuicConnection& c, ByteSlice packet, size_t pn_offset, size_t space,
                                   bool is_long, const PacketKeys& keys, uint8_t expected_key_phase,
                                   bool check_key_phase);

// open_packet_into with the largest received packet number of
// connection.spaces[space].
OpenedPacket open_space_packet(const QuicConnection& c, ByteSlice packet, size_t pn_offset, size_t space,
                               bool is_long, const PacketKeys& keys, uint8_t expected_key_phase,
                               bool check_key_phase, ByteBuffer& scratch);

// Texts of the two refusals of a local key update.
inline constexpr const char* kKeyUpdateNoConnectionText =
    "no datagram received yet: the HTTP/3 connection is not established";
inline constexpr const char* kKeyUpdateNotReadyText = "cannot request a key update before 1-RTT keys are available";
inline constexpr const char* kKeyUpdateUnconfirmedText =
    "cannot request a key update before the handshake is confirmed";
inline constexpr const char* kKeyUpdateTooSoonText =
    "cannot request another key update until a packet of the current key phase has been acknowledged and three "
    "probe timeouts have passed";

// Why a locally requested key update must wait, or nullptr when it may
// start (RFC 9001 6.1): kKeyUpdateNotReadyText without 1-RTT keys;
// kKeyUpdateUnconfirmedText before the handshake is confirmed;
// kKeyUpdateTooSoonText after an update (ours or the peer's) until a packet
// sent with the current write keys has been acknowledged and three probe
// periods have passed since (c.last_time): a peer that has not seen the
// current phase cannot open packets of the next one, and one that just did
// may not have made the next keys yet (RFC 9001 6.5).
const char* local_key_update_refusal(const QuicConnection& c);

// 1-RTT send key update: advances the send secret one generation, derives
// the write keys from it (same header-protection key), flips the send key
// phase and notes the next packet number as the first of the new phase.
// Receive state is untouched. It does not check local_key_update_refusal
// (answering a peer's update must not wait). LocalProtocol (state unchanged) when
// the send secret is absent or the application write keys are not ready:
// the binding raises kKeyUpdateNotReadyText; a missing connection is the
// binding's to refuse with kKeyUpdateNoConnectionText. OutOfMemory or
// CryptoError (state unchanged) when the new contexts cannot be made.
EngineError rotate_send_keys(QuicConnection& c);

// Notes, at `now`, that a packet of the current write keys was
// acknowledged, once the acknowledgements show it. Called after every
// received datagram.
void note_key_phase_acknowledged(QuicConnection& c, uint64_t now);

// Keys of the next receive generation, for a 1-RTT packet that fails with
// the current read keys: next_secret = next_traffic_secret(receive secret),
// keys from it with the current read header-protection key (ready set).
// LocalProtocol when no receive secret is present.
EngineError next_read_keys(const QuicConnection& c, uint8_t next_secret[kTrafficSecretSize], PacketKeys* keys);

// Commits a receive-side key update once a packet opened with next_read_keys:
// the current read keys become the previous ones (with their phase), the new
// secret and keys are installed and the receive key phase flips. When the
// peer started the update (our send phase still equals the phase being
// left), the send keys advance too (RFC 9001 6.2), first, so that
// rotate_send_keys' OutOfMemory or CryptoError leaves everything unchanged.
EngineError commit_read_key_update(QuicConnection& c, const uint8_t next_secret[kTrafficSecretSize],
                                   PacketKeys&& keys);

}  // namespace vask::quic
