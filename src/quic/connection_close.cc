/*
 * Closes a connection and answers datagrams that still arrive afterwards. send_connection_close
 * sends one close packet in each space that has write keys and keeps copies of the resulting
 * datagrams in c.closing. Once the state is Closing, answer_after_close replays those copies ever
 * more rarely, within the amplification limit.
 */
#include "quic/connection_close.h"

#include <cstring>

#include "quic/anti_amplification.h"
#include "quic/frame_writer.h"
#include "quic/packet_assembly.h"
#include "quic/paths.h"
#include "quic/wyhash.h"

namespace vask::quic {
namespace {

// Copies the datagram just queued into the closing-period store; a failed
// copy only means it is not repeated.
void keep_last_datagram(QuicConnection& c) {
  const uint64_t n = c.datagram_lengths.back();
  const uint8_t* d = c.datagram_bytes.data() + (c.datagram_bytes.size() - size_t(n));
  ClosingDatagrams& k = c.closing;
  const size_t before = k.bytes.size();
  if (!ok(k.bytes.append(d, size_t(n)))) return;
  // bytes and lengths must stay in step, because the replay finds each datagram by summing the
  // lengths before it.
  if (!ok(k.lengths.push_back(n))) k.bytes.truncate(before);
}

EngineError send_close_in(QuicConnection& c, size_t space, bool is_application, uint64_t error_code,
                          ByteSlice reason) {
  const bool app_frame = is_application && space == kApplicationSpace;
  // Outside 1-RTT packets an application close could expose application
  // state: it goes as a transport close without its reason.
  const bool converted = is_application && !app_frame;
  ByteBuffer f;
  EngineError e = write_connection_close(f, app_frame, converted ? kApplicationErrorCode : error_code, 0,
                                         converted ? ByteSlice() : reason);
  if (ok(e)) e = pad_to_minimum(f);
  if (ok(e) && c.is_client && space == kInitialSpace) {
    uint64_t room = 0;
    e = crypto_frame_room(c, &room);
    // Fills a client's Initial packet up to the room available; the zero bytes are PADDING frames.
    if (ok(e) && f.size() < room) {
      const size_t n = size_t(room - f.size());
      uint8_t* p = f.grow_uninit(n);
      if (!p) return EngineError::OutOfMemory;
      std::memset(p, 0, n);
    }
  }
  if (!ok(e)) return e;
  SendResult r = send_packet(c, space, f.slice(), false, c.last_time);
  if (!ok(r.error)) return r.error;
  keep_last_datagram(c);
  return EngineError::Ok;
}

}  // namespace

EngineError send_connection_close(QuicConnection& c, bool is_application, uint64_t error_code, ByteSlice reason) {
  if (c.closed) return EngineError::Ok;
  EngineError first_error = EngineError::ProtocolViolation;  // no space has write keys
  bool sent = false;
  for (size_t space : {kInitialSpace, kHandshakeSpace, kApplicationSpace}) {
    if (!c.spaces[space].write_keys.ready) continue;
    EngineError e = send_close_in(c, space, is_application, error_code, reason);
    if (ok(e))
      sent = true;
    else if (!sent)
      first_error = e;
  }
  // closed stays false on this path, so a later call can try again.
  if (!sent) return first_error;
  c.closed = true;
  c.close_state = CloseState::Closing;
  return EngineError::Ok;
}

void answer_after_close(QuicConnection& c, uint64_t datagram_length, ByteSlice address, bool has_address) {
  if (c.close_state != CloseState::Closing || c.closing.lengths.empty()) return;
  OptionalU64 path = c.active_path;
  if (has_address) {
    PathRecord* known = c.paths->find(path_key(address));
    // A matching key is not enough: the stored address bytes must match too, else the datagram is
    // neither counted nor answered.
    if (!known || !known->address_slice().equals(address)) return;
    uint64_t sum;
    known->bytes_received = __builtin_add_overflow(known->bytes_received, datagram_length, &sum) ? UINT64_MAX : sum;
    path = OptionalU64{path_key(address), true};
  }
  c.total_bytes_received += datagram_length;
  const uint64_t n = ++c.closing.received;
  // A power of two shares no bit with the number before it: 4 & 3 is 0, but 6 & 5 is 4.
  if ((n & (n - 1)) != 0) return;  // answer the 1st, 2nd, 4th, 8th, ...
  const OptionalU64 saved = c.current_datagram_path;
  // may_send_bytes judges by this path, so it is set for the replay and restored afterwards.
  c.current_datagram_path = path;
  size_t offset = 0;
  for (uint64_t len : c.closing.lengths) {
    // A datagram over the limit is skipped, and a shorter one after it may still go; a queueing
    // failure ends the replay.
    if (may_send_bytes(c, *c.paths, len) &&
        !ok(queue_datagram(c, ByteSlice(c.closing.bytes.data() + offset, size_t(len)))))
      break;
    offset += size_t(len);
  }
  c.current_datagram_path = saved;
}

}  // namespace vask::quic
