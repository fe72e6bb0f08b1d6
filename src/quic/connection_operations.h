// What the layers above a QUIC connection call: the outbound datagram
// queue, stream reads and writes for the HTTP/3 layer, close, key update,
// connection IDs, path challenges and NEW_TOKEN. None of them flushes;
// callers run send_pending_frames (send_flush.h) afterwards where the
// command owes frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "common/vec.h"
#include "quic/connection.h"

namespace vask::quic {

// One queued datagram; data borrows the queue until it is cleared.
// destination absent: the connection's default peer address.
struct OutboundDatagram {
  ByteSlice data;
  OptionalU64 destination;
};

size_t quic_datagram_count(const QuicConnection& c);
// Datagram i (< quic_datagram_count) of the queue, in the order built.
// It costs O(i); drain the queue with quic_next_datagram.
OutboundDatagram quic_datagram_at(const QuicConnection& c, size_t i);
// Walks the queue in order: fills *out and advances the cursor; false once
// every datagram was visited.
struct DatagramCursor {
  size_t index = 0;
  size_t offset = 0;
};
bool quic_next_datagram(const QuicConnection& c, DatagramCursor& cursor, OutboundDatagram* out);
// Empties the queue once the caller copied the datagrams out (and drops
// paths no longer needed).
void quic_clear_datagrams(QuicConnection& c);

// Opens the next locally initiated stream of one direction. StreamLimitError
// (STREAMS_BLOCKED owed) beyond the peer's MAX_STREAMS; OutOfMemory.
EngineError quic_open_stream(QuicConnection& c, bool bidirectional, uint64_t* id);

// Queues bytes (copied) on the send half of id, with fin ending it; the
// record is created for a stream not seen yet (a local one counts as
// opened). StreamStateError on a peer's unidirectional stream;
// StreamLimitError beyond the peer's limit; FinalSizeError after a FIN or a
// reset; OutOfMemory.
EngineError quic_stream_write(QuicConnection& c, uint64_t id, ByteSlice bytes, bool fin);

// The receive half of a stream as the HTTP/3 layer sees it.
struct StreamReadable {
  ByteSlice bytes;        // unread contiguous bytes, borrowed until the stream changes
  bool fin = false;       // every byte up to the final size has arrived
  bool reset = false;     // the peer reset its sending half
  uint64_t reset_code = 0;
  bool exists = false;
};
StreamReadable quic_stream_readable(const QuicConnection& c, uint64_t id);

// Takes n read bytes out of id's receive buffer (no credit).
void quic_stream_take(QuicConnection& c, uint64_t id, uint64_t n);

// Returns flow-control credit for min(n, taken - credited) bytes of id
// (frame overhead, or DATA payload the application consumed); owes
// MAX_DATA and MAX_STREAM_DATA when half a window is used.
void quic_stream_credit(QuicConnection& c, uint64_t id, uint64_t n);

// Counts every byte received on id as credited, read or not.
void quic_stream_credit_all(QuicConnection& c, uint64_t id);

// Frees the finished halves of id; true when the receive half is gone. A
// retired-stream history that is full closes the connection with
// CONNECTION_CLOSE.
bool quic_stream_retire(QuicConnection& c, uint64_t id);

// Resets the send half of id with an application error code, opening it
// when needed (RESET_STREAM goes out with the next flush; a second reset
// keeps the first code). StreamStateError on a peer's unidirectional
// stream; StreamLimitError; OutOfMemory.
EngineError quic_stream_reset(QuicConnection& c, uint64_t id, uint64_t error_code);

// Asks the peer to stop sending on id (STOP_SENDING). OutOfMemory.
EngineError quic_stream_stop_sending(QuicConnection& c, uint64_t id, uint64_t error_code);

// Stream IDs that received STREAM or RESET_STREAM data in the last
// datagram, in the order they first did.
inline const Vec<uint64_t>& quic_streams_touched(const QuicConnection& c) { return c.streams_touched; }

// Sends CONNECTION_CLOSE and closes the connection (see
// send_connection_close). TooLarge for an error code of 2^62 or more.
EngineError quic_close(QuicConnection& c, bool is_application, uint64_t error_code, ByteSlice reason);

// The transport error code a receive error is closed with: FlowControlError
// 0x3, ProtocolViolation 0xa, StreamLimitError 0x4, StreamStateError 0x5,
// StreamBufferExceeded 0x1, FinalSizeError 0x6; false for every other error,
// which closes nothing.
bool quic_transport_error_code(EngineError e, uint64_t* code);

// After quic_receive_datagram failed with e: sends the transport
// CONNECTION_CLOSE for the errors above (reason: the error's name) and
// returns its send error (OutOfMemory matters; the connection is closed
// either way for them). Other errors send nothing and return Ok.
EngineError quic_close_after_receive_error(QuicConnection& c, EngineError e);

// Advances the 1-RTT send keys. LocalProtocol, with nothing changed, while
// local_key_update_refusal (packet_protection.h) gives a reason; OutOfMemory
// or CryptoError with nothing changed.
EngineError quic_request_key_update(QuicConnection& c);

// Issues a local connection ID through NEW_CONNECTION_ID. ProtocolViolation
// for a sequence of 0 or not above the largest issued, retire_prior_to
// above the sequence, an ID not 1..20 bytes or already used, or more active
// IDs than the peer's active_connection_id_limit; OutOfMemory (nothing
// kept).
EngineError quic_issue_connection_id(QuicConnection& c, uint64_t sequence, ByteSlice cid, const uint8_t token[16],
                                     uint64_t retire_prior_to);

// Queues a PATH_CHALLENGE with the caller's 8 bytes to address (entered
// into the path table). ProtocolViolation for an empty address, a path key
// collision or data pending for another path; OutOfMemory.
EngineError quic_challenge_path(QuicConnection& c, ByteSlice address, const uint8_t data[8]);

// Sends a NEW_TOKEN (server, handshake confirmed, non-empty token) at
// c.last_time. LocalProtocol when refused; send_packet's errors.
EngineError quic_send_new_token(QuicConnection& c, ByteSlice token);

}  // namespace vask::quic
