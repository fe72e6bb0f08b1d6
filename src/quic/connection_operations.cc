/*
 * Implements the commands of the layers above as thin steps over the stream, path, packet and
 * close modules. Most of them only change connection state or queue frames; packets are built
 * directly here for CONNECTION_CLOSE and NEW_TOKEN. Stream commands find or create their record
 * first, and that lookup can itself demand that the connection be closed, which close_if_requested
 * carries out. Built datagrams lie back to back in datagram_bytes, with their lengths and
 * destinations in parallel arrays, until the caller clears them.
 */
#include "quic/connection_operations.h"

#include <cstring>

#include "quic/flow_control.h"
#include "quic/frame_writer.h"
#include "quic/packet_assembly.h"
#include "quic/paths.h"
#include "quic/send_flush.h"
#include "quic/send_stream.h"
#include "quic/stream_id.h"
#include "quic/streams.h"
#include "quic/transport_error_codes.h"
#include "quic/varint.h"

namespace vask::quic {

size_t quic_datagram_count(const QuicConnection& c) { return c.datagram_lengths.size(); }

OutboundDatagram quic_datagram_at(const QuicConnection& c, size_t i) {
  size_t offset = 0;
  // A datagram's start is the sum of the lengths before it: with lengths 1200, 1200 and 300, index
  // 2 starts at byte 2400.
  for (size_t k = 0; k < i; ++k) offset += size_t(c.datagram_lengths[k]);
  return OutboundDatagram{ByteSlice(c.datagram_bytes.data() + offset, size_t(c.datagram_lengths[i])),
                          c.datagram_destinations[i]};
}

bool quic_next_datagram(const QuicConnection& c, DatagramCursor& cursor, OutboundDatagram* out) {
  if (cursor.index >= c.datagram_lengths.size()) return false;
  const size_t n = size_t(c.datagram_lengths[cursor.index]);
  *out = OutboundDatagram{ByteSlice(c.datagram_bytes.data() + cursor.offset, n),
                          c.datagram_destinations[cursor.index]};
  // The cursor carries the running offset, so a full walk does not sum the lengths again. It is
  // valid only while the queue is not cleared; start a new one after that.
  cursor.offset += n;
  ++cursor.index;
  return true;
}

void quic_clear_datagrams(QuicConnection& c) { clear_outbound_datagrams(c); }

// Carries out a close that a stream lookup asked for and passes e through, so callers can return
// it directly. If the CONNECTION_CLOSE cannot be sent, the connection is still marked closed,
// because its state can no longer be continued.
static EngineError close_if_requested(QuicConnection& c, const TransportCloseRequest& close, EngineError e) {
  if (close.requested && !c.closed &&
      !ok(send_connection_close(c, false, close.error_code, ByteSlice(close.reason, std::strlen(close.reason)))))
    c.closed = true;
  return e;
}

EngineError quic_open_stream(QuicConnection& c, bool bidirectional, uint64_t* id) {
  const PeerStreamLimit& l = bidirectional ? c.peer_stream_limit_bidi : c.peer_stream_limit_uni;
  // The low two bits of a stream ID hold the initiator and the direction, the rest a counter per
  // type. A server that has opened two unidirectional streams gets (2 << 2) | 2 | 1 = 11 next,
  // after 3 and 7.
  const uint64_t candidate = (l.opened << 2) | (bidirectional ? 0 : 2) | (c.is_client ? 0 : 1);
  TransportCloseRequest close;
  Found<QuicStream> f = get_or_open_stream(c, *c.streams, candidate, &close);
  if (!ok(f.error)) return close_if_requested(c, close, f.error);
  *id = candidate;
  return EngineError::Ok;
}

EngineError quic_stream_write(QuicConnection& c, uint64_t id, ByteSlice bytes, bool fin) {
  // Refused before the lookup, so that no send record is created for a stream on which only the
  // peer may send.
  if (is_unidirectional(id) && !is_locally_initiated(id, c.is_client)) return EngineError::StreamStateError;
  TransportCloseRequest close;
  Found<QuicStream> f = get_or_open_stream(c, *c.streams, id, &close);
  if (!ok(f.error)) return close_if_requested(c, close, f.error);
  return queue_stream_data(*f.record, bytes, fin);
}

StreamReadable quic_stream_readable(const QuicConnection& c, uint64_t id) {
  StreamReadable r;
  const QuicRecvStream* s = c.streams->recv.find(id);
  if (!s) return r;
  r.exists = true;
  r.bytes = unread_bytes(*s);
  // This can be true while bytes is still non-empty: it tells that nothing more will arrive, not
  // that everything was read.
  r.fin = s->final_size_known && s->contiguous_offset == s->final_size;
  r.reset = s->reset_received;
  r.reset_code = s->reset_error_code;
  return r;
}

void quic_stream_take(QuicConnection& c, uint64_t id, uint64_t n) { consume_stream_bytes_by_id(*c.streams, id, n); }

void quic_stream_credit(QuicConnection& c, uint64_t id, uint64_t n) {
  QuicRecvStream* s = c.streams->recv.find(id);
  if (!s) return;
  // Credit may not run ahead of what was taken out of the buffer. With read_offset 500 and
  // credited_offset 420, a call with n = 100 credits 80; the guard keeps the subtraction from
  // wrapping.
  const uint64_t room = s->read_offset > s->credited_offset ? s->read_offset - s->credited_offset : 0;
  if (n > room) n = room;
  s->credited_offset += n;
  update_receive_credit(c, id, *s, n);
}

void quic_stream_credit_all(QuicConnection& c, uint64_t id) { consume_all_received(c, *c.streams, id, nullptr); }

bool quic_stream_retire(QuicConnection& c, uint64_t id) {
  TransportCloseRequest close;
  const bool retired = retire_stream(c, *c.streams, id, &close);
  // The outcome of the close is not reported; the caller learns only whether the receive half is
  // gone and sees the close in c.closed.
  close_if_requested(c, close, EngineError::Ok);
  return retired;
}

EngineError quic_stream_reset(QuicConnection& c, uint64_t id, uint64_t error_code) {
  if (is_unidirectional(id) && !is_locally_initiated(id, c.is_client)) return EngineError::StreamStateError;
  TransportCloseRequest close;
  Found<QuicStream> f = get_or_open_stream(c, *c.streams, id, &close);
  if (!ok(f.error)) return close_if_requested(c, close, f.error);
  reset_send_stream(*f.record, error_code);
  return EngineError::Ok;
}

EngineError quic_stream_stop_sending(QuicConnection& c, uint64_t id, uint64_t error_code) {
  return queue_stop_sending(c, id, error_code);
}

EngineError quic_close(QuicConnection& c, bool is_application, uint64_t error_code, ByteSlice reason) {
  // The code is written as a QUIC varint, which cannot hold a larger value.
  if (error_code > kVarintMax) return EngineError::TooLarge;
  return send_connection_close(c, is_application, error_code, reason);
}

EngineError quic_request_key_update(QuicConnection& c) {
  if (local_key_update_refusal(c)) return EngineError::LocalProtocol;
  return rotate_send_keys(c);
}

namespace {

// The receive errors that close the connection, with their transport codes.
struct ClosingReceiveError {
  EngineError error;
  uint64_t code;
};
constexpr ClosingReceiveError kClosingReceiveErrors[] = {
    {EngineError::FlowControlError, kFlowControlError},
    {EngineError::ProtocolViolation, kProtocolViolation},
    {EngineError::StreamLimitError, kStreamLimitError},
    {EngineError::StreamStateError, kStreamStateError},
    // Buffering more than we allow is our limit, not a peer's protocol fault.
    {EngineError::StreamBufferExceeded, kInternalError},
    {EngineError::FinalSizeError, kFinalSizeError},
};

}  // namespace

bool quic_transport_error_code(EngineError e, uint64_t* code) {
  for (const ClosingReceiveError& k : kClosingReceiveErrors) {
    if (k.error != e) continue;
    *code = k.code;
    return true;
  }
  return false;
}

EngineError quic_close_after_receive_error(QuicConnection& c, EngineError e) {
  uint64_t code;
  if (!quic_transport_error_code(e, &code)) return EngineError::Ok;
  const char* name = engine_error_name(e);
  EngineError sent = send_connection_close(c, false, code, ByteSlice(name, std::strlen(name)));
  // Set even when the send failed: after such an error the receive state cannot be trusted to
  // continue, so only the notice to the peer is lost.
  c.closed = true;
  return sent;
}

EngineError quic_issue_connection_id(QuicConnection& c, uint64_t sequence, ByteSlice cid, const uint8_t token[16],
                                     uint64_t retire_prior_to) {
  if (cid.len < 1 || cid.len > kMaxConnectionIdLength || sequence == 0 || retire_prior_to > sequence ||
      sequence <= c.largest_issued_local_sequence || c.local_cids.contains(sequence) ||
      cid.equals(c.local_initial_cid.slice()))
    return EngineError::ProtocolViolation;
  // Starts with the new ID, plus the initial one if it is neither retired nor about to be. With a
  // peer limit of 2, the first issued ID gives 2 and passes; a second gives 3 and is refused,
  // unless retire_prior_to is 1, which drops the initial ID and gives 2 again.
  uint64_t active = (!c.initial_cid_retired && retire_prior_to == 0) ? 2 : 1;
  for (size_t i = 0; i < c.local_cids.slot_count(); ++i) {
    const auto& slot = c.local_cids.slot(i);
    if (!slot.used) continue;
    if (slot.value.cid.slice().equals(cid)) return EngineError::ProtocolViolation;
    // IDs below retire_prior_to do not count, since this frame asks the peer to give them up.
    if (!slot.value.retired && slot.key >= retire_prior_to) ++active;
  }
  if (active > c.peer_params.active_connection_id_limit) return EngineError::ProtocolViolation;
  LocalCidEntry entry{};
  std::memcpy(entry.cid.bytes, cid.ptr, cid.len);
  entry.cid.length = uint8_t(cid.len);
  std::memcpy(entry.reset_token, token, 16);
  EngineError e = c.local_cids.put(sequence, entry);
  if (!ok(e)) return e;
  // The ID and the frame that announces it must exist together, so the first insert is undone when
  // the second fails. The sequence and the generation move only after both succeeded, which lets
  // the caller retry with the same sequence.
  if (!ok(e = c.new_cid_to_send.put(sequence, NewConnectionIdOwed{retire_prior_to, false}))) {
    c.local_cids.erase(sequence);
    return e;
  }
  c.largest_issued_local_sequence = sequence;
  ++c.local_cid_generation;
  return EngineError::Ok;
}

EngineError quic_challenge_path(QuicConnection& c, ByteSlice address, const uint8_t data[8]) {
  if (address.empty()) return EngineError::ProtocolViolation;
  // The table turns the address into a numeric key, which the challenge stores as its destination.
  // The key stays in the table if recording the challenge is then refused.
  PathKeyResult k = intern_peer_address(*c.paths, address);
  if (!ok(k.error)) return k.error;
  return record_path_challenge(c, data, OptionalU64{k.key, true});
}

EngineError quic_send_new_token(QuicConnection& c, ByteSlice token) {
  if (c.is_client || !c.handshake_confirmed || token.empty()) return EngineError::LocalProtocol;
  ByteBuffer f;
  EngineError e = write_new_token(f, token);
  // A short token is padded up to the minimum payload before the packet is sealed.
  if (ok(e)) e = pad_to_minimum(f);
  if (!ok(e)) return e;
  return send_packet(c, kApplicationSpace, f.slice(), true, c.last_time).error;
}

}  // namespace vask::quic
