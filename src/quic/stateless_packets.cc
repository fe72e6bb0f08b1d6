/*
 * Reads the first header of a datagram and builds the two replies that need no connection state.
 * Parsing yields slices into the datagram itself, so they last only as long as its bytes. The
 * writers append to the caller's buffer: each computes the full packet size, grows the buffer
 * once, then fills it through a moving pointer. A Retry is finished by hashing its own bytes, so
 * its tag has to come last.
 */
#include "quic/stateless_packets.h"

#include <cstring>

#include "common/invariant.h"
#include "crypto/aes_gcm.h"
#include "quic/varint.h"

namespace vask::quic {
namespace {

constexpr uint8_t kRetryKey[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                   0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kRetryNonce[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

}  // namespace

// The result is reset first and filled only after the last check, so a Malformed return leaves
// defaults, never half a header.
EngineError parse_datagram_header(ByteSlice d, DatagramHeaderInfo* out) {
  *out = DatagramHeaderInfo();
  if (d.empty()) return EngineError::Malformed;
  uint8_t first = d[0];
  if (!(first & 0x80)) {
    if (!(first & 0x40)) return EngineError::Malformed;
    return EngineError::Ok;
  }
  // Seven bytes are the first byte, four of version and two ID lengths, so the fixed reads below
  // stay in bounds.
  if (d.len < 7 || first < 0xC0) return EngineError::Malformed;
  uint32_t version = (uint32_t(d[1]) << 24) | (uint32_t(d[2]) << 16) | (uint32_t(d[3]) << 8) | d[4];
  size_t pos = 5;
  size_t dcid_len = d[pos++];
  // The SCID length byte must follow the DCID inside the datagram.
  if (dcid_len > 20 || d.len - pos < dcid_len + 1) return EngineError::Malformed;
  ByteSlice dcid = d.sub(pos, dcid_len);
  pos += dcid_len;
  size_t scid_len = d[pos++];
  if (scid_len > 20 || d.len - pos < scid_len) return EngineError::Malformed;
  ByteSlice scid = d.sub(pos, scid_len);
  pos += scid_len;

  // Packet type bits have meaning only within a version, so both are tested before a token is
  // read.
  bool initial = (first & 0x30) == 0 && version == kQuicVersion1;
  ByteSlice token;
  if (initial) {
    Reader r(d.from(pos));
    uint64_t token_len;
    if (!ok(read_varint(r, &token_len)) || !ok(read_frame_bytes(r, token_len, &token)))
      return EngineError::Malformed;
  }
  out->dcid = dcid;
  out->scid = scid;
  out->version = version;
  out->long_header = true;
  out->v1_initial = initial;
  out->token = token;
  return EngineError::Ok;
}

EngineError write_version_negotiation(ByteBuffer& out, ByteSlice dcid, ByteSlice scid) {
  VASK_INVARIANT(dcid.len < 256 && scid.len < 256);
  uint8_t* p = out.grow_uninit(1 + 4 + 1 + dcid.len + 1 + scid.len + 4);
  if (!p) return EngineError::OutOfMemory;
  *p++ = 0xC0;
  std::memset(p, 0, 4);
  p += 4;
  *p++ = uint8_t(dcid.len);
  // An empty slice may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (dcid.len) std::memcpy(p, dcid.ptr, dcid.len);
  p += dcid.len;
  *p++ = uint8_t(scid.len);
  if (scid.len) std::memcpy(p, scid.ptr, scid.len);
  p += scid.len;
  const uint8_t v1[4] = {0, 0, 0, 1};
  std::memcpy(p, v1, 4);
  return EngineError::Ok;
}

EngineError write_version_negotiation_reply(ByteBuffer& out, ByteSlice received_dcid, ByteSlice received_scid) {
  return write_version_negotiation(out, received_scid, received_dcid);
}

EngineError retry_integrity_tag(ByteSlice odcid, ByteSlice retry, uint8_t tag[kRetryIntegrityTagSize]) {
  VASK_INVARIANT(odcid.len < 256);
  ByteBuffer pseudo;
  // Reserving the whole size here is what lets the appends below go unchecked.
  EngineError e = pseudo.reserve(1 + odcid.len + retry.len);
  if (!ok(e)) return e;
  pseudo.append_byte(uint8_t(odcid.len));
  pseudo.append(odcid);
  pseudo.append(retry);
  // The pseudo-packet is authenticated but not encrypted; with no plaintext, the output is just
  // the 16-byte tag.
  return crypto::aes128_gcm_seal(kRetryKey, kRetryNonce, pseudo.slice(), ByteSlice(), tag);
}

EngineError write_retry(ByteBuffer& out, ByteSlice dcid, ByteSlice scid, ByteSlice token, ByteSlice odcid) {
  VASK_INVARIANT(dcid.len < 256 && scid.len < 256);
  size_t start = out.size();
  // With 8-byte IDs and a 20-byte token, n is 43 and the buffer grows by 59.
  size_t n = 1 + 4 + 1 + dcid.len + 1 + scid.len + token.len;
  uint8_t* p = out.grow_uninit(n + kRetryIntegrityTagSize);
  if (!p) return EngineError::OutOfMemory;
  *p++ = 0xF0;
  const uint8_t v1[4] = {0, 0, 0, 1};
  std::memcpy(p, v1, 4);
  p += 4;
  *p++ = uint8_t(dcid.len);
  if (dcid.len) std::memcpy(p, dcid.ptr, dcid.len);
  p += dcid.len;
  *p++ = uint8_t(scid.len);
  if (scid.len) std::memcpy(p, scid.ptr, scid.len);
  p += scid.len;
  if (token.len) std::memcpy(p, token.ptr, token.len);
  p += token.len;
  // The tag covers only this packet, from start, not bytes already in out; p now points at the 16
  // bytes kept for it.
  EngineError e = retry_integrity_tag(odcid, ByteSlice(out.data() + start, n), p);
  if (!ok(e)) out.truncate(start);
  return e;
}

}  // namespace vask::quic
