/*
 * Queues answers to path challenges and sends each as its own padded 1-RTT packet on the path
 * recorded with it. Answers wait in pending_path_responses until write keys exist and the sending
 * limits allow them, and leave the queue only once sent.
 */
#include "quic/path_validation.h"

#include <cstring>

#include "quic/anti_amplification.h"
#include "quic/frame_writer.h"
#include "quic/packet_assembly.h"

namespace vask::quic {

EngineError pad_path_probe(const QuicConnection& c, ByteBuffer& payload) {
  uint64_t datagram = kPathProbeDatagram;
  if (c.peer_params.max_udp_payload_size < datagram) datagram = c.peer_params.max_udp_payload_size;
  const uint64_t overhead = one_rtt_header_length(c) + kAeadTagSize;
  // Full padding is skipped when the payload already fills the datagram, which also keeps the
  // subtraction below from wrapping, or when the path may not send that much. For a 1200-byte
  // target, 30 bytes of overhead and a 9-byte payload, 1161 zeros are added.
  if (datagram <= overhead + payload.size() || !may_send_bytes(c, *c.paths, datagram))
    return pad_to_minimum(payload);
  const size_t n = size_t(datagram - overhead - payload.size());
  uint8_t* p = payload.grow_uninit(n);
  if (!p) return EngineError::OutOfMemory;
  std::memset(p, 0, n);
  return EngineError::Ok;
}

EngineError queue_path_response(QuicConnection& c, const uint8_t data[8]) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | data[i];
  const OptionalU64 path = c.current_datagram_path.present ? c.current_datagram_path : c.active_path;
  Vec<PendingPathResponse>& owed = c.pending_path_responses;
  // A full queue gives up its oldest answer, so a flood of challenges cannot grow it.
  if (owed.size() >= kMaxPendingPathResponses) owed.erase(0);
  return owed.push_back(PendingPathResponse{v, path});
}

EngineError send_path_responses(QuicConnection& c, uint64_t now) {
  Vec<PendingPathResponse>& owed = c.pending_path_responses;
  if (owed.empty() || !c.spaces[kApplicationSpace].write_keys.ready) return EngineError::Ok;
  const OptionalU64 saved = c.current_datagram_path;
  EngineError e = EngineError::Ok;
  size_t sent = 0;
  for (; sent < owed.size(); ++sent) {
    uint8_t data[8];
    for (int i = 0; i < 8; ++i) data[i] = uint8_t(owed[sent].data >> (56 - 8 * i));
    // send_packet takes its destination from this field, so it is borrowed for each answer and
    // restored after the loop, on failure too.
    c.current_datagram_path = owed[sent].path;
    ByteBuffer f;
    e = write_path_response(f, data);
    if (ok(e)) e = pad_path_probe(c, f);
    if (ok(e)) e = send_packet(c, kApplicationSpace, f.slice(), true, now).error;
    if (!ok(e)) break;
  }
  c.current_datagram_path = saved;
  for (size_t i = 0; i < sent; ++i) owed.erase(0);
  // Hitting the amplification limit is not an error: the unsent answers stay queued, in order, for
  // a later call.
  return e == EngineError::AmplificationLimited ? EngineError::Ok : e;
}

}  // namespace vask::quic
