/*
 * Turns frame payloads into sealed QUIC packets and queues each as its own datagram. The space and
 * the keys that are ready decide the packet type, which in turn fixes the header form, the
 * admitted frames and the padding. Sending runs in two phases: checks and memory reservations that
 * may fail, then writing, sealing and header protection, with accounting only after success. The
 * queue consists of the datagram bytes plus parallel lists of lengths and destinations, which must
 * grow together. The sizing functions repeat the header arithmetic so callers can fit frames
 * before sending.
 */
#include "quic/packet_assembly.h"

#include <cstring>

#include "common/invariant.h"
#include "quic/anti_amplification.h"
#include "quic/connection_timers.h"
#include "quic/frame_handler.h"
#include "quic/paths.h"
#include "quic/varint.h"

namespace vask::quic {

// Decides whether a decoded frame may travel in a packet type. Initial and Handshake use an allow
// list, 0-RTT a deny list, so a new frame kind is refused in the former and admitted in the latter
// unless it is added here.
bool frame_allowed_in(PacketType type, const QuicFrame& f) {
  switch (type) {
    case PacketType::OneRtt:
      return true;
    case PacketType::Initial:
    case PacketType::Handshake:
      switch (f.kind) {
        case FrameKind::Padding:
        case FrameKind::Ping:
        case FrameKind::Ack:
        case FrameKind::Crypto:
          return true;
        case FrameKind::ConnectionClose:
          // An application close could expose application state before the handshake has protected
          // it; only the transport form passes.
          return !f.is_application;
        default:
          return false;
      }
    case PacketType::ZeroRtt:
      switch (f.kind) {
        case FrameKind::Ack:
        case FrameKind::Crypto:
        case FrameKind::NewToken:
        case FrameKind::PathResponse:
        case FrameKind::HandshakeDone:
          return false;
        case FrameKind::ConnectionClose:
          return !f.is_application;
        default:
          return true;
      }
  }
  return false;
}

// In the application space 0-RTT is used only until the 1-RTT write keys are ready. With neither
// key set ready the answer is still OneRtt, and the send then fails on its key check.
PacketType packet_type_for_send(const QuicConnection& c, size_t space) {
  if (space == kInitialSpace) return PacketType::Initial;
  if (space == kHandshakeSpace) return PacketType::Handshake;
  const PacketSpace& app = c.spaces[kApplicationSpace];
  if (!app.write_keys.ready && app.zero_rtt_write_keys.ready) return PacketType::ZeroRtt;
  return PacketType::OneRtt;
}

namespace {

// Walks the payload frame by frame and aborts on one the type does not admit. Bytes that do not
// decode end the walk without a failure.
void check_admissible(PacketType type, ByteSlice payload) {
  size_t pos = 0;
  while (pos < payload.len) {
    QuicFrame f = decode_frame(payload.from(pos));
    if (!ok(f.error) || f.length == 0) return;
    VASK_INVARIANT(frame_allowed_in(type, f));
    pos += f.length;
  }
}

// Picks the shortest encoding from the distance to the largest acknowledged number, keeping that
// distance under half the range the bytes can express so the peer can restore the full number.
// Sending 1000 after 800 was acknowledged gives 200, which is at least 0x80, so 2 bytes. With
// nothing acknowledged, the distance counts from before packet 0.
size_t packet_number_length(const PacketSpace& s) {
  const uint64_t pn = s.next_packet_number;
  const recovery::MaybeU64& la = s.recovery.largest_acknowledged;
  const uint64_t d = la.present ? pn - la.value : pn + 1;
  return d < 0x80 ? 1 : d < 0x8000 ? 2 : d < 0x800000 ? 3 : 4;
}

// While a datagram's path is set, output goes there, which may differ from the active path.
OptionalU64 next_destination(const QuicConnection& c) {
  if (c.current_datagram_path.present) return c.current_datagram_path;
  return c.active_path;
}

}  // namespace

// Charges n bytes to the destination's record, either an established path or the provisional
// address with the same key. Without a matching record nothing is counted.
void count_bytes_sent(QuicConnection& c, uint64_t n) {
  const OptionalU64 dest = next_destination(c);
  if (!dest.present) return;
  if (PathRecord* p = c.paths->find(dest.value)) {
    VASK_INVARIANT(!__builtin_add_overflow(p->bytes_sent, n, &p->bytes_sent));
    return;
  }
  ProvisionalAddress& prov = c.paths->provisional;
  if (prov.present && prov.key == dest.value)
    VASK_INVARIANT(!__builtin_add_overflow(prov.record.bytes_sent, n, &prov.record.bytes_sent));
}

uint64_t one_rtt_header_length(const QuicConnection& c) {
  return 1 + c.destination_cid.slice().len + packet_number_length(c.spaces[kApplicationSpace]);
}

// Upper bound on the payload of one packet. It assumes a 4-byte packet number, so the result holds
// whatever length is chosen at sending.
uint64_t packet_payload_budget(const QuicConnection& c, size_t space) {
  const uint64_t dcid = c.destination_cid.slice().len;
  uint64_t overhead;
  if (packet_type_for_send(c, space) == PacketType::OneRtt) {
    overhead = 1 + dcid + 4 + kAeadTagSize;
  } else {
    // The 7 covers the first byte, four version bytes and the two connection ID length bytes.
    overhead = 7 + dcid + c.local_initial_cid.slice().len + 8 + 4 + kAeadTagSize;
    if (space == kInitialSpace && c.initial_token.present) overhead += c.initial_token.slice().len;
  }
  const uint64_t max = c.peer_params.max_udp_payload_size;
  // Also keeps the unsigned subtraction below from wrapping.
  if (max <= overhead) return 0;
  return max - overhead < kMaxPacketPayload ? max - overhead : kMaxPacketPayload;
}

// Computes the payload length that brings a long-header datagram to exactly the minimum size, or 0
// when header and tag reach it alone. With two 8-byte connection IDs, no token and a 1-byte packet
// number, an Initial header takes 27 bytes; with the 16-byte tag, 1157 remain of 1200.
EngineError long_header_fill_room(const QuicConnection& c, size_t space, uint64_t* room) {
  const PacketSpace& s = c.spaces[space];
  const uint64_t pn_len = packet_number_length(s);
  const uint64_t t = space == kInitialSpace && c.initial_token.present ? c.initial_token.slice().len : 0;
  if (t > kVarintMax) return EngineError::ProtocolViolation;
  // Length also counts the 16-byte tag, and a one-byte varint ends at 63, so 48 is the first sum
  // that needs two bytes.
  const uint64_t length_size = pn_len + packet_payload_budget(c, space) < 48 ? 1 : 2;
  uint64_t header = 7 + c.destination_cid.slice().len + c.local_initial_cid.slice().len + length_size + pn_len;
  if (space == kInitialSpace) header += varint_size(t) + t;
  const uint64_t total = header + kAeadTagSize;
  *room = total < kMinInitialDatagram ? kMinInitialDatagram - total : 0;
  return EngineError::Ok;
}

EngineError crypto_frame_room(const QuicConnection& c, uint64_t* room) {
  return long_header_fill_room(c, kInitialSpace, room);
}

// Zero bytes are PADDING frames, so the payload still decodes. A lone PING with a 1-byte packet
// number would otherwise be refused for lacking the 4 bytes needed before the header protection
// sample.
EngineError pad_to_minimum(ByteBuffer& payload) {
  if (payload.size() >= kMinFramePayload) return EngineError::Ok;
  const size_t n = kMinFramePayload - payload.size();
  uint8_t* p = payload.grow_uninit(n);
  if (!p) return EngineError::OutOfMemory;
  std::memset(p, 0, n);
  return EngineError::Ok;
}

// Secures capacity in all three queue lists up front, which is why the later appends are treated
// as unable to fail.
static EngineError reserve_queue_entry(QuicConnection& c, size_t bytes) {
  EngineError e = c.datagram_bytes.reserve_extra(bytes);
  if (ok(e)) e = c.datagram_lengths.reserve(c.datagram_lengths.size() + 1);
  if (ok(e)) e = c.datagram_destinations.reserve(c.datagram_destinations.size() + 1);
  return e;
}

// Expects the bytes to be in the queue already and the list capacity reserved. The destination is
// fixed now, so a later path change does not redirect this datagram.
static void account_queued(QuicConnection& c, uint64_t total) {
  c.total_bytes_sent += total;
  count_bytes_sent(c, total);
  VASK_INVARIANT(ok(c.datagram_lengths.push_back(total)));
  VASK_INVARIANT(ok(c.datagram_destinations.push_back(next_destination(c))));
}

// Takes a finished datagram as it is; no packet number is used and no recovery record made.
EngineError queue_datagram(QuicConnection& c, ByteSlice datagram) {
  EngineError e = reserve_queue_entry(c, datagram.len);
  if (!ok(e)) return e;
  VASK_INVARIANT(ok(c.datagram_bytes.append(datagram)));
  account_queued(c, datagram.len);
  return EngineError::Ok;
}

SendResult send_packet(QuicConnection& c, size_t space, ByteSlice payload, bool ack_eliciting, uint64_t now) {
  return send_packet_pieces(c, space, &payload, 1, ack_eliciting, now);
}

// Every error return leaves the queued datagrams, the packet number and the recovery records as
// they were. Payload pieces are read during the call only, so they can point straight at the
// stream data.
SendResult send_packet_pieces(QuicConnection& c, size_t space, const ByteSlice* pieces, size_t count,
                              bool ack_eliciting, uint64_t now) {
  SendResult r;
  if (!ok(c.sticky_error)) return r.error = c.sticky_error, r;
  if (c.closed) return r.error = EngineError::ProtocolViolation, r;
  PacketSpace& s = c.spaces[space];
  const PacketType type = packet_type_for_send(c, space);
  size_t payload_len = 0;
  for (size_t i = 0; i < count; ++i) payload_len += pieces[i].len;
  // Long-header packets (the handshake and 0-RTT, a few per connection) are
  // joined, checked frame by frame and padded as one payload; a 1-RTT packet
  // admits every frame and is sealed from its pieces.
  ByteBuffer joined;
  ByteSlice payload;
  if (type != PacketType::OneRtt) {
    if (count == 1) {
      payload = pieces[0];
    } else {
      if (!ok(joined.reserve(payload_len))) return r.error = EngineError::OutOfMemory, r;
      for (size_t i = 0; i < count; ++i) VASK_INVARIANT(ok(joined.append(pieces[i])));
      payload = joined.slice();
    }
    check_admissible(type, payload);
    pieces = &payload;
    count = 1;
  }
  const PacketKeys& keys = type == PacketType::ZeroRtt ? s.zero_rtt_write_keys : s.write_keys;
  if (!keys.ready) return r.error = EngineError::ProtocolViolation, r;

  // RFC 9000 14.1: every datagram carrying a client's Initial, and a
  // server's ack-eliciting one, is 1200 bytes at least (a server's within
  // its anti-amplification limit, checked below on the padded size).
  ByteBuffer padded;
  // Padding is added inside the payload, so it is encrypted and covered by Length. pieces already
  // points at the payload variable, so reassigning that variable below is enough to seal the
  // padded bytes.
  if (type == PacketType::Initial && (c.is_client || ack_eliciting)) {
    uint64_t room = 0;
    EngineError e = crypto_frame_room(c, &room);
    if (!ok(e)) return r.error = e, r;
    if (payload.len < room) {
      uint8_t* p = nullptr;
      if (!ok(e = padded.append(payload)) || !(p = padded.grow_uninit(size_t(room - payload.len))))
        return r.error = EngineError::OutOfMemory, r;
      std::memset(p, 0, size_t(room - payload.len));
      payload = padded.slice();
      payload_len = payload.len;
    }
  }

  const uint64_t pn = s.next_packet_number;
  const size_t pn_len = packet_number_length(s);
  const ByteSlice dcid = c.destination_cid.slice();
  VASK_INVARIANT(dcid.len < 256);

  // The header is written straight into the queue once the whole datagram's
  // capacity is reserved, so the packet is queued whole or not at all.
  const bool is_long = type != PacketType::OneRtt;
  size_t header_len;
  uint64_t token_len = 0;
  if (is_long) {
    const ByteSlice scid = c.local_initial_cid.slice();
    VASK_INVARIANT(scid.len < 256);
    if (type == PacketType::Initial && c.initial_token.present) token_len = c.initial_token.slice().len;
    const uint64_t length_value = pn_len + payload_len + kAeadTagSize;
    header_len = 7 + dcid.len + scid.len + pn_len + varint_size(length_value);
    if (type == PacketType::Initial) header_len += varint_size(token_len) + token_len;
  } else {
    header_len = 1 + dcid.len + pn_len;
  }
  const uint64_t total = header_len + payload_len + kAeadTagSize;
  if (total > c.peer_params.max_udp_payload_size) return r.error = EngineError::ProtocolViolation, r;
  if (!may_send_bytes(c, *c.paths, total)) return r.error = EngineError::AmplificationLimited, r;
  // Header protection samples 16 bytes from 4 bytes past the packet number.
  if (pn_len + payload_len < 4) return r.error = EngineError::ProtocolViolation, r;

  // The recovery slot is reserved too: once the packet is queued, recording it must not fail.
  EngineError e = reserve_queue_entry(c, total);
  if (ok(e)) e = recovery::reserve_sent_packet(s.recovery);
  if (!ok(e)) return r.error = e, r;

  // Remembered so that a failed seal can cut the queue back to the previous datagram.
  const size_t start = c.datagram_bytes.size();
  uint8_t* out = c.datagram_bytes.grow_uninit(total);
  VASK_INVARIANT(out != nullptr);
  size_t pos = 0;
  if (is_long) {
    static constexpr uint8_t kFirst[] = {0xC0, 0xD0, 0xE0};
    const uint8_t base = type == PacketType::Initial ? kFirst[0] : type == PacketType::ZeroRtt ? kFirst[1] : kFirst[2];
    // The low two bits hold the packet number length minus one: a Handshake packet with a 2-byte
    // number starts as 0xE1.
    out[pos++] = uint8_t(base | (pn_len - 1));
    // These four bytes are the version field, QUIC version 1.
    out[pos++] = 0;
    out[pos++] = 0;
    out[pos++] = 0;
    out[pos++] = 1;
    out[pos++] = uint8_t(dcid.len);
    if (dcid.len) std::memcpy(out + pos, dcid.ptr, dcid.len);
    pos += dcid.len;
    const ByteSlice scid = c.local_initial_cid.slice();
    out[pos++] = uint8_t(scid.len);
    if (scid.len) std::memcpy(out + pos, scid.ptr, scid.len);
    pos += scid.len;
    if (type == PacketType::Initial) {
      pos += write_varint(out + pos, token_len);
      if (token_len) std::memcpy(out + pos, c.initial_token.slice().ptr, token_len);
      pos += token_len;
    }
    pos += write_varint(out + pos, pn_len + payload_len + kAeadTagSize);
  } else {
    // A key phase of 1 with a 2-byte packet number gives 0x40, 0x04 and 0x01, so 0x45.
    out[pos++] = uint8_t(0x40 | (s.send_key_phase << 2) | (pn_len - 1));
    if (dcid.len) std::memcpy(out + pos, dcid.ptr, dcid.len);
    pos += dcid.len;
  }
  const size_t pn_offset = pos;
  // Writes only the low bytes, highest first: 0x12345 in two bytes becomes 0x23 0x45.
  for (size_t i = 0; i < pn_len; ++i) out[pos++] = uint8_t(pn >> (8 * (pn_len - 1 - i)));
  VASK_INVARIANT(pos == header_len);

  // Sealing authenticates the header in its unprotected form, and header protection takes its
  // sample from the ciphertext, so these two calls cannot be swapped.
  e = seal_payload(keys, pn, ByteSlice(out, header_len), pieces, count, out + header_len);
  if (ok(e)) e = protect_header(keys, out, total, pn_offset, is_long);
  if (!ok(e)) {
    c.datagram_bytes.truncate(start);
    r.error = e == EngineError::Truncated ? EngineError::ProtocolViolation : e;
    return r;
  }

  account_queued(c, total);
  // The recorded size is the whole datagram, header and tag included, and is what loss detection
  // later takes out of flight.
  recovery::record_sent_packet(s.recovery, c.cc,
                               SentPacket{pn, now, total, uint8_t(ack_eliciting), uint8_t(ack_eliciting)});
  if (ack_eliciting) restart_idle_timer(c, now);
  // The number advances only on success, so refused sends leave no gaps in the sequence.
  s.next_packet_number = pn + 1;
  r.packet_number = pn;
  // A client's first Handshake packet ends its use of Initial packets
  // (RFC 9001 4.9.1).
  if (c.is_client && space == kHandshakeSpace && c.spaces[kInitialSpace].write_keys.ready)
    discard_packet_space(c, kInitialSpace);
  return r;
}

}  // namespace vask::quic
