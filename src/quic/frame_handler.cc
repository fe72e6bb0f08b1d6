/*
 * Applies a decoded frame to the connection. handle_frame first checks that the packet type may
 * carry the frame, then dispatches on its kind, to helpers here or to the stream, path and
 * connection ID modules. CRYPTO data takes the longest path: it is compared with stored bytes,
 * merged into the space's in-order buffer or parked as a segment, and then the handshake is run.
 * Replies are mostly not sent from here but noted on the connection, as in credit_resend.
 */
#include "quic/frame_handler.h"

#include <cstdlib>
#include <cstring>

#include "common/invariant.h"
#include "quic/ack_processing.h"
#include "quic/connection_ids.h"
#include "quic/flow_control.h"
#include "quic/loss_repair.h"
#include "quic/packet_assembly.h"
#include "quic/path_validation.h"
#include "quic/paths.h"
#include "quic/send_flush.h"
#include "quic/stream_frames.h"
#include "quic/streams.h"
#include "quic/tls_host.h"

namespace vask::quic {
namespace {

// The header form matters only in the application space, where it tells 0-RTT from 1-RTT.
PacketType received_packet_type(size_t space, bool is_long) {
  if (space == kInitialSpace) return PacketType::Initial;
  if (space == kHandshakeSpace) return PacketType::Handshake;
  return is_long ? PacketType::ZeroRtt : PacketType::OneRtt;
}

// Bytes of [offset, offset + data.len) that overlap [lo, lo + stored.len)
// must be equal.
bool overlap_matches(uint64_t offset, ByteSlice data, uint64_t lo, ByteSlice stored) {
  // Data at 10 of length 5 against 12 stored bytes from 0 gives a = 10 and b = 12, so two bytes
  // are compared. Ranges that don't meet, or are empty, give a >= b and count as matching.
  const uint64_t end = offset + data.len, hi = lo + stored.len;
  const uint64_t a = offset > lo ? offset : lo, b = end < hi ? end : hi;
  if (a >= b) return true;
  return std::memcmp(data.ptr + (a - offset), stored.ptr + (a - lo), size_t(b - a)) == 0;
}

EngineError receive_crypto_data(PacketSpace& s, ByteSlice bytes) {
  if (s.crypto_received.size() + bytes.len > kMaxCryptoBytes) return EngineError::CryptoBufferExceeded;
  return s.crypto_received.append(bytes);
}

// Appends the part of [offset, offset + data.len) above the contiguous end.
EngineError append_in_order(PacketSpace& s, uint64_t offset, ByteSlice data) {
  const uint64_t end = offset + data.len;
  // Callers must pass an offset at or below the contiguous end, or skip would wrap. With the end
  // at 100, data at 90 of length 30 skips 10 bytes, appends 20 and moves the end to 120. Data
  // wholly below the end is a plain retransmission and changes nothing.
  if (end <= s.crypto_contiguous_end) return EngineError::Ok;
  const size_t skip = size_t(s.crypto_contiguous_end - offset);
  EngineError e = receive_crypto_data(s, data.from(skip));
  if (e == EngineError::CryptoBufferExceeded) return EngineError::ProtocolViolation;
  if (!ok(e)) return e;
  // Moved only after the append succeeded, so the end never claims bytes that were not stored.
  s.crypto_contiguous_end = end;
  return EngineError::Ok;
}

// Merges parked segments that the contiguous end has reached. Each merge may bring another within
// reach, so the scan restarts after every removal: with the end at 120, a segment 120..130 moves
// it to 130, and then one at 125..140 adds its last 10 bytes. A segment already covered is just
// freed.
EngineError drain_segments(PacketSpace& s) {
  bool changed = true;
  while (changed) {
    changed = false;
    for (size_t i = 0; i < s.crypto_segments.size(); ++i) {
      CryptoSegment seg = s.crypto_segments[i];
      if (seg.offset > s.crypto_contiguous_end) continue;
      EngineError e = append_in_order(s, seg.offset, ByteSlice(seg.data, seg.length));
      if (!ok(e)) return e;
      // Freed only once its bytes are in the buffer; when the append fails, the list still owns
      // the segment.
      std::free(seg.data);
      s.crypto_segments.erase(i);
      changed = true;
      break;
    }
  }
  return EngineError::Ok;
}

EngineError handle_close_request(QuicConnection& c, const TransportCloseRequest& close, EngineError e) {
  if (close.requested && !c.closed) {
    // If the CONNECTION_CLOSE can't be sent, the connection is still marked closed here. The error
    // from applying the frame is returned either way.
    if (!ok(send_connection_close(c, false, close.error_code, ByteSlice(close.reason, std::strlen(close.reason)))))
      c.closed = true;
  }
  return e;
}

EngineError handle_ack(QuicConnection& c, const QuicFrame& f, size_t space, uint64_t now) {
  PacketSpace& s = c.spaces[space];
  recovery::PeerAckParameters peer{c.peer_params.ack_delay_exponent, c.peer_params.max_ack_delay};
  EngineError e = recovery::process_ack(f, space, s.next_packet_number, peer, s.recovery, c.rtt, c.cc, now,
                                        &c.ack_outcome);
  // The steps share c.ack_outcome: process_ack fills it, then the acknowledged packets are settled
  // before the lost ones are repaired. A failure stops the remaining steps.
  if (!ok(e)) return e;
  if (!ok(e = settle_acked_packets(c, space, c.ack_outcome.newly_acked))) return e;
  return repair_lost_packets(c, space, c.ack_outcome.lost, now);
}

EngineError handle_crypto(QuicConnection& c, const QuicFrame& f, size_t space, uint64_t now) {
  PacketSpace& s = c.spaces[space];
  uint64_t end;
  if (__builtin_add_overflow(f.offset, uint64_t(f.data.len), &end)) return EngineError::ProtocolViolation;
  // Compared from offset 0, because the received buffer holds the CRYPTO stream from its start.
  // Parked segments are checked as well, and all of this comes before reassembly so that
  // conflicting data changes nothing.
  if (!overlap_matches(f.offset, f.data, 0, s.crypto_received.slice())) return EngineError::ProtocolViolation;
  for (const CryptoSegment& seg : s.crypto_segments)
    if (!overlap_matches(f.offset, f.data, seg.offset, ByteSlice(seg.data, seg.length)))
      return EngineError::ProtocolViolation;
  EngineError e = reassemble_crypto(s, f.offset, f.data);
  if (!ok(e)) return e;
  return receive_handshake_data(c, space, now);
}

EngineError handle_new_connection_id(QuicConnection& c, const QuicFrame& f) {
  return apply_new_connection_id(c, f.sequence_number, f.retire_prior_to, f.connection_id, f.stateless_reset_token);
}

EngineError handle_connection_close(QuicConnection& c, const QuicFrame& f) {
  // The first close received supplies the stored details; a repeat can't overwrite them. The
  // reason is cut to kMaxCloseReason and copied first, since that is the step that can fail, and
  // present is set last.
  if (!c.close_info.present) {
    const size_t n = f.reason.len < kMaxCloseReason ? f.reason.len : kMaxCloseReason;
    EngineError e = c.close_info.reason.assign(f.reason.sub(0, n));
    if (!ok(e)) return e;
    c.close_info.error_code = f.error_code;
    c.close_info.is_application = f.is_application;
    c.close_info.present = true;
  }
  // A connection that was already closed keeps its close state.
  if (!c.closed) c.close_state = CloseState::Draining;
  c.closed = true;
  return EngineError::Ok;
}

// The stream limit goes out again as it stands for a stream whose credit
// the peer reports exhausted (its credit entry exists once data arrived).
EngineError answer_stream_data_blocked(QuicConnection& c, uint64_t id, EngineError applied) {
  // Without a credit entry there is no limit to repeat, so nothing is queued.
  if (!ok(applied) || !c.receive_credits.find(id)) return applied;
  return c.credit_resend.max_stream_data.insert(id);
}

EngineError handle_handshake_done(QuicConnection& c) {
  if (!c.is_client) return EngineError::ProtocolViolation;
  // A repeated frame is harmless: the spaces are discarded only on the first one.
  if (c.handshake_confirmed) return EngineError::Ok;
  c.handshake_confirmed = true;
  discard_packet_space(c, kInitialSpace);
  discard_packet_space(c, kHandshakeSpace);
  return EngineError::Ok;
}

}  // namespace

EngineError reassemble_crypto(PacketSpace& s, uint64_t offset, ByteSlice data) {
  uint64_t end;
  if (__builtin_add_overflow(offset, uint64_t(data.len), &end)) return EngineError::ProtocolViolation;
  if (end <= s.crypto_contiguous_end) return EngineError::Ok;
  // Data touching or overlapping the contiguous end goes straight to the buffer and may release
  // parked segments; data beyond a gap is copied below.
  if (offset <= s.crypto_contiguous_end) {
    EngineError e = append_in_order(s, offset, data);
    if (!ok(e)) return e;
    return drain_segments(s);
  }
  if (s.crypto_segments.size() >= kMaxCryptoSegments) return EngineError::ProtocolViolation;
  // Overlapping segments count in full. With 60000 bytes in order and 5000 parked, 1000 more would
  // make 66000, above 65536, and is refused.
  uint64_t pending = s.crypto_received.size() + data.len;
  for (const CryptoSegment& seg : s.crypto_segments) pending += seg.length;
  if (pending > kMaxCryptoBytes) return EngineError::ProtocolViolation;
  // Finds the insertion point that keeps the segments sorted by offset; an equal offset goes in
  // front of the existing one.
  size_t at = 0;
  while (at < s.crypto_segments.size() && s.crypto_segments[at].offset < offset) ++at;
  // Room is reserved before the copy is allocated, so the push_back below needs no growth and the
  // copy can't leak on a failed insertion.
  EngineError e = s.crypto_segments.reserve(s.crypto_segments.size() + 1);
  if (!ok(e)) return e;
  auto* copy = static_cast<uint8_t*>(std::malloc(data.len ? data.len : 1));
  if (!copy) return EngineError::OutOfMemory;
  if (data.len) std::memcpy(copy, data.ptr, data.len);
  // An empty slot is added at the end, the tail shifts up by one and the new segment fills the
  // gap. The list now owns copy until drain_segments frees it.
  VASK_INVARIANT(ok(s.crypto_segments.push_back(CryptoSegment{})));
  CryptoSegment* segs = s.crypto_segments.data();
  std::memmove(segs + at + 1, segs + at, (s.crypto_segments.size() - 1 - at) * sizeof(CryptoSegment));
  segs[at] = CryptoSegment{offset, copy, data.len};
  return EngineError::Ok;
}

void discard_packet_space(QuicConnection& c, size_t space) {
  PacketSpace& s = c.spaces[space];
  s.read_keys.clear();
  s.write_keys.clear();
  recovery::discard_recovery_space(s.recovery, c.cc);
  s.crypto_ranges_sent.clear();
  send_stream_release(s.crypto_send);
  recovery::received_clear(s.received);
}

EngineError store_new_token(QuicConnection& c, ByteSlice token) {
  // Copied because the token is a slice of the packet payload. Allocating before the eviction
  // means that running out of memory here costs no stored token.
  auto* copy = static_cast<uint8_t*>(std::malloc(token.len ? token.len : 1));
  if (!copy) return EngineError::OutOfMemory;
  if (token.len) std::memcpy(copy, token.ptr, token.len);
  if (c.tokens.size() >= kMaxTokens) {
    // The list owns its tokens through const slices, hence the cast. Index 0 is the oldest, as new
    // tokens are appended.
    std::free(const_cast<uint8_t*>(c.tokens[0].ptr));
    c.tokens.erase(0);
  }
  EngineError e = c.tokens.push_back(ByteSlice(copy, token.len));
  if (!ok(e)) std::free(copy);
  return e;
}

bool ack_eliciting(FrameKind k) {
  return k != FrameKind::Padding && k != FrameKind::Ack && k != FrameKind::ConnectionClose;
}

EngineError handle_frame(QuicConnection& c, const QuicFrame& f, size_t space, bool is_long, uint64_t now) {
  // Must stay ahead of the switch, so that a disallowed frame has no effect.
  if (!frame_allowed_in(received_packet_type(space, is_long), f)) return EngineError::ProtocolViolation;
  StreamTable& t = *c.streams;
  TransportCloseRequest close;
  switch (f.kind) {
    case FrameKind::Padding:
    case FrameKind::Ping:
      return EngineError::Ok;
    case FrameKind::Ack:
      return handle_ack(c, f, space, now);
    case FrameKind::Crypto:
      return handle_crypto(c, f, space, now);
    case FrameKind::NewToken:
      if (!c.is_client) return EngineError::ProtocolViolation;
      return store_new_token(c, f.token);
    case FrameKind::Stream:
      return apply_stream_frame(c, t, f.stream_id, f.offset, f.data, f.fin);
    case FrameKind::ResetStream:
      return apply_reset_stream_frame(c, t, f.stream_id, f.error_code, f.final_size);
    case FrameKind::StopSending:
      // close is passed by reference, and the apply call that fills it in finishes before
      // handle_close_request runs its body.
      return handle_close_request(c, close, apply_stop_sending_frame(c, t, f.stream_id, f.error_code, &close));
    case FrameKind::StreamDataBlocked:
      return answer_stream_data_blocked(
          c, f.stream_id, handle_close_request(c, close, apply_stream_data_blocked_frame(c, t, f.stream_id, &close)));
    case FrameKind::MaxStreamData:
      return apply_max_stream_data_frame(c, t, f.stream_id, f.maximum);
    case FrameKind::MaxData:
      apply_max_data(c, f.maximum);
      return EngineError::Ok;
    case FrameKind::MaxStreams:
      return apply_max_streams_frame(c, f.bidirectional, f.maximum);
    case FrameKind::DataBlocked:
      // A blocked peer may have lost our last credit: it gets the limit
      // again as it stands.
      c.credit_resend.max_data = true;
      return EngineError::Ok;
    case FrameKind::StreamsBlocked: {
      EngineError e = apply_streams_blocked_frame(f.maximum);
      // Only an accepted limit makes the stream credit owed again, for the direction the peer
      // named.
      if (ok(e)) (f.bidirectional ? c.credit_resend.max_streams_bidi : c.credit_resend.max_streams_uni) = true;
      return e;
    }
    case FrameKind::NewConnectionId:
      return handle_new_connection_id(c, f);
    case FrameKind::RetireConnectionId:
      return apply_retire_connection_id(c, f.sequence_number);
    case FrameKind::PathChallenge:
      // Answered at the end of the datagram, when the anti-amplification
      // limit allows (path_validation.h).
      return queue_path_response(c, f.path_data.ptr);
    // Just the pointer is passed; the decoder guarantees the 8 bytes behind it.
    case FrameKind::PathResponse:
      return apply_path_response(c, *c.paths, f.path_data.ptr);
    case FrameKind::ConnectionClose:
      return handle_connection_close(c, f);
    case FrameKind::HandshakeDone:
      return handle_handshake_done(c);
  }
  // Reached only by a kind outside the enumeration, since every listed one returns above.
  return EngineError::ProtocolViolation;
}

}  // namespace vask::quic
