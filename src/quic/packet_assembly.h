// Packet assembly: one payload of frames becomes one protected QUIC version 1
// packet in a datagram of its own at the end of the connection's outbound
// queue, recorded for loss recovery. Packets are never coalesced.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "quic/connection.h"
#include "quic/frame.h"

namespace vask::quic {

// A frame payload shorter than this is padded with zero bytes (PADDING) up
// to it, except STREAM, ACK and CRYPTO frames; header protection needs it.
inline constexpr size_t kMinFramePayload = 20;
// Largest payload of any packet, whatever the peer allows.
inline constexpr uint64_t kMaxPacketPayload = 1136;
// Every datagram carrying a client's Initial, or a server's ack-eliciting
// Initial, is padded to this.
inline constexpr size_t kMinInitialDatagram = 1200;

enum class PacketType : uint8_t { Initial, ZeroRtt, Handshake, OneRtt };

// True when a packet of `type` may carry `frame` (the send and receive rules
// agree: Initial and Handshake carry PADDING, PING, ACK, CRYPTO and the
// transport CONNECTION_CLOSE; 0-RTT no ACK, CRYPTO, NEW_TOKEN, PATH_RESPONSE,
// HANDSHAKE_DONE or application close; 1-RTT everything).
bool frame_allowed_in(PacketType type, const QuicFrame& frame);

// The packet type a send in `space` produces: the application space sends
// 0-RTT while it has only 0-RTT write keys.
PacketType packet_type_for_send(const QuicConnection& c, size_t space);

struct SendResult {
  uint64_t packet_number = 0;
  EngineError error = EngineError::Ok;
};

// Builds, protects and queues one packet carrying `payload` in `space` (0
// Initial, 1 Handshake, 2 application), sent at `now`, and records it as
// sent; an ack-eliciting packet enters bytes in flight and restarts the
// idle timer; a client's first Handshake packet discards its Initial
// space. Returns the packet number used. The caller pads short payloads to
// kMinFramePayload; an Initial of a client, or an ack-eliciting one of a
// server, is padded here so its datagram has kMinInitialDatagram bytes (a
// server's counted against its anti-amplification limit).
// Errors, each leaving the connection, queue and packet numbers untouched:
// the sticky error; ProtocolViolation when closed, without write keys, when
// the datagram would exceed the peer's max_udp_payload_size, or when the
// packet is too short for header protection; AmplificationLimited;
// OutOfMemory. A frame the packet type does not admit is an internal
// invariant violation.
SendResult send_packet(QuicConnection& c, size_t space, ByteSlice payload, bool ack_eliciting, uint64_t now);

// send_packet for a payload given as `count` pieces that follow one another
// (frames, or a frame's header and its data), so no piece is copied before
// it is sealed.
SendResult send_packet_pieces(QuicConnection& c, size_t space, const ByteSlice* pieces, size_t count,
                              bool ack_eliciting, uint64_t now);

// Appends a datagram built elsewhere (a Version Negotiation reply) to the
// queue with the same accounting as send_packet. OutOfMemory, nothing queued.
EngineError queue_datagram(QuicConnection& c, ByteSlice datagram);

// Adds n to the bytes-sent counter of the path the next datagram goes to
// (current datagram path, else active path; path table, else provisional
// address; else nothing).
void count_bytes_sent(QuicConnection& c, uint64_t n);

// The length of the next 1-RTT packet's header (through the packet number).
uint64_t one_rtt_header_length(const QuicConnection& c);

// The largest payload one packet of `space` may carry.
uint64_t packet_payload_budget(const QuicConnection& c, size_t space);

// The payload length at which the next Initial packet fills a 1200-byte
// datagram; 0 when the header alone reaches it. ProtocolViolation
// for a token of 2^62 bytes or more.
EngineError crypto_frame_room(const QuicConnection& c, uint64_t* room);

// The same for the next packet of a long-header space (Initial or
// Handshake; only an Initial carries the token).
EngineError long_header_fill_room(const QuicConnection& c, size_t space, uint64_t* room);

// Pads a single-frame payload with zero bytes to kMinFramePayload.
// OutOfMemory.
EngineError pad_to_minimum(ByteBuffer& payload);

}  // namespace vask::quic
