/*
 * Splits a datagram into its coalesced packets, opens them and applies their frames to the
 * connection. The loop in quic_receive_datagram chooses a handler by first byte; the long and
 * short handlers find the packet number offset and the space, then process_packet decrypts,
 * filters duplicates, applies frames and records the number, in that order. Dropped is an internal
 * signal for an unusable packet and is turned into success before the call returns.
 * DatagramContext carries the sender's address and length through the handlers, while
 * c.current_datagram_path is set for the duration of the call and then restored. Replies are sent
 * after the loop, once all usable packets have been applied.
 */
#include "quic/datagram_receive.h"

#include <cstring>
#include <utility>

#include "quic/anti_amplification.h"
#include "quic/connection_close.h"
#include "quic/connection_ids.h"
#include "quic/connection_timers.h"
#include "quic/frame.h"
#include "quic/frame_handler.h"
#include "quic/loss_repair.h"
#include "quic/packet_assembly.h"
#include "quic/path_validation.h"
#include "quic/paths.h"
#include "quic/send_flush.h"
#include "quic/send_stream.h"
#include "quic/stateless_packets.h"
#include "quic/varint.h"
#include "quic/wyhash.h"
#include "crypto/constant_time.h"

namespace vask::quic {
namespace {

// The token is the last 16 bytes, so this bound also keeps the subtraction in is_stateless_reset
// from wrapping on short input.
constexpr size_t kMinStatelessReset = 21;

// Per-datagram context handed to every packet of the datagram.
struct DatagramContext {
  PeerObservation obs;
  // Set once this datagram's length has been credited to the provisional address, so that the same
  // bytes are not counted twice.
  bool provisional_credited = false;
};

// Big-endian: bytes 00 00 00 01 give 1. The caller must have checked that four bytes are there.
// The first byte is widened to uint32_t before the shift, since shifting a promoted int by 24
// could reach the sign bit.
uint32_t read_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Callers try this after normal processing has failed, and pass everything up to the end of the
// datagram, because the token sits there. A match has a side effect: the connection is closed on
// the spot with nothing sent, and the loop in quic_receive_datagram stops.
bool is_stateless_reset(QuicConnection& c, ByteSlice bytes) {
  if (bytes.len < kMinStatelessReset) return false;
  if (!is_peer_stateless_reset_token(c, bytes.ptr + bytes.len - 16)) return false;
  c.closed = true;
  return true;
}

// Memory ran out halfway through a packet: some of its frames are applied but its number is not
// recorded, so a repeat of the packet could not be told from a new one. The sticky error makes
// later datagrams fail at once, and owed ACKs and queued datagrams are given up.
void make_unusable(QuicConnection& c) {
  c.sticky_error = EngineError::OutOfMemory;
  c.closed = true;
  for (PacketSpace& s : c.spaces) recovery::on_ack_sent(s.ack_generation);
  clear_outbound_datagrams(c);
}

constexpr size_t kMaxHeldPackets = 4;
// Shared by the packets and their stored addresses. Four 1500-byte packets with 6-byte addresses
// need 6024 bytes, so the fourth is dropped although the packet count would allow it.
constexpr size_t kMaxHeldBytes = 4 * 1500;

// A server holds 1-RTT read keys from its first flight on, but the client is
// authenticated only by its Finished: no 1-RTT packet counts before that
// (RFC 9001 5.7).
bool client_finished_verified(const QuicConnection& c) {
  // A connection without server state, such as a client, passes at once.
  return !c.tls.server_present || c.tls.server.state == tls::ServerHandshakeState::Done;
}

// A 1-RTT packet that overtook the client's Finished is kept, a few of them,
// and processed once the Finished is verified, so the client need not send
// it again. One that does not fit, or cannot be copied, is dropped.
void hold_early_packet(QuicConnection& c, ByteSlice packet, const DatagramContext& ctx) {
  HeldOneRttPackets& held = c.early_one_rtt;
  const size_t address_length = ctx.obs.has_address ? ctx.obs.address.len : 0;
  if (held.packets.size() >= kMaxHeldPackets || held.bytes.size() + packet.len + address_length > kMaxHeldBytes)
    return;
  // Each packet is stored with its address right behind it, and the descriptor keeps offsets
  // instead of pointers because the buffer may move as it grows. The descriptor is pushed last: if
  // any step fails, truncating to the old size removes the partial copy and no descriptor refers
  // to it.
  const size_t offset = held.bytes.size();
  if (!ok(held.bytes.append(packet)) || !ok(held.bytes.append(ctx.obs.address.ptr, address_length)) ||
      !ok(held.packets.push_back(HeldPacket{offset, packet.len, address_length, ctx.obs.datagram_length,
                                            ctx.obs.has_address})))
    held.bytes.truncate(offset);
}

// Opens a packet with the keys its space and header call for, trying the
// next key generation and then the previous keys for a 1-RTT packet whose
// phase does not match. The plaintext lies in c.open_scratch.
OpenedPacket open_packet(QuicConnection& c, ByteSlice packet, size_t pn_offset, size_t space, bool is_long) {
  PacketSpace& s = c.spaces[space];
  ByteBuffer& scratch = c.open_scratch;
  OpenedPacket dropped;
  dropped.error = EngineError::Dropped;
  // A long header in the application space means 0-RTT, which has its own keys. These packets have
  // no key phase, so one attempt decides.
  if (space != kApplicationSpace || is_long) {
    const PacketKeys& keys = space == kApplicationSpace ? s.zero_rtt_read_keys : s.read_keys;
    if (!keys.ready) return dropped;
    return open_space_packet(c, packet, pn_offset, space, is_long, keys, 0, false, scratch);
  }
  // Repeats the check made in process_short, so 1-RTT data stays unopened before the Finished even
  // if a caller did not hold the packet back.
  if (!s.read_keys.ready || !client_finished_verified(c)) return dropped;
  OpenedPacket p =
      open_space_packet(c, packet, pn_offset, space, false, s.read_keys, s.receive_key_phase, true, scratch);
  // Dropped alone leads to the other keys. Success and errors such as OutOfMemory are final.
  if (p.error != EngineError::Dropped) return p;
  if (s.receive_secret.present) {
    uint8_t next_secret[kTrafficSecretSize];
    PacketKeys next;
    // The next keys are derived into locals and committed after the packet has opened with them. A
    // damaged packet whose phase bit merely looks flipped therefore leaves the current keys in
    // place. The expected phase is the current one flipped: 0 becomes 1, and 1 becomes 0.
    EngineError e = next_read_keys(c, next_secret, &next);
    if (e == EngineError::OutOfMemory) return p.error = e, p;
    if (ok(e)) {
      OpenedPacket q =
          open_space_packet(c, packet, pn_offset, space, false, next, s.receive_key_phase ^ 1, true, scratch);
      if (ok(q.error)) {
        EngineError committed = commit_read_key_update(c, next_secret, std::move(next));
        // The packet opened, but without the committed keys it must not be applied. OutOfMemory is
        // passed on; other failures count as a drop.
        if (!ok(committed)) q.error = committed == EngineError::OutOfMemory ? committed : EngineError::Dropped;
        return q;
      }
      if (q.error == EngineError::OutOfMemory) return q;
    }
  }
  // Packets sent before the last key update can arrive after it, and these keys still open them.
  if (s.previous_read_keys_present)
    return open_space_packet(c, packet, pn_offset, space, false, s.previous_read_keys, s.previous_read_key_phase,
                             true, scratch);
  return p;
}

// The order matters: nothing about the connection's peer, path or frames changes until the packet
// has opened and proved new, and its number is recorded after all its frames were applied. A frame
// error therefore leaves the packet unacknowledged.
EngineError process_packet(QuicConnection& c, ByteSlice packet, size_t pn_offset, size_t space, bool is_long,
                           ByteSlice scid, bool has_scid, DatagramContext& ctx, uint64_t now) {
  const OpenedPacket p = open_packet(c, packet, pn_offset, space, is_long);
  if (p.error == EngineError::OutOfMemory) return p.error;
  if (!ok(p.error)) return EngineError::Dropped;
  PacketSpace& s = c.spaces[space];
  if (!s.largest_received.present || p.packet_number > s.largest_received.value)
    s.largest_received = OptionalU64{p.packet_number, true};
  // A duplicate gives Ok, not Dropped, so the loop goes on to the next coalesced packet. It
  // returns before the idle timer is restarted and before any frame could be applied twice.
  if (recovery::received_contains(s.received, p.packet_number)) return EngineError::Ok;

  EngineError e = observe_peer_address(c, *c.paths, ctx.obs);
  if (!ok(e)) return e;
  // The peer's chosen connection ID is taken from its first usable Initial and then fixed by the
  // flag, so a later Initial with another SCID changes nothing. process_retry clears the flag,
  // because the server may choose again after a Retry. An empty SCID leaves the destination as it
  // is.
  if (has_scid && !scid.empty() && !c.peer_cid_adopted) {
    if (!ok(e = c.destination_cid.assign(scid))) return e;
    c.peer_cid_adopted = true;
  }
  c.packet_processed = true;
  const bool one_rtt = space == kApplicationSpace && !is_long;
  if (space == kInitialSpace) c.endpoint_ready = true;
  if (one_rtt) c.spaces[kApplicationSpace].zero_rtt_read_keys.clear();
  if (space == kHandshakeSpace) {
    // The client has Handshake keys: Initial packets are done with
    // (RFC 9001 4.9.1), and a forged Initial can no longer close us.
    if (!c.is_client && c.spaces[kInitialSpace].read_keys.ready) discard_packet_space(c, kInitialSpace);
    // Opening a Handshake packet counts as address validation (RFC 9000 8.1), so this path becomes
    // validated and active without a challenge. A migration pending towards the same path is
    // thereby settled; one towards another path stays pending.
    if (c.current_datagram_path.present) {
      const uint64_t key = c.current_datagram_path.value;
      if (PathRecord* path = c.paths->find(key)) path->validated = true;
      c.active_path = c.current_datagram_path;
      if (c.pending_migration.present && c.pending_migration.value == key) c.pending_migration = OptionalU64{};
    }
    c.address_validated = true;
  }

  // The frames borrow c.open_scratch, so they are valid until the next packet is opened.
  ByteSlice frames = p.plaintext;
  size_t pos = 0;
  bool eliciting = false;
  while (pos < frames.len) {
    QuicFrame f = decode_frame(frames.from(pos));
    // A zero length would keep pos in place and loop forever, so it is treated like an undecodable
    // frame.
    if (!ok(f.error) || f.length == 0) return EngineError::ProtocolViolation;
    eliciting = eliciting || ack_eliciting(f.kind);
    e = handle_frame(c, f, space, is_long, now);
    if (e == EngineError::OutOfMemory) {
      make_unusable(c);
      return e;
    }
    if (!ok(e)) return e;
    // The peer's CONNECTION_CLOSE ends the connection whatever else the
    // packet carried: nothing after it is applied or acknowledged.
    if (c.closed) return EngineError::Ok;
    pos += f.length;
  }
  // Before recording: was this the number right after the highest seen?
  const bool in_order = s.received.count == 0 ? p.packet_number == s.received.floor
                                              : p.packet_number == s.received.ranges[0].high + 1;
  // ranges[0] is the highest range. If it ends at 7, packet 8 is both in order and largest, packet
  // 10 is largest but leaves a gap, and a late packet 5 is neither. Both values must be taken
  // before received_record changes the ranges.
  const bool largest = s.received.count == 0 || p.packet_number > s.received.ranges[0].high;
  recovery::received_record(s.received, p.packet_number);
  restart_idle_timer(c, now);
  // Returns true when the ACK should not wait. The delay limit passed in is the one we advertise
  // to the peer.
  const bool now_owed = recovery::on_packet_received(s.ack_generation, eliciting, in_order, largest,
                                                     space != kApplicationSpace, local_max_ack_delay_us(c), now);
  // The handshake spaces answer at once; an application ACK waits for the
  // flush after the datagram (or a batch of them), which may carry it beside
  // other frames (RFC 9000 13.2.2 lets a receiver process what is available
  // first).
  if (now_owed && space != kApplicationSpace) return send_ack(c, space, now);
  return EngineError::Ok;
}

// Which local connection ID a short-header packet is addressed to.
bool match_short_header(const QuicConnection& c, ByteSlice rest, OptionalU64* sequence, size_t* cid_len) {
  // A short header does not state the length of its connection ID, so the bytes after the first
  // one are compared with the IDs we have issued. The match yields the length, which locates the
  // packet number, and the ID's sequence number.
  const ByteSlice after = rest.from(1);
  // The handshake's ID has sequence number 0 and is tried first until it is retired. A zero-length
  // ID matches any packet, and memcmp is skipped for it.
  if (!c.initial_cid_retired) {
    const ByteSlice own = c.local_initial_cid.slice();
    if (rest.len >= own.len + 1 && (own.len == 0 || std::memcmp(after.ptr, own.ptr, own.len) == 0)) {
      *sequence = OptionalU64{0, true};
      *cid_len = own.len;
      return true;
    }
  }
  for (size_t i = 0; i < c.local_cids.slot_count(); ++i) {
    const auto& slot = c.local_cids.slot(i);
    if (!slot.used || slot.value.retired) continue;
    const ByteSlice cid = slot.value.cid.slice();
    if (rest.len >= cid.len + 1 && (cid.len == 0 || std::memcmp(after.ptr, cid.ptr, cid.len) == 0)) {
      *sequence = OptionalU64{slot.key, true};
      *cid_len = cid.len;
      return true;
    }
  }
  return false;
}

// What a handler tells the loop: how many bytes it used and whether to continue. Dropped ends the
// datagram quietly, any other error ends it and is returned, and end_datagram stops without
// needing an error.
struct PacketOutcome {
  size_t consumed = 0;
  EngineError error = EngineError::Ok;
  bool end_datagram = false;  // success, but the rest of the datagram is ignored
};

// Everything that can reject the Retry is checked before the connection changes. After that the
// client starts its Initial flight again under the new ID, token and keys.
PacketOutcome process_retry(QuicConnection& c, const LongHeader& h, ByteSlice packet, DatagramContext& ctx) {
  PacketOutcome r;
  r.error = EngineError::Dropped;
  // RFC 9000 17.2.5.2: at most one Retry, none once a server packet was
  // processed, and none that names the client's own choice of DCID.
  if (!c.is_client || c.retry_received || c.packet_processed || c.spaces[kHandshakeSpace].read_keys.ready) return r;
  // The Retry must be addressed to us, bring a token, and name a new, non-empty server ID.
  if (!h.dcid.equals(c.local_initial_cid.slice()) || h.scid.empty() || h.token.empty() ||
      h.scid.equals(c.destination_cid.slice()))
    return r;
  uint8_t tag[kRetryIntegrityTagSize];
  // The tag covers the packet without its own last 16 bytes and also the ID the client first sent
  // to, so it must be computed before destination_cid is replaced. parse_long_header has already
  // ensured that the packet is long enough.
  const ByteSlice without_tag = packet.sub(0, packet.len - kRetryIntegrityTagSize);
  if (!ok(retry_integrity_tag(c.destination_cid.slice(), without_tag, tag))) return r;
  if (!crypto::constant_time_equal(tag, h.retry_tag.ptr, kRetryIntegrityTagSize)) return r;
  EngineError e = observe_peer_address(c, *c.paths, ctx.obs);
  if (!ok(e)) return r.error = e, r;
  // All three copies are made before any is moved into the connection, so running out of memory
  // here cannot leave a new token beside an old ID.
  OwnedBytes token, dcid, rscid;
  if (!ok(e = token.assign(h.token)) || !ok(e = dcid.assign(h.scid)) || !ok(e = rscid.assign(h.scid)))
    return r.error = e, r;
  c.initial_token = std::move(token);
  c.destination_cid = std::move(dcid);
  c.retry_source_cid = std::move(rscid);
  c.peer_cid_adopted = false;
  c.retry_received = true;
  r.consumed = packet.len;
  // Initial keys derive from the destination ID, so they are installed after it was replaced and
  // before anything is sent.
  if (!ok(e = install_initial_keys(c, c.destination_cid.slice()))) return r.error = e, r;
  PacketSpace& initial = c.spaces[kInitialSpace];
  // The server kept nothing of the first flight, so all CRYPTO data sent so far, from offset 0 to
  // the send end, is queued again. The old packets are then forgotten, so they cannot be declared
  // lost and repaired a second time.
  if (!ok(e = requeue_stream_range(initial.crypto_send, 0, send_end_offset(initial.crypto_send), false)))
    return r.error = e, r;
  initial.crypto_ranges_sent.clear();
  if (!ok(e = forget_packets_before_retry(c, ctx.obs.now))) return r.error = e, r;
  r.error = send_crypto_data(c, kInitialSpace, ctx.obs.now);
  return r;
}

PacketOutcome answer_unknown_version(QuicConnection& c, ByteSlice packet, DatagramContext& ctx) {
  PacketOutcome r;
  r.end_datagram = true;
  if (c.is_client) return r;
  // process_long has checked these lengths. With an 8-byte DCID, the DCID lies at 6 to 13, the
  // SCID length at 14 and the SCID from 15 on.
  const uint8_t dcid_len = packet[5];
  const ByteSlice dcid = packet.sub(6, dcid_len);
  const ByteSlice scid = packet.sub(7 + dcid_len, packet[6 + dcid_len]);
  ByteBuffer reply;
  EngineError e = write_version_negotiation_reply(reply, dcid, scid);
  if (!ok(e)) return r.error = e, r;
  PathState& paths = *c.paths;
  // Remembers whether the provisional record began with this datagram, so that it can be removed
  // again if no reply is sent.
  bool created = false;
  if (ctx.obs.has_address) {
    const uint64_t key = path_key(ctx.obs.address);
    if (!paths.find(key)) {
      ProvisionalAddress& prov = paths.provisional;
      // There is a single provisional slot. While another address holds it, this one gets no
      // answer.
      if (prov.present && prov.key != key) return r;
      if (!prov.present) created = true;
      // The received bytes must be credited before may_send_bytes is asked, since the reply to an
      // unknown address is measured against them.
      if (!ctx.provisional_credited) {
        if (!ok(e = note_provisional_datagram(paths, ctx.obs.address, ctx.obs.datagram_length))) return r.error = e, r;
        ctx.provisional_credited = true;
      }
    }
  }
  if (!may_send_bytes(c, paths, reply.size())) {
    if (created) paths.clear_provisional();
    return r;
  }
  r.error = queue_datagram(c, reply.slice());
  return r;
}

PacketOutcome handle_version_negotiation(QuicConnection& c, const uint8_t* p, ByteSlice packet) {
  PacketOutcome r;
  r.end_datagram = true;
  if (!c.is_client) return r.error = EngineError::Dropped, r;
  // Once a server packet or a Retry was accepted, the version is settled and this packet is
  // ignored.
  if (c.packet_processed || c.retry_received) return r;
  const uint8_t dcid_len = p[5];
  const ByteSlice dcid = packet.sub(6, dcid_len);
  const uint8_t scid_len = p[6 + dcid_len];
  const ByteSlice scid = packet.sub(7 + dcid_len, scid_len);
  const ByteSlice versions = packet.from(7 + dcid_len + scid_len);
  // A genuine reply echoes our IDs with their roles swapped. The list must hold whole 4-byte
  // versions: 8 bytes are two versions, 6 bytes are rejected.
  if (!dcid.equals(c.local_initial_cid.slice()) || !scid.equals(c.destination_cid.slice()) || versions.empty() ||
      versions.len % 4 != 0)
    return r.error = EngineError::Dropped, r;
  // A list that offers version 1 contradicts the refusal of it, so the packet is dropped.
  for (size_t i = 0; i < versions.len; i += 4)
    if (read_be32(versions.ptr + i) == kQuicVersion1) return r.error = EngineError::Dropped, r;
  // No common version exists. The connection closes without a CONNECTION_CLOSE, and the error
  // reaches the caller because the loop keeps any error but Dropped, even with end_datagram set.
  c.closed = true;
  r.error = EngineError::ProtocolViolation;
  return r;
}

PacketOutcome process_long(QuicConnection& c, ByteSlice rest, size_t datagram_length, DatagramContext& ctx) {
  PacketOutcome r;
  r.consumed = rest.len;
  const uint8_t* p = rest.ptr;
  // Checks the header part shared by all versions before the version is looked at, because the two
  // version handlers index the ID lengths directly. Seven bytes are the first byte, four of
  // version and two empty-ID lengths.
  if (rest.len < 7 || p[0] < 0xc0 || p[5] > 20 || size_t(6) + p[5] >= rest.len || p[6 + p[5]] > 20 ||
      size_t(7) + p[5] + p[6 + p[5]] > rest.len)
    return r.error = EngineError::Dropped, r;
  const uint32_t version = read_be32(p + 1);
  if (version == 0) return handle_version_negotiation(c, p, rest);
  if (version != kQuicVersion1) return answer_unknown_version(c, rest, ctx);
  LongHeader h = parse_long_header(rest);
  if (!ok(h.error)) return r.error = EngineError::Dropped, r;
  if (h.type == 3) return process_retry(c, h, rest, ctx);
  // Indexed by types 0 to 2; Retry has already left. 0-RTT shares the application space with
  // 1-RTT.
  static constexpr size_t kSpaceOfType[] = {kInitialSpace, kApplicationSpace, kHandshakeSpace};
  const size_t space = kSpaceOfType[h.type];
  // The size of the whole datagram counts here, not that of the packet, since padding may lie in a
  // coalesced packet.
  if (h.type == 0 && !c.is_client && datagram_length < kMinInitialDatagram) return r.error = EngineError::Dropped, r;
  // Length covers the packet number and the payload: an offset of 30 and a Length of 1170 end the
  // packet at 1200, where the next one begins.
  r.consumed = h.pn_offset + size_t(h.length);
  r.error = process_packet(c, rest.sub(0, r.consumed), h.pn_offset, space, true, h.scid, h.type == 0, ctx,
                           ctx.obs.now);
  if (r.error == EngineError::Dropped) r.error = EngineError::Ok;  // skips only this packet
  return r;
}

// A short header has no length field, so the packet takes all the remaining bytes.
PacketOutcome process_short(QuicConnection& c, ByteSlice rest, DatagramContext& ctx) {
  PacketOutcome r;
  r.consumed = rest.len;
  OptionalU64 sequence;
  size_t cid_len = 0;
  if (!match_short_header(c, rest, &sequence, &cid_len)) {
    r.error = is_stateless_reset(c, rest) ? EngineError::Ok : EngineError::Dropped;
    return r;
  }
  // Holding makes sense once the read keys exist. Without them the packet goes on to open_packet,
  // which drops it.
  if (!client_finished_verified(c) && c.spaces[kApplicationSpace].read_keys.ready) {
    hold_early_packet(c, rest, ctx);
    return r;
  }
  // The sequence number is visible to the frame handlers while this packet is processed and is
  // then restored, whatever the result.
  const OptionalU64 saved = c.packet_dcid_sequence;
  c.packet_dcid_sequence = sequence;
  r.error = process_packet(c, rest, 1 + cid_len, kApplicationSpace, false, ByteSlice(), false, ctx, ctx.obs.now);
  c.packet_dcid_sequence = saved;
  // A reset is built to look like a short-header packet and may even match an ID, so the token is
  // checked again after decryption has failed.
  if (r.error == EngineError::Dropped && is_stateless_reset(c, rest)) r.error = EngineError::Ok;
  return r;
}

// The held 1-RTT packets, once the client's Finished is verified, each as
// if it arrived again in its own datagram.
EngineError process_held_packets(QuicConnection& c, uint64_t now, bool* send_challenges) {
  // Moved out first, so the loop runs over storage that processing cannot change, and the packets
  // are not handled again on the next datagram.
  HeldOneRttPackets held = std::move(c.early_one_rtt);
  c.early_one_rtt = HeldOneRttPackets{};
  const OptionalU64 saved_path = c.current_datagram_path;
  EngineError e = EngineError::Ok;
  for (const HeldPacket& h : held.packets) {
    DatagramContext ctx;
    ctx.obs.now = now;
    ctx.obs.datagram_length = h.datagram_length;
    ctx.obs.address = ByteSlice(held.bytes.data() + h.offset + h.length, h.address_length);
    ctx.obs.has_address = h.has_address;
    if (h.has_address) c.current_datagram_path = OptionalU64{path_key(ctx.obs.address), true};
    PacketOutcome out = process_short(c, ByteSlice(held.bytes.data() + h.offset, h.length), ctx);
    c.current_datagram_path = saved_path;
    *send_challenges = *send_challenges || ctx.obs.send_challenges;
    // An unusable held packet does not stop the others, since each came in its own datagram.
    if (!ok(out.error) && out.error != EngineError::Dropped) {
      e = out.error;
      break;
    }
    if (c.closed) break;
  }
  return e;
}

}  // namespace

LongHeader parse_long_header(ByteSlice b) {
  LongHeader h;
  if (b.len < 7) return h.error = EngineError::Truncated, h;
  if (b[0] < 0xc0) return h.error = EngineError::Malformed, h;
  size_t pos = 5;
  const uint8_t dcid_len = b[pos++];
  if (dcid_len > 20) return h.error = EngineError::Malformed, h;
  // The comparison includes equality because the SCID length byte must still follow; the SCID
  // itself may end exactly at the end of the input.
  if (pos + dcid_len >= b.len) return h.error = EngineError::Truncated, h;
  h.dcid = b.sub(pos, dcid_len);
  pos += dcid_len;
  const uint8_t scid_len = b[pos++];
  if (scid_len > 20) return h.error = EngineError::Malformed, h;
  if (pos + scid_len > b.len) return h.error = EngineError::Truncated, h;
  h.scid = b.sub(pos, scid_len);
  pos += scid_len;
  h.version = read_be32(b.ptr + 1);
  // The IDs are already filled in here, so they are available along with UnknownVersion.
  if (h.version != kQuicVersion1) return h.error = EngineError::UnknownVersion, h;
  // Bits 4 and 5 hold the type: 0xe3 gives 2, a Handshake packet.
  h.type = (b[0] >> 4) & 3;
  if (h.type == 3) {
    if (b.len - pos < kRetryIntegrityTagSize) return h.error = EngineError::Truncated, h;
    h.token = b.sub(pos, b.len - pos - kRetryIntegrityTagSize);
    h.retry_tag = b.from(b.len - kRetryIntegrityTagSize);
    return h;
  }
  Reader r(b.from(pos));
  if (h.type == 0) {
    uint64_t token_len;
    ByteSlice token;
    if (!ok(read_varint(r, &token_len)) || !ok(read_frame_bytes(r, token_len, &token)))
      return h.error = EngineError::Truncated, h;
    h.token = token;
  }
  if (!ok(read_varint(r, &h.length))) return h.error = EngineError::Truncated, h;
  // The reader counts from pos, so its position is added to get an offset in the packet.
  h.pn_offset = pos + r.pos;
  // Compared by subtraction, so a huge Length cannot overflow a sum.
  if (h.length > b.len - h.pn_offset) return h.error = EngineError::Truncated, h;
  return h;
}

EngineError quic_receive_datagram(QuicConnection& c, ByteSlice datagram, uint64_t now, ByteSlice address,
                                  bool has_address) {
  if (!ok(c.sticky_error)) return c.sticky_error;
  // Cleared per call, so the list describes this datagram alone.
  c.streams_touched.clear();
  if (c.closed) {
    // Closing and draining are normal ends: late datagrams are no fault of
    // the peer's (RFC 9000 10.2).
    c.last_time = now;
    answer_after_close(c, datagram.len, address, has_address);
    return c.close_state == CloseState::None ? EngineError::ProtocolViolation : EngineError::Ok;
  }
  // Must precede packet processing: an acknowledgement in the first datagram needs the corrected
  // send times.
  EngineError e = observe_clock(c, now);
  if (!ok(e)) return e;
  c.anti_deadlock_from = now;
  // With active migration disabled, a datagram from another address is ignored before its bytes
  // are counted or its path becomes current.
  if (has_address && c.local_params.disable_active_migration && c.handshake_confirmed && c.active_path.present &&
      path_key(address) != c.active_path.value)
    return EngineError::Ok;
  c.total_bytes_received += datagram.len;
  const OptionalU64 saved_path = c.current_datagram_path;
  if (has_address) c.current_datagram_path = OptionalU64{path_key(address), true};

  DatagramContext ctx;
  ctx.obs.now = now;
  ctx.obs.datagram_length = datagram.len;
  ctx.obs.address = address;
  ctx.obs.has_address = has_address;

  size_t pos = 0;
  while (pos < datagram.len) {
    const ByteSlice rest = datagram.from(pos);
    PacketOutcome out;
    // Neither header form has the 0x40 bit clear, so a stateless reset is all this can be.
    if (rest[0] < 0x40) {
      out.consumed = rest.len;
      out.error = is_stateless_reset(c, rest) ? EngineError::Ok : EngineError::Dropped;
    } else if (rest[0] < 0x80) {
      out = process_short(c, rest, ctx);
    } else {
      out = process_long(c, rest, datagram.len, ctx);
    }
    if (out.error == EngineError::Dropped || out.end_datagram) {
      if (!ok(out.error) && out.error != EngineError::Dropped) e = out.error;
      break;
    }
    if (!ok(out.error)) {
      e = out.error;
      break;
    }
    // Ok with nothing consumed would repeat the same bytes forever. A connection closed by a frame
    // also ends the loop here.
    if (out.consumed == 0 || out.consumed > rest.len || c.closed) break;
    pos += out.consumed;
  }
  // Runs after the loop because the Finished may have come in any packet of this datagram.
  if (ok(e) && !c.closed && !c.early_one_rtt.packets.empty() && client_finished_verified(c))
    e = process_held_packets(c, now, &ctx.obs.send_challenges);
  // Handshake data goes first, then path responses, then challenges. A challenge held back by the
  // amplification limit is no failure of the datagram.
  if (ok(e) && !c.closed) {
    e = send_crypto_data(c, kInitialSpace, now);
    if (ok(e)) e = send_crypto_data(c, kHandshakeSpace, now);
    if (ok(e)) e = send_path_responses(c, now);
    if (ok(e) && ctx.obs.send_challenges) {
      e = send_path_challenges(c, now);
      if (e == EngineError::AmplificationLimited) e = EngineError::Ok;
    }
  }
  // Restored after the sends above, so they still see the path this datagram arrived on.
  c.current_datagram_path = saved_path;
  note_key_phase_acknowledged(c, now);
  return e;
}

}  // namespace vask::quic
